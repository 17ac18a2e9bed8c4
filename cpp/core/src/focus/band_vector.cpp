/*
 * Expands five band powers into a thirteen-entry vector of the powers and their quotients, plus
 * three ratios over the third power. The six-value overload drops index 3 and delegates to the
 * five-value one.
 */
#include "zyvra/focus/band_vector.hpp"

#include <cmath>

namespace zyvra::focus {

double decibel_level(double power, double floor) {
    // A NaN power is kept because the comparison is false. With floor 1e-10, a power of 0 gives
    // -100.
    const double kept = floor > power ? floor : power;
    return 10.0 * std::log10(kept);
}

BandVector band_vector(std::span<const double, 6> p) {
    return band_vector(std::array<double, 5>{p[0], p[1], p[2], p[4], p[5]});
}

BandVector band_vector(const std::array<double, 5>& p) {
    const double delta = p[0], theta = p[1], alpha = p[2], high_beta = p[3], gamma = p[4];
    BandVector v;
    v.bands = {delta,           theta,           alpha,             high_beta,
               gamma,           delta / alpha,   delta / high_beta, delta / gamma,
               theta / alpha,   theta / high_beta, theta / gamma,   alpha / high_beta,
               alpha / gamma};
    v.alpha_ratios = {theta / alpha, high_beta / alpha, gamma / alpha};
    return v;
}

}  // namespace zyvra::focus
