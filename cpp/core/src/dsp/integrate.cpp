// Simpson integration in the order of operations of scipy.integrate.simpson, so results
// agree to rounding (sums use numpy's pairwise summation).
#include "zyvra/dsp/integrate.hpp"

#include <cmath>
#include <vector>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

// A zero denominator gives 0, so repeated x positions do not bring inf or NaN into the weights.
double safe_div(double num, double den) { return den != 0 ? num / den : 0.0; }

// Number of Simpson panels scipy's slice(start, stop, 2) yields for a negative-or-not stop.
std::size_t panels(std::size_t n, std::ptrdiff_t stop) {
    // A negative stop counts back from the end, as in Python. For n = 5 and stop = 3 there are 2
    // panels, starting at points 0 and 2; for n = 1 and stop = -1 there are none and the integral
    // is 0.
    std::ptrdiff_t s = stop < 0 ? static_cast<std::ptrdiff_t>(n) + stop : stop;
    if (s <= 0) return 0;
    return static_cast<std::size_t>((s + 1) / 2);
}

double basic_simpson_x(std::span<const double> y, std::span<const double> x, std::ptrdiff_t stop) {
    const std::size_t m = panels(y.size(), stop);
    // Small runs stay on the stack-like reserved buffer; tmp is summed pairwise as np.sum.
    std::vector<double> tmp(m);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t k = 2 * i;
        const double h0 = x[k + 1] - x[k];
        const double h1 = x[k + 2] - x[k + 1];
        const double hsum = h0 + h1;
        const double hprod = h0 * h1;
        const double h0divh1 = safe_div(h0, h1);
        const double inv = safe_div(1.0, h0divh1);
        // With equal spacing h both ratios are 1 and the middle factor is 4, so this reduces to h
        // / 3 times the weights 1, 4, 1.
        tmp[i] = hsum / 6.0 *
                 (y[k] * (2.0 - inv) + y[k + 1] * (hsum * safe_div(hsum, hprod)) +
                  y[k + 2] * (2.0 - h0divh1));
    }
    return pairwise_sum(tmp.data(), m);
}

double basic_simpson_dx(std::span<const double> y, double dx, std::ptrdiff_t stop) {
    const std::size_t m = panels(y.size(), stop);
    std::vector<double> tmp(m);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t k = 2 * i;
        tmp[i] = y[k] + 4.0 * y[k + 1] + y[k + 2];
    }
    double result = pairwise_sum(tmp.data(), m);
    result *= dx / 3.0;
    return result;
}

// Cartwright's correction for the last interval of an even number of points.
double last_interval(std::span<const double> y, double h0, double h1) {
    const std::size_t n = y.size();
    // The three weights integrate the parabola through the last three points over the final
    // interval only, so n must be at least 3. Unit spacing gives 5/12, 2/3 and 1/12, the last one
    // subtracted.
    const double alpha = safe_div(2 * std::pow(h1, 2.0) + 3 * h0 * h1, 6 * (h1 + h0));
    const double beta = safe_div(std::pow(h1, 2.0) + 3.0 * h0 * h1, 6 * h0);
    const double eta = safe_div(1 * std::pow(h1, 3.0), 6 * h0 * (h0 + h1));
    return alpha * y[n - 1] + beta * y[n - 2] - eta * y[n - 3];
}

}  // namespace

double simpson(std::span<const double> y, std::span<const double> x) {
    if (x.size() != y.size())
        throw ValueError("If given, length of x along axis must be the same as y.");
    const std::size_t n = y.size();
    if (n % 2 == 1) return basic_simpson_x(y, x, static_cast<std::ptrdiff_t>(n) - 2);
    if (n == 0)
        throw ValueError("cannot select an axis to squeeze out which has size not equal to one");
    // Two points cannot define a parabola, so the trapezoid rule is used.
    if (n == 2) {
        const double last_dx = x[1] - x[0];
        const double val = 0.0 + 0.5 * last_dx * (y[1] + y[0]);
        return 0.0 + val;
    }
    // Stopping at n - 3 leaves the final interval to the correction: 4 points give one panel over
    // points 0 to 2.
    double result = basic_simpson_x(y, x, static_cast<std::ptrdiff_t>(n) - 3);
    result += last_interval(y, x[n - 2] - x[n - 3], x[n - 1] - x[n - 2]);
    // Adding 0.0 turns a negative zero into a positive one.
    return result + 0.0;
}

double simpson(std::span<const double> y, double dx) {
    const std::size_t n = y.size();
    if (n % 2 == 1) return basic_simpson_dx(y, dx, static_cast<std::ptrdiff_t>(n) - 2);
    if (n == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    if (n == 2) {
        const double val = 0.0 + 0.5 * dx * (y[1] + y[0]);
        return 0.0 + val;
    }
    double result = basic_simpson_dx(y, dx, static_cast<std::ptrdiff_t>(n) - 3);
    // For y = 0, 1, 4, 9 and dx = 1 the panel gives 8/3 and the correction 19/3, together 9, the
    // exact integral of t squared from 0 to 3.
    result += last_interval(y, dx, dx);
    return result + 0.0;
}

}  // namespace zyvra::dsp
