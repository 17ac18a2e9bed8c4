// Band powers, band-power windows and spectrograms of the sleep features.
#include "zyvra/sleep/spectra.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zyvra/core/errors.hpp"
#include "zyvra/core/numbers.hpp"
#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/pairwise.hpp"
#include "zyvra/dsp/stft.hpp"
#include "zyvra/focus/band_vector.hpp"

namespace zyvra::sleep {

std::vector<double> band_powers(std::span<const double> x, double fs,
                                std::span<const double> edges, bool normalize,
                                const WarningSink& warn) {
    // The qualifier keeps the call on the overload below; an unqualified name would also bring in
    // the function of the same name from dsp through its argument's namespace.
    return sleep::band_powers(dsp::band_spectrum(x, fs), edges, normalize, warn);
}

std::vector<double> band_powers(const dsp::BandSpectrum& s, std::span<const double> edges,
                                bool normalize,
                                const WarningSink& warn) {
    std::vector<double> out = dsp::band_powers(s, edges, normalize, warn);
    if (!normalize) {
        // Only powers that are not normalised become decibel levels.
        for (double& v : out) v = focus::decibel_level(v, min_fft_mag);
    }
    return out;
}

// A negative rate gives a negative count, which stability_score allows for.
std::int64_t window_samples(double fs, double seconds) {
    return static_cast<std::int64_t>(int_of(fs * seconds));
}

// Gives one row per full window, stored row after row, with a column for each pair of neighbouring
// edges. Samples left over at the end are dropped: 1000 samples, window 400 and stride 200 give
// rows from 0, 200, 400 and 600. A negative stride gives no rows.
Table band_power_windows(std::span<const double> x, double fs, std::int64_t window,
                         std::int64_t stride, std::span<const double> edges, bool normalize,
                         const WarningSink& warn) {
    // A zero step would never advance; a zero window would transform nothing.
    if (stride == 0) throw ValueError("range() arg 3 must not be zero");
    if (window == 0) throw ValueError("invalid number of data points (0) specified");
    Table t;
    t.cols = edges.size() < 2 ? 0 : edges.size() - 1;
    const auto n = static_cast<std::int64_t>(x.size());
    for (std::int64_t i = 0; stride > 0 && i < n; i += stride) {
        if (i + window > n) break;
        std::int64_t stop = i + window;
        // A negative end counts from the end of x, like a Python slice: n = 100, window -10 and i
        // = 0 give 90 samples.
        if (stop < 0) stop = std::max<std::int64_t>(stop + n, 0);
        const std::int64_t count = std::max<std::int64_t>(stop - i, 0);
        const std::vector<double> row =
            band_powers(x.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(count)),
                        fs, edges, normalize, warn);
        t.values.insert(t.values.end(), row.begin(), row.end());
        ++t.rows;
    }
    return t;
}

// Gives the frames newest first, each as magnitudes divided by their own sum.
EpochSpectrogram epoch_spectrogram(std::span<const double> x, double fs, std::int64_t npoints,
                                   std::int64_t noverlap, bool truncate_to_50hz) {
    const dsp::Stft st = dsp::stft_hann(x, fs, npoints, noverlap);
    if (x.empty())
        throw IndexError("too many indices for array: array is 1-dimensional, but 2 were indexed");
    EpochSpectrogram out;
    out.freq = st.freq;
    out.nperseg_shortened = st.nperseg_shortened;
    out.nperseg = st.nperseg;
    out.time.assign(st.time.rbegin(), st.time.rend());
    Table& m = out.magnitude;
    m.rows = st.frames;
    // Cutting comes before the sum below, so a row adds up to 1 over the bins that are kept.
    m.cols = truncate_to_50hz ? std::min(st.bins, spectrogram_bins_to_50hz) : st.bins;
    m.values.resize(m.rows * m.cols);
    for (std::size_t r = 0; r < m.rows; ++r) {
        // Reversed in step with the time axis above, so row r and time r belong to the same frame.
        const std::size_t frame = st.frames - 1 - r;
        double* row = m.values.data() + r * m.cols;
        for (std::size_t b = 0; b < m.cols; ++b) row[b] = std::abs(st.z[frame * st.bins + b]);
        const double sum = dsp::pairwise_sum(row, m.cols);
        // A row with only zeros becomes NaN, as 0 / 0.
        for (std::size_t b = 0; b < m.cols; ++b) row[b] = row[b] / sum;
    }
    return out;
}

// The magnitudes are returned as they come from the transform, with no scaling by length.
std::vector<double> magnitude_spectrum(std::span<const double> x) {
    const std::vector<dsp::Complex> spectrum = dsp::rfft(x);
    std::vector<double> out(spectrum.size());
    for (std::size_t k = 0; k < spectrum.size(); ++k) out[k] = std::abs(spectrum[k]);
    return out;
}

}  // namespace zyvra::sleep
