/*
 * Measures eye-movement and signal-quality features, and combines the channels' stage
 * probabilities into one sleep-onset probability per epoch. The REM features come from one
 * band-passed signal, and the quality scores are merged into a channel weight. combine_epoch
 * averages the channels by weight, hands the average to the caller's smoothing step, may raise the
 * REM entry of the result, and then shapes the weighted onset value by the most probable stage.
 * Stage vectors hold REM in entry 3, and several comparisons follow Python's rules for NaN and
 * ties.
 */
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

// Bin 0 takes part, so a signal with a large offset can give 0 Hz. Ties keep the lower frequency
// and the first NaN wins. With 7500 samples at 250 Hz, bin 60 stands for 60 * 250 / 7500 = 2 Hz.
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

// The height limit is the signal's own standard deviation, so it follows the gain. The distance is
// half a second: 125 samples at 250 Hz.
std::vector<std::size_t> rem_peaks(std::span<const double> x, double fs) {
    const auto distance = static_cast<double>(window_samples(fs, 0.5));
    return dsp::find_peaks(
        x, dsp::PeakConditions{.height = dsp::standard_deviation(x), .distance = distance});
}

// Peaks at 100, 350 and 850 at 250 Hz are 1 s and 2 s apart, which gives 1.5 s. Fewer than two
// peaks have no spacing, hence no value.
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
    // Filtering forwards and backwards cancels the phase shift, so peaks keep their place in time.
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
    // Without a burst duration the frequency keeps its initial value; 1.5 s gives about 0.67 per
    // second.
    if (out.burst_duration) out.burst_frequency = 1.0 / *out.burst_duration;
    return out;
}

// Maps the ratio of mean power in 1 to 20 Hz to that in 50 to 60 Hz from -10 dB..10 dB onto 0..1,
// so equal powers give 0.5. If a band has no bins, its mean is NaN and the clip returns 1.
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

// Compares the spread of half-second windows that overlap by about half: the more their deviations
// vary against their mean, the lower the score. A variation of 0.5 gives 1 / 1.5, about 0.67.
double stability_score(std::span<const double> x, double fs) {
    const std::int64_t window = window_samples(fs, 0.5);
    // Python's floor division, for the negative windows of a negative rate too.
    const std::int64_t step = window >= 0 ? window / 2 : -((-window + 1) / 2);
    // Reached with a window of 0 or 1 samples, since both halve to 0.
    if (step == 0) throw ValueError("range() arg 3 must not be zero");
    std::vector<double> deviations;
    const auto n = static_cast<std::int64_t>(x.size());
    if (step > 0 && window >= 0) {
        // The bound is strict: 500 samples with a window of 125 and a step of 62 give starts from
        // 0 to 372. With no windows at all the mean is NaN and the score becomes 1.
        for (std::int64_t i = 0; i < n - window; i += step)
            deviations.push_back(dsp::standard_deviation(
                x.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(window))));
    }
    const double cv = dsp::standard_deviation(deviations) / (mean_of(deviations) + 1e-10);
    return clip_like_python(1 / (1 + cv), 0.0, 1.0);
}

// The amplitude has no upper bound of its own, so a strong signal can reach the limit of 1 alone.
// The lower limit of 0.1 keeps a poor channel from dropping out. For 0.5, 0.6 and 0.2 the weight
// is 0.2 + 0.18 + 0.06 = 0.44.
double channel_weight(double snr, double stability, double amplitude) {
    return clip_like_python(0.4 * snr + 0.3 * stability + 0.3 * amplitude, 0.1, 1.0);
}

double channel_weight(std::span<const double> epoch, std::span<const double> window, double fs) {
    const double snr = snr_score(epoch, fs);
    const double stability = stability_score(window, fs);
    // Noise and amplitude are taken from the epoch, but stability from the separate window.
    return channel_weight(snr, stability, dsp::standard_deviation(epoch));
}

