#include "zyvra/dsp/hilbert.hpp"

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

std::vector<Complex> hilbert(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n == 0) throw ValueError("N must be positive.");
    std::vector<Complex> spectrum = fft(x);
    // Bins past the positive half are cleared; the first (and the Nyquist bin of an even
    // length) are kept as they are, the others doubled.
    const std::size_t half = n / 2;
    const std::size_t doubled_end = n % 2 == 0 ? half : (n + 1) / 2;
    for (std::size_t k = 1; k < doubled_end; ++k) spectrum[k] *= 2.0;
    const std::size_t cleared_from = n % 2 == 0 ? half + 1 : doubled_end;
    for (std::size_t k = cleared_from; k < n; ++k) spectrum[k] = Complex(0.0, 0.0);
    std::vector<Complex> out = ifft(spectrum);
    for (Complex& z : out) {
        // Adding +0 turns -0.0 into +0.0 and leaves every other value as it is.
        z = Complex(z.real() + 0.0, z.imag() + 0.0);
    }
    return out;
}

}  // namespace zyvra::dsp
