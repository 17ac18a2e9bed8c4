#include <algorithm>
#include <cmath>
#include <limits>
#include <zyvra/core/errors.hpp>
#include <zyvra/record/edf_layout.hpp>

namespace zyvra::record {

std::int64_t common_duration(std::span<const double> durations) {
    if (durations.empty()) throw zyvra::ValueError("max() arg is an empty sequence");
    double longest = durations[0];
    for (double d : durations) {
        // NaN compares false both ways: like Python's max(), keep the first value then.
        if (d > longest) longest = d;
    }
    if (std::isnan(longest)) throw zyvra::ValueError("cannot convert float NaN to integer");
    const double up = std::ceil(longest);
    if (!std::isfinite(up) || up >= 9.2233720368547758e18 || up < -9.2233720368547758e18)
        throw zyvra::OverflowError("cannot convert float infinity to integer");
    return static_cast<std::int64_t>(up);
}

ValueRange value_range(std::span<const double> values) {
    if (values.empty())
        throw zyvra::ValueError(
            "zero-size array to reduction operation minimum which has no identity");
    double lo = values[0];
    double hi = values[0];
    for (double v : values) {
        if (std::isnan(v)) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            return {nan, nan};
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {lo, hi};
}

ValueRange pad_channel(std::span<const double> samples, std::span<double> out) {
    if (samples.size() > out.size())
        throw zyvra::ValueError("could not broadcast input array from shape (" +
                                std::to_string(samples.size()) + ",) into shape (" +
                                std::to_string(out.size()) + ",)");
    std::copy(samples.begin(), samples.end(), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(samples.size()), out.end(), 0.0);
    return value_range(out);
}

}  // namespace zyvra::record
