// Numerical integration with the rules of scipy.integrate (scipy 1.11 or later):
// simpson over sample points x or a fixed spacing dx, with Cartwright's correction for
// the last interval when the number of points is even, and numpy's pairwise summation.
#pragma once

#include <span>

#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::dsp {

// scipy.integrate.simpson(y, x=x). Lengths must match (ValueError "If given, length of x
// along axis must be the same as y."); no points: ValueError as scipy ("cannot select an
// axis to squeeze out which has size not equal to one"); one point: 0.
double simpson(std::span<const double> y, std::span<const double> x);

// scipy.integrate.simpson(y, dx=dx). No points: IndexError as numpy.
double simpson(std::span<const double> y, double dx = 1.0);

}  // namespace zyvra::dsp
