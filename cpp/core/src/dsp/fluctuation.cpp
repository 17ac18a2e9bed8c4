/*
 * Estimates how a signal's fluctuations scale with window length, by detrended fluctuation
 * analysis. The signal becomes a running sum of deviations from its mean, which is cut into
 * windows of growing size. A straight line is fitted to each window, and the residuals give one
 * fluctuation per size. The same regression helper then fits log fluctuation against log size, and
 * that slope is the result.
 */
#include "zyvra/dsp/fluctuation.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zyvra::dsp {

namespace {

// antropy's compiled helpers sum front to back.
double running_mean(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[i];
    return s / static_cast<double>(n);
}

struct Line {
    double slope, intercept;
};

Line linear_regression(const double* x, const double* y, std::size_t n) {
    double sx2 = 0, sx = 0, sy = 0, sxy = 0;
    for (std::size_t j = 0; j < n; ++j) {
        sx2 += x[j] * x[j];
        sx += x[j];
        sxy += x[j] * y[j];
        sy += y[j];
    }
    const double count = static_cast<double>(n);
    const double den = count * sx2 - sx * sx;
    const double num = count * sxy - sx * sy;
    // A single point makes num and den both 0; the small term then yields slope 0 instead of 0 /
    // 0.
    const double slope = num / (den + 1e-9);
    return {slope, running_mean(y, n) - slope * running_mean(x, n)};
}

// Window sizes 4, 4 * 1.2, 4 * 1.2^2, ... up to max_n, integer parts, repeats dropped.
std::vector<std::int64_t> window_sizes(double max_n) {
    constexpr double min_n = 4, factor = 1.2;
    std::vector<std::int64_t> ns{4};
    const double steps = std::floor(std::log(max_n / min_n) / std::log(factor));
    // A max_n below 4 makes steps negative, so signals under 40 samples use size 4 alone. The
    // negated test also catches NaN.
    if (!(steps >= 0)) return ns;
    for (std::int64_t i = 0; i <= static_cast<std::int64_t>(steps); ++i) {
        const double grown = min_n * std::pow(factor, static_cast<double>(i));
        const auto n = static_cast<std::int64_t>(std::floor(grown));
        // Early steps repeat after flooring: 4, 4.8, 5.76 and 6.91 give 4, 4, 5, 6, so the second
        // 4 is skipped.
        if (n > ns.back()) ns.push_back(n);
    }
    return ns;
}

}  // namespace

double detrended_fluctuation(std::span<const double> x) {
    const std::size_t total = x.size();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (total == 0) return nan;
    const double mean = running_mean(x.data(), total);
    std::vector<double> walk(total);
    double acc = 0.0;
    for (std::size_t i = 0; i < total; ++i) {
        acc += x[i] - mean;
        walk[i] = acc;
    }

    std::vector<double> log_sizes, log_flucts;
    std::vector<double> ran;
    for (std::int64_t size : window_sizes(0.1 * static_cast<double>(total))) {
        const auto n = static_cast<std::size_t>(size);
        // Samples after the last whole window are ignored: 103 samples at size 9 make 11 windows
        // and leave 4 out.
        const std::size_t rows = total / n;
        ran.resize(n);
        for (std::size_t j = 0; j < n; ++j) ran[j] = static_cast<double>(j);
        double sum_flucs = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            const double* d = walk.data() + r * n;
            const Line line = linear_regression(ran.data(), d, n);
            double squares = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double resid = d[j] - (line.intercept + line.slope * ran[j]);
                squares += resid * resid;
            }
            sum_flucs += squares / static_cast<double>(n);
        }
        const double fluct = rows == 0 ? nan : std::sqrt(sum_flucs / static_cast<double>(rows));
        // A zero fluctuation is dropped because its log is minus infinity. NaN passes this test,
        // so fewer than 4 samples end in a NaN result.
        if (fluct != 0.0) {
            log_sizes.push_back(std::log(static_cast<double>(size)));
            log_flucts.push_back(std::log(fluct));
        }
    }
    if (log_sizes.empty()) return nan;
    return linear_regression(log_sizes.data(), log_flucts.data(), log_sizes.size()).slope;
}

}  // namespace zyvra::dsp
