// Discrete Fourier transforms with the conventions of numpy.fft / scipy.fft: unscaled
// forward transform, inverse scaled by 1/n, full-length complex output for fft, the
// n/2 + 1 non-negative bins for rfft, and fftfreq/rfftfreq computed with numpy's
// arithmetic (k * (1 / (n * d))) so bin frequencies compare equal to numpy's.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace zyvra::dsp {

using Complex = std::complex<double>;

// numpy.fft.fft(x, n): n = 0 means len(x); a longer n zero-fills, a shorter one crops.
// n (or len(x) when n = 0) of 0: ValueError "invalid number of data points (0) specified".
std::vector<Complex> fft(std::span<const double> x, std::size_t n = 0);
std::vector<Complex> fft(std::span<const Complex> x, std::size_t n = 0);

// numpy.fft.ifft(X, n).
std::vector<Complex> ifft(std::span<const Complex> x, std::size_t n = 0);

// numpy.fft.rfft(x, n): the n / 2 + 1 bins of non-negative frequency.
std::vector<Complex> rfft(std::span<const double> x, std::size_t n = 0);

// numpy.fft.fftfreq(n, d) and numpy.fft.rfftfreq(n, d). n = 0: ZeroDivisionError as numpy.
std::vector<double> fftfreq(std::size_t n, double d = 1.0);
std::vector<double> rfftfreq(std::size_t n, double d = 1.0);

}  // namespace zyvra::dsp
