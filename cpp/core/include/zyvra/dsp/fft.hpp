// Discrete Fourier transforms with the conventions of numpy.fft / scipy.fft: unscaled
// forward transform, inverse scaled by 1/n, full-length complex output for fft, the
// n/2 + 1 non-negative bins for rfft, and fftfreq/rfftfreq computed with numpy's
// arithmetic (k * (1 / (n * d))) so bin frequencies compare equal to numpy's.
//
// Every length runs in O(n log n), as scipy.fft's own transforms do: lengths made of small
// primes go through mixed-radix passes (radix 4, 2, 3 and 5 written out, any other prime
// through a generic butterfly), and lengths with a large prime factor through Bluestein's
// algorithm (a chirp convolution on a longer 2-3-5-smooth length). Results agree with
// scipy.fft to rounding: max |error| is a small multiple of eps * log2(n) * ||x||_2.
//
// Real input of even length n is transformed as n/2 complex points (even samples as real
// parts, odd samples as imaginary parts) and untangled afterwards; odd lengths go through
// the complex transform of length n with zero imaginary parts. fft of real input returns
// the full spectrum, the upper half as the exact conjugate mirror of the lower, as scipy's.
//
// Plans (factorisation, twiddles, Bluestein chirp and its transform) are built once per
// length and kept in a small cache shared by all threads: any number of threads may
// transform at once, of the same or of different lengths. Each thread keeps the working
// memory of its largest transform so far for the next call.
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

// numpy.fft.irfft(X, n): n real samples from the bins of non-negative frequency; n = 0
// means 2 * (len(X) - 1). X is cropped or zero-filled to n / 2 + 1 bins, and the imaginary
// parts of the zero-frequency bin (and of the Nyquist bin for even n) are ignored. n below
// 1: ValueError "Invalid number of data points (<n>) specified", as scipy.
std::vector<double> irfft(std::span<const Complex> x, std::size_t n = 0);

// numpy.fft.fftfreq(n, d) and numpy.fft.rfftfreq(n, d). n = 0: ZeroDivisionError as numpy.
std::vector<double> fftfreq(std::size_t n, double d = 1.0);
std::vector<double> rfftfreq(std::size_t n, double d = 1.0);

}  // namespace zyvra::dsp
