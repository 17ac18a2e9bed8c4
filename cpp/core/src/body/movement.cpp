/*
 * Computes the root mean square length of the step between consecutive three-axis samples.
 */
#include <cmath>
#include <limits>
#include <string>
#include <zyvra/body/movement.hpp>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/pairwise.hpp>

namespace zyvra::body {

double movement_rms(std::span<const double> x, std::span<const double> y,
                    std::span<const double> z) {
    // The sizes reported are those of the difference arrays, one less than the inputs, with 0 kept
    // from wrapping.
    auto diffs = [](std::size_t n) { return std::to_string(n ? n - 1 : 0); };
    if (x.size() != y.size() || x.size() != z.size())
        throw zyvra::ValueError("operands could not be broadcast together with shapes (" +
                                diffs(x.size()) + ",) (" + diffs(y.size()) + ",) (" +
                                diffs(z.size()) + ",)");
    if (x.size() < 2) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = x.size() - 1;
    // A single step from (0, 0, 0) to (1, 2, 2) adds 1 + 4 + 4 = 9, so the result is 3.
    const double sum = dsp::numpy_sum_of(n, [&](std::size_t k) {
        const double dx = x[k + 1] - x[k], dy = y[k + 1] - y[k], dz = z[k + 1] - z[k];
        return (dx * dx + dy * dy) + dz * dz;
    });
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace zyvra::body
