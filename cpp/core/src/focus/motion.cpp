/*
 * Derives motion measures from axis samples: a variance test per stretch, a scale factor chosen
 * from mean magnitudes, and a vector of spreads and means. The functions keep no state between
 * calls.
 */
#include "zyvra/focus/motion.hpp"

#include <algorithm>
#include <cmath>

#include "zyvra/device/tables.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::focus {

namespace {

constexpr double kCountScale = device::old_accelerometer_scale;
constexpr double kSmallScale = device::accelerometer_scale;
constexpr double kVarianceLimit = 30;

double mean_abs_scaled(std::span<const double> x) {
    const double s = dsp::numpy_sum_of(x.size(), [&](std::size_t i) {
        return std::fabs(x[i] * kCountScale);
    });
    return s / static_cast<double>(x.size());
}

}  // namespace

bool imu_distracted(std::span<const double> axis0, std::size_t stretch) {
    // A zero stretch would never advance start, so the loop could not end.
    if (stretch == 0) return false;
    for (std::size_t start = 0; start < axis0.size(); start += stretch) {
        // The last stretch may be shorter: 250 samples in stretches of 100 give 100, 100 and 50,
        // all judged by the same limit.
        const std::size_t n = std::min(stretch, axis0.size() - start);
        if (dsp::variance(axis0.subspan(start, n)) > kVarianceLimit) return true;
    }
    return false;
}

double imu_scale_factor(std::span<const double> a0, std::span<const double> a1,
                        std::span<const double> a2) {
    const double s = mean_abs_scaled(a0) + mean_abs_scaled(a1) + mean_abs_scaled(a2);
    // The sum was taken with kCountScale as a trial; a NaN sum compares false and selects
    // kCountScale.
    return s < 1 ? kSmallScale : kCountScale;
}

std::array<double, 6> spread_and_mean(std::span<const double> a, std::span<const double> b,
                                      std::span<const double> c) {
    return {dsp::standard_deviation(a), dsp::standard_deviation(b), dsp::standard_deviation(c),
            dsp::mean(a),               dsp::mean(b),               dsp::mean(c)};
}

}  // namespace zyvra::focus
