// Band powers of one channel from its unwindowed magnitude spectrum: |fft(x)| over the
// non-negative bins of fftfreq(N, 1/fs) (0 <= f <= fs/2.0), each band integrated with
// scipy.integrate.simpson over the bins whose frequency lies within its inclusive edges,
// optionally divided by the integral over all kept bins.
#pragma once

#include <complex>
#include <span>
#include <vector>

namespace zyvra::dsp {

// Edges e0 < e1 < ... give the bands [e0, e1], [e1, e2], ...; a bin on a shared edge
// counts in both. Fewer than two edges give no band. A band holding no bin raises
// ValueError as scipy's simpson does; an empty x raises ValueError as scipy's fft does.
std::vector<double> band_powers(std::span<const double> x, double fs, std::span<const double> edges,
                                bool normalize);

// The pieces, for callers that loop over bands themselves: the kept magnitudes and
// frequencies, and the integral of one band of them.
struct MagnitudeSpectrum {
    std::vector<double> magnitude, freq;
};
MagnitudeSpectrum half_magnitude_spectrum(std::span<const double> x, double fs);
MagnitudeSpectrum half_magnitude_spectrum(std::span<const std::complex<double>> x, double fs);
double band_integral(const MagnitudeSpectrum& s, double lo, double hi);

}  // namespace zyvra::dsp
