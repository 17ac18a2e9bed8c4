#include <cmath>
#include <string>
#include <vector>
#include <zyvra/body/movement.hpp>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/statistics.hpp>

namespace zyvra::body {

double movement_rms(std::span<const double> x, std::span<const double> y,
                    std::span<const double> z) {
    if (x.size() != y.size() || x.size() != z.size())
        throw zyvra::ValueError("operands could not be broadcast together with shapes (" +
                                std::to_string(x.size() ? x.size() - 1 : 0) + ",) (" +
                                std::to_string(y.size() ? y.size() - 1 : 0) + ",) (" +
                                std::to_string(z.size() ? z.size() - 1 : 0) + ",)");
    const std::size_t n = x.size() < 2 ? 0 : x.size() - 1;
    std::vector<double> sq(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double dx = x[k + 1] - x[k], dy = y[k + 1] - y[k], dz = z[k + 1] - z[k];
        sq[k] = (dx * dx + dy * dy) + dz * dz;
    }
    return std::sqrt(dsp::mean(sq));
}

}  // namespace zyvra::body
