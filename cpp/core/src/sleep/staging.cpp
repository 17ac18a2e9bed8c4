#include "zyvra/sleep/staging.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <string>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/filter_design.hpp"
#include "zyvra/dsp/filtfilt.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/pairwise.hpp"
#include "zyvra/dsp/peaks.hpp"
#include "zyvra/dsp/spectrogram.hpp"
#include "zyvra/sleep/spectra.hpp"

namespace zyvra::sleep {

namespace {

// Python's min(upper, v) then max(lower, that): a NaN never wins a comparison, so it gives
// the upper limit.
double clip_like_python(double v, double lower, double upper) {
    const double capped = v < upper ? v : upper;
    return capped > lower ? capped : lower;
}

// numpy.mean of a contiguous selection: the pairwise sum over the count (NaN for none).
double mean_of(const std::vector<double>& v) {
    return dsp::numpy_sum_of(v.size(), [&](std::size_t k) { return v[k]; }) /
           static_cast<double>(v.size());
}

}  // namespace

double dominant_frequency(std::span<const double> x, double fs) {
    const std::vector<dsp::Complex> z = dsp::rfft(x);
    std::size_t best = 0;
    double best_mag = std::abs(z[0]);
    for (std::size_t k = 1; k < z.size() && !std::isnan(best_mag); ++k) {
        const double m = std::abs(z[k]);
        if (m > best_mag || std::isnan(m)) {
            best = k;
            best_mag = m;
        }
    }
    return dsp::rfftfreq(x.size(), 1.0 / fs)[best];
}

std::vector<std::size_t> rem_peaks(std::span<const double> x, double fs) {
    const auto distance = static_cast<double>(window_samples(fs, 0.5));
    return dsp::find_peaks(
        x, dsp::PeakConditions{.height = dsp::standard_deviation(x), .distance = distance});
}

std::optional<double> mean_peak_spacing(std::span<const double> x, double fs) {
    const std::vector<std::size_t> peaks = rem_peaks(x, fs);
    if (peaks.size() < 2) return std::nullopt;
    std::vector<double> spacing(peaks.size() - 1);
    for (std::size_t k = 0; k + 1 < peaks.size(); ++k)
        spacing[k] = static_cast<double>(peaks[k + 1] - peaks[k]) / fs;
    return mean_of(spacing);
}

std::vector<double> rem_band(std::span<const double> eog, std::optional<double> design_fs) {
    const double edges[] = {0.5, 5.0};
    const dsp::TransferFunction ba = dsp::butter(2, edges, dsp::BandType::bandpass, design_fs);
    return dsp::filtfilt(ba.b, ba.a, eog);
}

RemFeatures rem_features(std::span<const double> eog, double fs) {
    return rem_features_of_band(rem_band(eog, fs), fs);
}

RemFeatures rem_features_of_band(std::vector<double> filtered, double fs) {
    RemFeatures out;
    out.amplitude = dsp::standard_deviation(filtered);
    out.frequency = dominant_frequency(filtered, fs);
    // The two burst measures search the same peaks; one search serves both.
    out.burst_duration = mean_peak_spacing(filtered, fs);
    if (out.burst_duration) out.burst_frequency = 1.0 / *out.burst_duration;
    return out;
}

double snr_score(std::span<const double> x, double fs) {
    const dsp::Welch w = dsp::welch(x, fs);
    std::vector<double> signal, noise;
    for (std::size_t k = 0; k < w.freq.size(); ++k) {
        const double f = w.freq[k];
        if (f >= 1 && f <= 20) signal.push_back(w.psd[k]);
        if (f >= 50 && f <= 60) noise.push_back(w.psd[k]);
    }
    const double snr_db = 10 * std::log10(mean_of(signal) / (mean_of(noise) + 1e-10));
    return clip_like_python((snr_db + 10) / 20, 0.0, 1.0);
}

double stability_score(std::span<const double> x, double fs) {
    const std::int64_t window = window_samples(fs, 0.5);
    // Python's floor division, for the negative windows of a negative rate too.
    const std::int64_t step = window >= 0 ? window / 2 : -((-window + 1) / 2);
    if (step == 0) throw ValueError("range() arg 3 must not be zero");
    std::vector<double> deviations;
    const auto n = static_cast<std::int64_t>(x.size());
    if (step > 0 && window >= 0) {
        for (std::int64_t i = 0; i < n - window; i += step)
            deviations.push_back(dsp::standard_deviation(
                x.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(window))));
    }
    const double cv = dsp::standard_deviation(deviations) / (mean_of(deviations) + 1e-10);
    return clip_like_python(1 / (1 + cv), 0.0, 1.0);
}

double channel_weight(double snr, double stability, double amplitude) {
    return clip_like_python(0.4 * snr + 0.3 * stability + 0.3 * amplitude, 0.1, 1.0);
}

double channel_weight(std::span<const double> epoch, std::span<const double> window, double fs) {
    const double snr = snr_score(epoch, fs);
    const double stability = stability_score(window, fs);
    return channel_weight(snr, stability, dsp::standard_deviation(epoch));
}

std::vector<double> smooth_stage_vector(std::span<const double> previous,
                                        std::span<const double> current) {
    if (previous.size() < 4 || current.size() < 4)
        throw IndexError("index 3 is out of bounds for axis 0 with size " +
                         std::to_string(std::min(previous.size(), current.size())));
    std::vector<double> out(current.size(), 0.0);
    for (std::size_t s = 0; s < 4; ++s) {
        const double w = previous_stage_weights[s];
        out[s] = w * previous[s] + (1 - w) * current[s];
    }
    if (current[3] > 0.5 && previous[3] < 0.2) {
        out[3] = current[3] > out[3] ? current[3] : out[3];  // Python's max(out, current)
    } else if (current[3] < 0.2 && previous[3] > 0.5) {
        const double cap = 1.5 * current[3];
        out[3] = cap < out[3] ? cap : out[3];
    }
    const double total = dsp::numpy_sum_of(out.size(), [&](std::size_t k) { return out[k]; });
    for (double& v : out) v /= total;
    return out;
}

}  // namespace zyvra::sleep
