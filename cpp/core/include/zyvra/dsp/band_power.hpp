// Band powers of one channel from its unwindowed magnitude spectrum: |fft(x)| over the
// non-negative bins of fftfreq(N, 1/fs) (0 <= f <= fs/2.0), each band integrated with
// scipy.integrate.simpson over the bins whose frequency lies within its inclusive edges,
// optionally divided by the integral over all kept bins with numpy's float64 scalar
// division (x/0 gives inf or nan, and the caller learns which RuntimeWarning numpy issues).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "zyvra/core/warnings.hpp"
#include "zyvra/dsp/fft.hpp"

namespace zyvra::dsp {

// The kept magnitudes with their frequencies (rising), and the integral over all of them.
struct BandSpectrum {
    std::vector<double> magnitude, freq;
    double total = 0;
};

// Real samples go through the real transform (each bin above N/2 has the magnitude of its
// mirror, as in numpy); complex samples use their full spectrum. No samples: ValueError as
// scipy's fft; no bin kept (fs negative or NaN): ValueError as scipy's simpson.
BandSpectrum band_spectrum(std::span<const double> x, double fs);
BandSpectrum band_spectrum(std::span<const Complex> x, double fs);

// The bins of s whose frequency lies in [lo, hi], with their integral as the total: the
// spectrum a caller keeps when only part of the half spectrum counts. No bin left:
// ValueError as scipy's simpson.
BandSpectrum keep_range(const BandSpectrum& s, double lo, double hi);

// num / den, telling `warn` (when set) what numpy would warn about first.
double divide(double num, double den, const WarningSink& warn);

// Edges e0, e1, ... give the bands [e0, e1], [e1, e2], ...; a bin on a shared edge counts
// in both, fewer than two edges give no band. A band holding no bin raises ValueError as
// scipy's simpson does, after the bands before it. With normalize each integral is divided
// by s.total, and `warn` hears of each division numpy would warn about, in band order and
// before the next band is integrated (so a warning turned into an error stops the loop
// where numpy's would).
std::vector<double> band_powers(const BandSpectrum& s, std::span<const double> edges,
                                bool normalize,
                                const WarningSink& warn = {});

}  // namespace zyvra::dsp
