#include <algorithm>
#include <cmath>
#include <limits>
#include <zyvra/core/errors.hpp>
#include <zyvra/core/numbers.hpp>
#include <zyvra/record/edf_layout.hpp>

namespace zyvra::record {

std::int64_t common_duration(std::span<const double> durations) {
    if (durations.empty()) throw zyvra::ValueError("max() arg is an empty sequence");
    double longest = durations[0];
    for (double d : durations) {
        // NaN compares false both ways: like Python's max(), keep the first value then.
        if (d > longest) longest = d;
    }
    const double up = zyvra::int_of(std::ceil(longest));
    if (up >= 9.2233720368547758e18 || up < -9.2233720368547758e18)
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

namespace {

constexpr int kHeaderChars = 8;

int integer_digits(double whole) {
    int digits = 1;
    for (double a = std::fabs(whole); a >= 10.0; a = std::floor(a / 10.0)) ++digits;
    return digits;
}

// Characters of k / 10^d (k whole) written with at least one decimal ("32767.0", "0.3"),
// trailing zeros dropped: no shorter than the header's text of it, and the length Python
// gives the number, which pyedflib checks.
int decimal_text_length(double k, int d) {
    while (d > 0 && std::fmod(k, 10.0) == 0.0) {
        k /= 10.0;
        --d;
    }
    const int whole_digits = std::max(integer_digits(k) - d, 1);
    return (std::signbit(k) ? 1 : 0) + whole_digits + 1 + std::max(d, 1);
}

// Sign of c - k / 10^d, exactly: fma rounds c * 10^d - k once, which keeps its sign.
int side_of(double c, double k, double scale) {
    const double excess = std::fma(c, scale, -k);
    return excess > 0 ? 1 : (excess < 0 ? -1 : 0);
}

}  // namespace

double header_limit(double value, bool upward) {
    if (!std::isfinite(value))
        throw zyvra::ValueError("physical limit " + std::to_string(value) +
                                " cannot be written to an EDF header");
    const double step = upward ? 1.0 : -1.0;
    // Most decimals first: the least rounding that fits.
    for (int d = kHeaderChars - 2; d >= 0; --d) {
        const double scale = std::pow(10.0, d);  // exact up to 10^6
        const double scaled = value * scale;
        if (std::fabs(scaled) >= 1e15) continue;  // beyond exact whole numbers
        double k = upward ? std::ceil(scaled) : std::floor(scaled);
        // value * scale was rounded: make sure k / 10^d lies on the right side of value.
        while (upward ? k / scale < value : k / scale > value) k += step;
        if (decimal_text_length(k, d) > kHeaderChars) continue;
        // The header gets the limit's digits as the EDF writer prints them, which may cut
        // a double that falls short of its decimal (62498.7 came out as 62498.69). A
        // double at or beyond its decimal in magnitude is printed as that decimal however
        // the digits are made, so step outward to the next such decimal.
        double c = k / scale;
        while (side_of(c, k, scale) * (c < 0 ? -1 : 1) < 0) {
            k += step;
            c = k / scale;
        }
        if (decimal_text_length(k, d) <= kHeaderChars) return c;
    }
    throw zyvra::ValueError("physical limit " + std::to_string(value) +
                            " does not fit the 8 characters of an EDF header");
}

ValueRange header_limits(ValueRange range) {
    return {header_limit(range.min, false), header_limit(range.max, true)};
}

void to_digital(std::span<const double> values, ValueRange limits, std::int32_t digital_min,
                std::int32_t digital_max, std::span<std::int32_t> out) {
    if (out.size() != values.size())
        throw zyvra::ValueError("digital output of " + std::to_string(out.size()) +
                                " codes for " + std::to_string(values.size()) + " values");
    if (!std::isfinite(limits.min) || !std::isfinite(limits.max) || !(limits.min < limits.max))
        throw zyvra::ValueError("physical limits must be finite and increasing");
    if (digital_min >= digital_max)
        throw zyvra::ValueError("digital limits must be increasing");
    const double codes = static_cast<double>(digital_max) - static_cast<double>(digital_min);
    const double width = limits.max - limits.min;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        if (std::isnan(x)) throw zyvra::ValueError("a NaN value has no digital code");
        const double position = std::round((x - limits.min) / width * codes);
        const double code = std::clamp(position, 0.0, codes) + digital_min;
        out[i] = static_cast<std::int32_t>(code);
    }
}

}  // namespace zyvra::record
