// Clipping with numpy.clip's rules for floating-point arrays and scalar bounds: each value
// is raised to the lower bound, then lowered to the upper bound, so reversed bounds
// (lo > hi) give hi everywhere. A NaN value stays that NaN; a NaN bound makes every value
// that NaN (the lower bound's first, sign included); on a tie the value itself is kept
// (-0.0 against a bound of 0.0 stays -0.0).
#pragma once

#include <span>

namespace zyvra::dsp {

// numpy.clip(x, lo, hi) into `out` (same length as x, else ValueError). The bounds are of
// the array's own type: callers convert them first, as numpy does.
void clip(std::span<const double> x, double lo, double hi, std::span<double> out);
void clip(std::span<const float> x, float lo, float hi, std::span<float> out);

}  // namespace zyvra::dsp
