/*
 * Reduces spans of doubles to means, spreads, extremes, percentiles and correlation, keeping
 * numpy's order of operations where rounding could show. Sums go through the pairwise helpers, and
 * mean feeds variance, subtract_mean and correlation. The percentile and median code partitions a
 * private copy, so the caller's data keeps its order. On empty input mean, variance and median
 * give NaN, while the extremes and percentiles throw.
 */
#include "zyvra/dsp/moments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::dsp {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sum of squared deviations from m, in numpy's pairwise order.
double squared_deviations(std::span<const double> x, double m) {
    return pairwise_sum_of(x.size(), [&](std::size_t i) {
        const double d = x[i] - m;
        return d * d;
    });
}

// Strict comparison in better keeps the first of equal values. The first NaN ends the scan and is
// returned, since comparisons with NaN are false and would otherwise skip it.
template <typename Better>
double extreme(std::span<const double> x, const char* name, Better better) {
    if (x.empty())
        throw ValueError(std::string("zero-size array to reduction operation ") + name +
                         " which has no identity");
    double best = x[0];
    for (double v : x) {
        if (std::isnan(v)) return v;
        if (better(v, best)) best = v;
    }
    return best;
}

// numpy's _lerp: from the nearer end, so t = 1 gives b exactly.
double lerp(double a, double b, double t) {
    // With a = 1, b = 3 and t = 0.75 the upper branch gives 3 - 2 * 0.25 = 2.5.
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace

double mean(std::span<const double> x) {
    if (x.empty()) return kNaN;
    return numpy_sum_of(x.size(), [&](std::size_t i) { return x[i]; }) /
           static_cast<double>(x.size());
}

void subtract_mean(std::span<const double> x, double* out) {
    if (x.empty()) return;
    const double m = mean(x);
    const std::size_t n = x.size();
    // Both loops share i, so the scalar loop finishes what the pairs leave: for n = 5 the pairs
    // cover 0 to 3 and it handles 4.
    std::size_t i = 0;
#if defined(__GNUC__)
    // Two at a time (the compiler leaves a loop of unknown length scalar at -O2).
    using Pair = double __attribute__((vector_size(16)));
    const Pair mm{m, m};
    for (; i + 2 <= n; i += 2) {
        // Both inputs are read before either output is written, so out may be the start of x
        // itself.
        const Pair v = Pair{x[i], x[i + 1]} - mm;
        out[i] = v[0];
        out[i + 1] = v[1];
    }
#endif
    for (; i < n; ++i) out[i] = x[i] - m;
}

double variance(std::span<const double> x) {
    if (x.empty()) return kNaN;
    const double m = mean(x);
    // Divides by n, not n - 1: {1, 3} has mean 2, squared deviations summing to 2, and variance 1.
    return squared_deviations(x, m) / static_cast<double>(x.size());
}

double standard_deviation(std::span<const double> x) { return std::sqrt(variance(x)); }

double maximum(std::span<const double> x) {
    return extreme(x, "maximum", [](double a, double b) { return a > b; });
}

double minimum(std::span<const double> x) {
    return extreme(x, "minimum", [](double a, double b) { return a < b; });
}

namespace {

// The linear-method percentile q of the n values in v, which it reorders: the two order
// statistics around the virtual index are selected (numpy partitions rather than sorts, and
// the order statistics are the same either way).
double select_percentile(std::vector<double>& v, double q) {
    // v must not be empty, or n - 1 would wrap around. For {4, 1, 3, 2} and q = 25 the virtual
    // index is 0.75, so a = 1, b = 2, t = 0.75 and the result is 1.75.
    const std::size_t n = v.size();
    const double virtual_index = (q / 100.0) * static_cast<double>(n - 1);
    const double below = std::floor(virtual_index);
    const double t = virtual_index - below;
    const auto lo = std::min(static_cast<std::size_t>(below), n - 1);
    const auto hi = std::min(lo + 1, n - 1);
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(lo);
    std::nth_element(v.begin(), at, v.end());
    const double a = *at;
    // After nth_element nothing behind at is smaller than *at, so the minimum of that tail is the
    // next order statistic. At q = 100 the tail is empty and a stands in for b.
    const double b = hi == lo ? a : *std::min_element(at + 1, v.end());
    return lerp(a, b, t);
}

bool any_nan(std::span<const double> x) {
    for (double v : x)
        if (std::isnan(v)) return true;
    return false;
}

}  // namespace

double percentile(std::span<const double> x, double q) { return percentiles(x, {q})[0]; }

std::vector<double> percentiles(std::span<const double> x, std::initializer_list<double> qs) {
    if (x.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    // NaN has to be ruled out before selection, because it breaks the ordering nth_element relies
    // on.
    if (any_nan(x)) return std::vector<double>(qs.size(), kNaN);
    std::vector<double> v(x.begin(), x.end());
    std::vector<double> out;
    out.reserve(qs.size());
    // One copy serves every q: each call only reorders v, and the next selection works from any
    // order.
    for (double q : qs) out.push_back(select_percentile(v, q));
    return out;
}

double median(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n == 0 || any_nan(x)) return kNaN;
    std::vector<double> v(x.begin(), x.end());
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    // For {4, 1, 3, 2} mid holds 3 and the largest value before it is 2, giving 2.5.
    if (n % 2 == 1) return *mid;
    // The mean of the two middle values, as numpy's mean of those two.
    return (*std::max_element(v.begin(), mid) + *mid) / 2.0;
}

double correlation(std::span<const double> x, std::span<const double> y) {
    // The longer input is cut to the length of the shorter, and fewer than two pairs give NaN.
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return kNaN;
    x = x.first(n);
    y = y.first(n);
    const double mx = mean(x), my = mean(y);
    const double scale = 1.0 / static_cast<double>(n - 1);
    const double cxx = squared_deviations(x, mx) * scale;
    const double cyy = squared_deviations(y, my) * scale;
    const double cxy =
        pairwise_sum_of(n, [&](std::size_t i) { return (x[i] - mx) * (y[i] - my); }) * scale;
    // An input whose deviations are all zero makes this 0 / 0, so r is NaN and is returned as
    // such. Otherwise the clamp removes rounding that pushes r slightly beyond 1 or -1.
    const double r = cxy / std::sqrt(cxx) / std::sqrt(cyy);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

double nanmean(std::span<const double> x) {
    std::size_t count = 0;
    for (double v : x) count += std::isnan(v) ? 0 : 1;
    if (count == 0) return kNaN;
    // NaN entries add 0.0 but keep their positions in the pairwise order, and only the divisor
    // leaves them out: {1, NaN, 3} gives 4 / 2 = 2.
    const double s = pairwise_sum_of(x.size(), [&](std::size_t i) {
        return std::isnan(x[i]) ? 0.0 : x[i];
    });
    return s / static_cast<double>(count);
}

}  // namespace zyvra::dsp
