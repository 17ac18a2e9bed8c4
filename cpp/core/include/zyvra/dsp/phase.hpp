// Phase of complex samples and its unwrapping, as numpy.angle and numpy.unwrap (default
// discontinuity pi, period 2 pi) compute them for float64 data.
#pragma once

#include <span>
#include <vector>

#include "zyvra/dsp/fft.hpp"

namespace zyvra::dsp {

// numpy.angle(z): atan2(imag, real) of each sample, in radians.
std::vector<double> angle(std::span<const Complex> z);

// numpy.unwrap(p): every jump between neighbours larger than pi in magnitude is replaced by
// its equivalent in [-pi, pi] (a jump of exactly pi upwards stays pi), the corrections
// accumulated from the first sample on, which is kept.
std::vector<double> unwrap(std::span<const double> p);

}  // namespace zyvra::dsp
