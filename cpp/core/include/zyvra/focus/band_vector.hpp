// Focus band values: the decibel level of an absolute band power (floored at a minimum
// power, NaN kept as Python's max keeps it) and the 13 band values and 3 alpha ratios that
// head the focus feature vector, from the six relative powers of one forehead channel
// (delta 2-4, theta 4-8, alpha 8-12, low beta 12-20, high beta 20-30, gamma 30-45 Hz).
#pragma once

#include <array>
#include <span>

namespace zyvra::focus {

// 10 log10(max(power, floor)): the floor replaces the power only when it is strictly
// greater, so NaN stays NaN.
double decibel_level(double power, double floor);

// The band edges of the focus band vector, in Hz.
inline constexpr std::array<double, 7> band_edges{2, 4, 8, 12, 20, 30, 45};

struct BandVector {
    // delta, theta, alpha, high beta, gamma, then delta/alpha, delta/high beta,
    // delta/gamma, theta/alpha, theta/high beta, theta/gamma, alpha/high beta, alpha/gamma.
    std::array<double, 13> bands;
    // theta/alpha, high beta/alpha, gamma/alpha.
    std::array<double, 3> alpha_ratios;
};

// From the six relative powers of band_edges' bands (low beta is read and dropped). IEEE
// division throughout: a zero power gives inf or NaN ratios.
BandVector band_vector(std::span<const double, 6> relative);

// The same from the five bands kept (delta, theta, alpha, high beta, gamma), as
// relative_band_powers (band_ratios.hpp) gives them.
BandVector band_vector(const std::array<double, 5>& kept);

}  // namespace zyvra::focus
