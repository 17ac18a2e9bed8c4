// FFTs on Eigen's FFT module (kissfft, accurate twiddles), one plan cache per thread.
#include "zyvra/dsp/fft.hpp"

#include <algorithm>
#include <unsupported/Eigen/FFT>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

constexpr std::size_t max_cached_sizes = 64;

Eigen::FFT<double>& engine(std::size_t n) {
    thread_local Eigen::FFT<double> fft;
    thread_local std::vector<std::size_t> sizes;
    if (std::find(sizes.begin(), sizes.end(), n) == sizes.end()) {
        if (sizes.size() >= max_cached_sizes) {
            fft.impl().clear();
            sizes.clear();
        }
        sizes.push_back(n);
    }
    return fft;
}

void check_points(std::size_t n) {
    if (n == 0) throw ValueError("invalid number of data points (0) specified");
}

template <typename T>
std::vector<T> fit(std::span<const T> x, std::size_t n) {
    std::vector<T> v(n, T(0));
    std::copy_n(x.begin(), std::min(n, x.size()), v.begin());
    return v;
}

}  // namespace

std::vector<Complex> fft(std::span<const double> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    const std::vector<double> in = fit(x, n);
    if (n == 1) return {Complex(in[0], 0.0)};  // the engine cannot plan a single point
    std::vector<Complex> out;
    auto& e = engine(n);
    e.ClearFlag(Eigen::FFT<double>::HalfSpectrum);
    e.fwd(out, in);
    return out;
}

std::vector<Complex> fft(std::span<const Complex> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    const std::vector<Complex> in = fit(x, n);
    if (n == 1) return in;
    std::vector<Complex> out;
    engine(n).fwd(out, in);
    return out;
}

std::vector<Complex> ifft(std::span<const Complex> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    const std::vector<Complex> in = fit(x, n);
    if (n == 1) return in;
    std::vector<Complex> out;
    auto& e = engine(n);
    e.ClearFlag(Eigen::FFT<double>::Unscaled);
    e.inv(out, in);
    return out;
}

std::vector<Complex> rfft(std::span<const double> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    const std::vector<double> in = fit(x, n);
    if (n == 1) return {Complex(in[0], 0.0)};
    std::vector<Complex> out;
    auto& e = engine(n);
    e.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    e.fwd(out, in);
    e.ClearFlag(Eigen::FFT<double>::HalfSpectrum);
    out.resize(n / 2 + 1);
    return out;
}

std::vector<double> fftfreq(std::size_t n, double d) {
    if (n == 0) throw ZeroDivisionError("float division by zero");
    const double val = 1.0 / (static_cast<double>(n) * d);
    std::vector<double> out(n);
    const std::size_t half = (n - 1) / 2 + 1;
    for (std::size_t k = 0; k < half; ++k) out[k] = static_cast<double>(k) * val;
    const auto neg = static_cast<std::ptrdiff_t>(n / 2);
    for (std::size_t k = half; k < n; ++k)
        out[k] = static_cast<double>(-neg + static_cast<std::ptrdiff_t>(k - half)) * val;
    return out;
}

std::vector<double> rfftfreq(std::size_t n, double d) {
    if (n == 0) throw ZeroDivisionError("float division by zero");
    const double val = 1.0 / (static_cast<double>(n) * d);
    std::vector<double> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<double>(k) * val;
    return out;
}

}  // namespace zyvra::dsp
