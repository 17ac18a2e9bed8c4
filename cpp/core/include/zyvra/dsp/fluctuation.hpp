// Detrended fluctuation analysis with antropy's conventions (antropy 0.2.3, the release the
// tests pin): the walk is the running sum of the mean-removed samples; window sizes run from
// 4 to 10 % of the length by factor 1.2 (integer parts, repeats dropped); each whole window's
// walk is detrended by its least-squares line (1e-9 added to the regression's denominator);
// the fluctuation of a size is the root of the mean of the windows' mean squared residuals;
// sizes with zero fluctuation are dropped, and the exponent is the slope of log fluctuation
// against log size (NaN when no size is left).
#pragma once

#include <span>

namespace zyvra::dsp {

// antropy.detrended_fluctuation(x).
double detrended_fluctuation(std::span<const double> x);

}  // namespace zyvra::dsp
