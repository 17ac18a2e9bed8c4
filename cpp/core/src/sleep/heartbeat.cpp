// Heartbeat peaks and RMSSD of beat times.
#include "zyvra/sleep/heartbeat.hpp"

#include <cmath>
#include <limits>

#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::sleep {

namespace {

// numpy.sign: -1, 0 or +1, NaN for NaN.
double sign(double v) {
    if (v > 0) return 1.0;
    if (v < 0) return -1.0;
    return v == 0 ? 0.0 : v;
}

}  // namespace

std::vector<std::int64_t> heartbeat_peak_indices(std::span<const double> x) {
    std::vector<std::int64_t> peaks;
    if (x.size() < 3) return peaks;
    for (std::size_t k = 0; k + 2 < x.size(); ++k) {
        const double d0 = x[k + 1] - x[k], d1 = x[k + 2] - x[k + 1];
        // np.where of the nonzero sign changes: NaN is nonzero, so it counts.
        const double change = sign(d1) - sign(d0);
        if (change == 0) continue;
        if (d1 - d0 < 0) peaks.push_back(static_cast<std::int64_t>(k + 1));
    }
    return peaks;
}

double rmssd_of_beat_times(std::span<const double> t) {
    const std::size_t m = t.size();
    if (m < 3) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t count = m - 2;
    const double sum = dsp::numpy_sum_of(count, [&](std::size_t j) {
        const double d = (t[j + 2] - t[j + 1]) - (t[j + 1] - t[j]);
        return d * d;
    });
    return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace zyvra::sleep
