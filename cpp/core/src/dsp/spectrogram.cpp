// Power spectrograms on the core's real FFT.
#include "zyvra/dsp/spectrogram.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/pairwise.hpp"
#include "zyvra/dsp/stft.hpp"

namespace zyvra::dsp {

std::vector<double> tukey_periodic(std::size_t n, double alpha) {
    if (n <= 1 || alpha <= 0) return std::vector<double>(n, 1.0);
    if (alpha >= 1.0) return hann_periodic(n);
    // The symmetric window of m = n + 1 points, its last point dropped; each taper point is
    // evaluated in scipy's order of operations so the values match to an ulp of cos.
    const std::size_t m = n + 1;
    const double span = static_cast<double>(m - 1);
    const auto width = static_cast<std::size_t>(std::floor(alpha * span / 2.0));
    std::vector<double> w(n, 1.0);
    for (std::size_t k = 0; k <= width && k < n; ++k) {
        const double t = 2.0 * static_cast<double>(k) / alpha / span;
        w[k] = 0.5 * (1 + std::cos(std::numbers::pi * (-1 + t)));
    }
    for (std::size_t k = m - width - 1; k < n; ++k) {
        const double t = 2.0 * static_cast<double>(k) / alpha / span;
        w[k] = 0.5 * (1 + std::cos(std::numbers::pi * (-2.0 / alpha + 1 + t)));
    }
    return w;
}

namespace {

// The density of windowed, mean-removed segments, one-sided (scipy's _spectral_helper with
// detrend "constant", scaling "density" and mode "psd").
class DensitySegments {
public:
    DensitySegments(std::vector<double> win, double fs, std::size_t n_fft)
        : win_(std::move(win)), n_fft_(n_fft), bins_(n_fft / 2 + 1) {
        const std::size_t len = win_.size();
        const double energy = numpy_sum_of(len, [&](std::size_t k) { return win_[k] * win_[k]; });
        scale_ = 1.0 / (fs * energy);
        // One-sided doubling: the Nyquist bin of an even transform has no mirror image.
        doubled_end_ = n_fft % 2 ? bins_ : bins_ - 1;
    }

    // Segment s starts at row + s * step; its density at bin b goes to dst[b * segments + s].
    void run(const double* row, std::size_t segments, std::size_t step, double* dst) const {
        const std::size_t len = win_.size();
        std::vector<double> seg(len);
        for (std::size_t s = 0; s < segments; ++s) {
            const double* src = row + s * step;
            const double m =
                numpy_sum_of(len, [&](std::size_t k) { return src[k]; }) / static_cast<double>(len);
            for (std::size_t k = 0; k < len; ++k) seg[k] = win_[k] * (src[k] - m);
            const std::vector<Complex> z = rfft(seg, n_fft_);
            for (std::size_t b = 0; b < bins_; ++b) {
                const double re = z[b].real(), im = z[b].imag();
                double p = (re * re + im * im) * scale_;
                if (b > 0 && b < doubled_end_) p *= 2;
                dst[b * segments + s] = p;
            }
        }
    }

private:
    std::vector<double> win_;
    std::size_t n_fft_, bins_, doubled_end_ = 0;
    double scale_ = 0;
};

}  // namespace

Spectrogram spectrogram(std::span<const double> x, std::size_t rows, std::size_t cols, double fs,
                        std::int64_t nperseg, std::int64_t noverlap, std::int64_t nfft) {
    if (x.size() != rows * cols)
        throw ValueError("spectrogram: " + std::to_string(x.size()) + " values for " +
                         std::to_string(rows) + " rows of " + std::to_string(cols));
    // scipy builds the window before it looks at the data, so a bad length fails even for an
    // empty input.
    if (nperseg < 1)
        throw ValueError("Parameter Nx=" + std::to_string(nperseg) + " is not a positive integer");
    Spectrogram out;
    out.rows = rows;
    if (static_cast<std::uint64_t>(nperseg) > cols) {
        out.nperseg_shortened = true;
        nperseg = static_cast<std::int64_t>(cols);
        if (nperseg < 1) throw ValueError("Parameter Nx=0 is not a positive integer");
    }
    if (rows == 0) return out;
    if (nfft == 0) nfft = nperseg;
    if (nfft < nperseg) throw ValueError("nfft must be greater than or equal to nperseg.");
    if (noverlap >= nperseg) throw ValueError("noverlap must be less than nperseg.");
    const auto len = static_cast<std::size_t>(nperseg);
    const auto step = static_cast<std::size_t>(nperseg - noverlap);
    const auto n_fft = static_cast<std::size_t>(nfft);
    out.nperseg = len;
    out.segments = (cols - len) / step + 1;
    out.freq = rfftfreq(n_fft, 1.0 / fs);
    out.bins = out.freq.size();

    out.power.resize(rows * out.bins * out.segments);
    const DensitySegments d(tukey_periodic(len), fs, n_fft);
    for (std::size_t r = 0; r < rows; ++r)
        d.run(x.data() + r * cols, out.segments, step,
              out.power.data() + r * out.bins * out.segments);

    // np.arange(nperseg / 2, cols - nperseg / 2 + 1, step) / fs: the first two values, then
    // start + i * (second - start), as numpy fills a float range.
    const double start = static_cast<double>(len) / 2.0;
    const double delta = (start + static_cast<double>(step)) - start;
    out.time.resize(out.segments);
    for (std::size_t i = 0; i < out.segments; ++i) {
        const double t = i == 0 ? start : i == 1 ? start + static_cast<double>(step)
                                                 : start + static_cast<double>(i) * delta;
        out.time[i] = t / fs;
    }
    return out;
}

Welch welch(std::span<const double> x, double fs) {
    Welch out;
    if (x.empty()) return out;
    std::size_t len = 256;
    if (x.size() < len) {
        out.nperseg_shortened = true;
        len = x.size();
    }
    const std::size_t step = len - len / 2;
    const std::size_t segments = (x.size() - len / 2) / step;
    out.nperseg = len;
    out.freq = rfftfreq(len, 1.0 / fs);
    const std::size_t bins = out.freq.size();
    std::vector<double> density(bins * segments);
    DensitySegments(hann_periodic(len), fs, len).run(x.data(), segments, step, density.data());
    out.psd.resize(bins);
    // scipy averages over a strided axis, which numpy sums segment after segment.
    for (std::size_t b = 0; b < bins; ++b) {
        double sum = 0;
        for (std::size_t s = 0; s < segments; ++s) sum += density[b * segments + s];
        out.psd[b] = sum / static_cast<double>(segments);
    }
    return out;
}

}  // namespace zyvra::dsp
