// The analytic signal of a real run, as scipy.signal.hilbert computes it over the full
// length: the spectrum's positive frequencies doubled, the negative ones removed (the
// zero-frequency bin, and the Nyquist bin of an even length, kept once), transformed back.
#pragma once

#include <span>
#include <vector>

#include "zyvra/dsp/fft.hpp"

namespace zyvra::dsp {

// scipy.signal.hilbert(x) for 1-D real x. A part that comes out exactly zero is +0, so the
// phase of a zero sample is 0 rather than the pi numpy gives for -0.0. No samples:
// ValueError "N must be positive." as scipy.
std::vector<Complex> hilbert(std::span<const double> x);

}  // namespace zyvra::dsp
