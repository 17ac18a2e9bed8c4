// Short-time Fourier transform on the core's real FFT.
#include "zyvra/dsp/stft.hpp"

#include <cmath>
#include <numbers>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::dsp {

namespace {

// Python's a % b for b > 0 (the result takes the sign of b).
std::int64_t py_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

}  // namespace

std::vector<double> hann_periodic(std::size_t n) {
    // scipy's windows of one point are [1.0], as of no points empty.
    std::vector<double> w(n, 1.0);
    if (n <= 1) return w;
    // np.linspace over n + 1 points: start + k * step, the last point exactly pi (dropped).
    const double start = -std::numbers::pi;
    const double step = (std::numbers::pi - start) / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) * step + start;
        w[k] = 0.5 + 0.5 * std::cos(t);
    }
    return w;
}

Stft stft_hann(std::span<const double> x, double fs, std::int64_t nperseg, std::int64_t noverlap) {
    Stft out;
    if (x.empty()) return out;
    if (nperseg < 1) throw ValueError("nperseg must be a positive integer");
    const auto length = static_cast<std::int64_t>(x.size());
    if (nperseg > length) {
        out.nperseg_shortened = true;
        nperseg = length;
    }
    if (noverlap >= nperseg) throw ValueError("noverlap must be less than nperseg.");
    const std::int64_t nstep = nperseg - noverlap;
    out.nperseg = static_cast<std::size_t>(nperseg);

    // Zero boundary extension, then zeros at the end up to a whole number of frames.
    const std::int64_t half = nperseg / 2;
    std::int64_t total = length + 2 * half;
    total += py_mod(py_mod(-(total - nperseg), nstep), nperseg);
    std::vector<double> padded(static_cast<std::size_t>(total), 0.0);
    std::copy(x.begin(), x.end(), padded.begin() + half);

    const std::vector<double> win = hann_periodic(out.nperseg);
    const double wsum = pairwise_sum(win.data(), win.size());
    const double scale = std::sqrt(1.0 / (wsum * wsum));

    out.freq = rfftfreq(out.nperseg, 1.0 / fs);
    out.bins = out.freq.size();
    out.frames = static_cast<std::size_t>((total - nperseg) / nstep + 1);
    out.z.resize(out.frames * out.bins);
    std::vector<double> seg(out.nperseg);
    for (std::size_t f = 0; f < out.frames; ++f) {
        const double* s = padded.data() + f * static_cast<std::size_t>(nstep);
        for (std::size_t k = 0; k < out.nperseg; ++k) seg[k] = win[k] * s[k];
        const std::vector<Complex> spectrum = rfft(seg);
        for (std::size_t b = 0; b < out.bins; ++b) out.z[f * out.bins + b] = spectrum[b] * scale;
    }

    // np.arange(nperseg / 2, total - nperseg / 2 + 1, nstep) / fs - (nperseg / 2) / fs
    const double centre = static_cast<double>(nperseg) / 2.0;
    const double shift = centre / fs;
    out.time.resize(out.frames);
    for (std::size_t f = 0; f < out.frames; ++f)
        out.time[f] = (centre + static_cast<double>(f) * static_cast<double>(nstep)) / fs - shift;
    return out;
}

}  // namespace zyvra::dsp