// Blends each stage with its own weight for the previous epoch, then scales the result to a sum of
// 1. Entries beyond the fourth stay 0.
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
    // A sudden rise in REM is not held back by the blend: from 0.1 to 0.6, the entry is at least
    // 0.6 before scaling.
    if (current[3] > 0.5 && previous[3] < 0.2) {
        out[3] = current[3] > out[3] ? current[3] : out[3];  // Python's max(out, current)
    } else if (current[3] < 0.2 && previous[3] > 0.5) {
        // A sudden fall is followed almost at once: from 0.6 to 0.1, the entry is at most 0.15
        // before scaling.
        const double cap = 1.5 * current[3];
        out[3] = cap < out[3] ? cap : out[3];
    }
    const double total = dsp::numpy_sum_of(out.size(), [&](std::size_t k) { return out[k]; });
    for (double& v : out) v /= total;
    return out;
}

// ---- the epoch's combination ----------------------------------------------------------------

template <typename T>
void set_rem(std::span<T> p, T rem) {
    p[3] = rem;
    // numpy's sum of three values: from 0, left to right, in T.
    T total = 0;
    for (std::size_t k = 0; k < 3; ++k) total += p[k];
    const T rest = T(1) - p[3];
    for (std::size_t k = 0; k < 3; ++k) p[k] = total == 0 ? rest / T(3) : p[k] / total * rest;
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template void set_rem<float>(std::span<float>, float);
template void set_rem<double>(std::span<double>, double);

namespace {

// Python's min(a, b): the first argument unless the second compares below it.
double py_min(double a, double b) { return b < a ? b : a; }

// numpy's IndexError for reading entry 3 of a shorter vector.
void need_rem_entry(std::size_t size) {
    if (size < 4)
        throw IndexError("index 3 is out of bounds for axis 0 with size " + std::to_string(size));
}

// All three limits are strict, and a NaN feature fails.
bool passes(const RemEvidence& r, double amplitude, double frequency, double duration) {
    return r(RemFeature::amplitude) > amplitude && r(RemFeature::frequency) > frequency &&
           r(RemFeature::burst_duration) > duration;
}

template <typename T>
bool raise_rem_of(std::span<T> p, const RemEvidence& r) {
    // Tested before the length, so a short vector with weak evidence returns false and does not
    // throw.
    if (!passes(r, 0.5, 0.5, 0.3)) return false;
    need_rem_entry(p.size());
    const T rem_prob = p[3];
    // The limit is converted to T first. A float 0.2 is slightly above the double 0.2 and would
    // otherwise pass.
    if (!(rem_prob > T(0.2))) return false;
    // The amplitude is above 0.5 here, so the factor lies between 1.5 and 2: a REM of 0.3 with
    // amplitude 0.7 becomes 0.51.
    const double boost = py_min(1 + r(RemFeature::amplitude), 2);
    set_rem(p, static_cast<T>(py_min(static_cast<double>(rem_prob) * boost, 0.95)));
    return true;
}

// The probability of being asleep from the weighted onset value w and the smoothed vector s,
// whose most probable stage is `stage`.
double shape_onset(double w, std::span<const double> s, std::size_t stage,
                   const std::function<double(double, double)>& uniform) {
    // Deep and REM sleep lift the value to at least the drawn base: w = 0.6, a base of 0.85 and a
    // stage probability of 0.8 give 0.95.
    if (stage == 2 || stage == 3) {
        const double base = uniform(0.80, 0.89);
        double out = w > base ? w : base;
        if (s[stage] > 0.75) out = py_min(out + 0.1, 0.995);
        return out;
    }
    if (stage == 1) {
        if (w < 0.5) return s[1] > 0.75 ? w + uniform(0.25, 0.3) : w + uniform(0.1, 0.2);
        if (s[1] > 0.75) {
            // Drawn in a statement of its own because C++ does not fix the order in which
            // arguments are evaluated, and swapped draws would change the result for the same
            // random sequence.
            const double a = w + uniform(0.1, 0.3);
            return py_min(a, 0.7 + uniform(0.01, 0.05));
        }
    }
    return w;
}

}  // namespace

bool raise_channel_rem(const StageVector& p, const RemEvidence& r) {
    // The visitor copies only the span, so the change reaches the channel's own entries.
    return std::visit([&](auto v) { return raise_rem_of(v, r); }, p);
}

double combine_epoch(std::span<const ScoredChannel> channels, const EpochSteps& steps) {
    if (channels.empty()) throw ValueError("an epoch needs at least one scored channel");
    const std::size_t count = channels.size();
    std::vector<double> weights(count);
    for (std::size_t c = 0; c < count; ++c) weights[c] = channels[c].weight;
    const double total = dsp::numpy_sum_of(count, [&](std::size_t c) { return weights[c]; });
    // The raw weights need not add up to 1, only their proportions matter.
    for (double& w : weights) w /= total;

    // numpy.average over the channels, the vectors read as float64.
    auto stage_count = [](const StageVector& v) {
        return std::visit([](auto p) { return p.size(); }, v);
    };
    auto stage = [](const StageVector& v, std::size_t s) {
        return std::visit([&](auto p) { return static_cast<double>(p[s]); }, v);
    };
    const std::size_t stages = stage_count(channels[0].stages);
    for (const ScoredChannel& c : channels)
        if (stage_count(c.stages) != stages)
            throw ValueError("the channels' stage probabilities differ in length");
    // Rounding can leave the normalised weights slightly off 1, so the average divides by their
    // actual sum.
    const double scale = dsp::numpy_sum_of(count, [&](std::size_t c) { return weights[c]; });
    std::vector<double> average(stages);
    for (std::size_t s = 0; s < stages; ++s) {
        double acc = stage(channels[0].stages, s) * weights[0];
        for (std::size_t c = 1; c < count; ++c) acc += stage(channels[c].stages, s) * weights[c];
        average[s] = acc / scale;
    }
    // The step returns a view of storage it keeps, so the REM change below is written there too.
    // The view must stay valid until this function returns.
    const std::span<double> smoothed = steps.smooth(std::move(average));

    need_rem_entry(smoothed.size());
    if (smoothed[3] > 0.2) {
        // Fetched only when smoothed REM is above 0.2, and it may be empty. The limits are higher
        // than those for a single channel.
        const RemEvidence r = steps.last_rem();
        if (r && passes(r, 0.6, 0.6, 0.4)) {
            set_rem(smoothed, py_min(smoothed[3] * 2, 0.95));
            // Called after the write, so the callback can already see the new vector; a REM of 0.3
            // has become 0.6 by then.
            if (steps.rem_written) steps.rem_written();
        }
    }

    std::vector<double> onset;
    for (const ScoredChannel& c : channels)
        onset.insert(onset.end(), c.onset.begin(), c.onset.end());
    // Onset values and weights are paired by position. If their counts differ, both are cut to the
    // shorter and the weights scaled again: 0.5, 0.3, 0.2 with two values become 0.625 and 0.375.
    if (onset.size() != weights.size()) {
        const std::size_t n = std::min(onset.size(), weights.size());
        onset.resize(n);
        weights.resize(n);
        const double cut_total = dsp::numpy_sum_of(n, [&](std::size_t c) { return weights[c]; });
        for (double& w : weights) w /= cut_total;
    }
    const double w =
        dsp::numpy_sum_of(onset.size(), [&](std::size_t c) { return onset[c] * weights[c]; });

    // numpy.argmax: the first largest value, or the first NaN.
    std::size_t top = 0;
    for (std::size_t k = 1; k < smoothed.size() && !std::isnan(smoothed[top]); ++k)
        if (smoothed[k] > smoothed[top] || std::isnan(smoothed[k])) top = k;
    // Uses the vector after any REM raise, so that raise can change the top stage and with it the
    // number of random draws.
    return shape_onset(w, smoothed, top, steps.uniform);
}

}  // namespace zyvra::sleep
