// Entropy measures of a 1-D run with antropy's conventions (antropy 0.2.3, the release the
// tests pin):
//   app_entropy       approximate entropy, embedding order 2, tolerance 0.2 * std (divisor N),
//                     Chebyshev distance, neighbour counts that include the template itself
//                     (distance <= tolerance), natural logarithm;
//   spectral_entropy  Shannon entropy in bits of the normalised scipy.signal.periodogram
//                     (defaults: boxcar window, mean removed, one-sided density), not
//                     normalised by the number of bins.
// Means and deviations are numpy's (pairwise summation), so the tolerance is numpy's to the
// last bit and neighbour counts agree exactly.
#pragma once

#include <span>

namespace zyvra::dsp {

// antropy.app_entropy(x): phi(2) - phi(3). Fewer than 3 samples: ValueError as antropy's
// embedding refuses them.
double app_entropy(std::span<const double> x);

// antropy.spectral_entropy(x, sf). No samples: NaN-free -0.0 as antropy (an empty sum).
double spectral_entropy(std::span<const double> x, double sf);

}  // namespace zyvra::dsp
