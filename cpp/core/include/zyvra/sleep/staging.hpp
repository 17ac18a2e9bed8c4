// Per-channel measures of the EEG sleep staging, each a transcription of its numpy/scipy
// steps: the eye-movement (REM) features of a channel's EOG component (order-2 Butterworth
// 0.5-5 Hz band-pass applied with filtfilt, population std, the frequency of the largest
// |rfft| bin, the mean spacing of the peaks that find_peaks keeps with height = std and
// distance = int(0.5 fs)), the channel weight (a Welch signal-to-noise score, a short-window
// stability score and the epoch's std) and the epoch-to-epoch smoothing of the four stage
// probabilities (Wake, Light, Deep, REM), and the combination of an epoch's scored channels
// into its stage vector and probability of being asleep. The clips are Python's min(limit,
// value) then max(limit, value), so a NaN score comes out as the upper limit.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace zyvra::sleep {

// numpy.fft.rfftfreq(n, 1 / fs)[argmax(|numpy.fft.rfft(x)|)]: the lowest bin among equal
// largest magnitudes (the first NaN, as numpy's argmax), bin 0 included. No samples:
// ValueError as numpy's rfft.
double dominant_frequency(std::span<const double> x, double fs);

// The peaks of scipy.signal.find_peaks(x, height=numpy.std(x), distance=int(0.5 * fs)),
// ascending. int(0.5 fs) below 1: ValueError as find_peaks'; NaN or infinite fs: the errors
// of Python's int().
std::vector<std::size_t> rem_peaks(std::span<const double> x, double fs);

// numpy.mean(numpy.diff(peaks) / fs) of those peaks in seconds; nothing with fewer than two
// peaks (the callers' integer 0).
std::optional<double> mean_peak_spacing(std::span<const double> x, double fs);

// The REM feature set of one EOG run. burst_frequency is 1 / burst_duration as numpy divides
// it; both are unset with fewer than two peaks. Errors: the band-pass design (fs of 10 Hz or
// less), filtfilt (15 samples or fewer), the peak distance (fs below 2 Hz).
struct RemFeatures {
    double amplitude = 0;
    double frequency = 0;
    std::optional<double> burst_duration;
    std::optional<double> burst_frequency;
};
RemFeatures rem_features(std::span<const double> eog, double fs);

// The two halves of rem_features, for a caller that reads the rate between them as the
// measures' Python does (the design takes any rate float() reads, the measures divide by it):
// the EOG band, butter(2, [0.5, 5], "bandpass", fs=design_fs) run forwards and backwards
// (design_fs empty is scipy's fs=None: 5 is then no fraction of Nyquist, the design's
// ValueError); and the measures of that band.
std::vector<double> rem_band(std::span<const double> eog, std::optional<double> design_fs);
RemFeatures rem_features_of_band(std::vector<double> band, double fs);

// ((10 log10(mean Welch PSD over 1-20 Hz / (mean PSD over 50-60 Hz + 1e-10))) + 10) / 20,
// clipped to [0, 1]; scipy.signal.welch(x, fs) with its defaults, both band edges included.
// An empty band gives NaN before the clip, so 1.
double snr_score(std::span<const double> x, double fs);

// 1 / (1 + cv) clipped to [0, 1], cv = std(s) / (mean(s) + 1e-10) of the population std s of
// x[i : i + w] for i in range(0, len(x) - w, w // 2), w = int(0.5 fs). No window: 1.
// w // 2 of 0: ValueError "range() arg 3 must not be zero".
double stability_score(std::span<const double> x, double fs);

// 0.4 snr + 0.3 stability + 0.3 amplitude, clipped to [0.1, 1.0] (NaN gives 1.0).
double channel_weight(double snr, double stability, double amplitude);
// The weight of a channel: channel_weight(snr_score(epoch), stability_score(window),
// std(epoch)), computed in that order.
double channel_weight(std::span<const double> epoch, std::span<const double> window, double fs);

// The weights the previous epoch's vector keeps, per stage (the current one gets the rest).
inline constexpr std::array<double, 4> previous_stage_weights{0.7, 0.8, 0.9, 0.85};

// One smoothing step of a vector of n >= 4 stage probabilities against the previous one (read
// at its first four entries): w prev + (1 - w) current for the first four stages, the others
// 0; the REM entry raised to the current value when REM starts (current > 0.5, previous < 0.2)
// or capped at 1.5 times the current value when it ends (current < 0.2, previous > 0.5); then
// every entry divided by numpy's sum of all of them.
std::vector<double> smooth_stage_vector(std::span<const double> previous,
                                        std::span<const double> current);

// ---- the epoch's combination ----------------------------------------------------------------

// The REM features of a channel's EOG component that the REM adjustments test, read one at a
// time as the tests reach them: amplitude, then frequency, then burst duration, stopping at
// the first test that fails, so a feature the tests do not reach is never read. Empty: no
// features.
enum class RemFeature { amplitude, frequency, burst_duration };
using RemEvidence = std::function<double(RemFeature)>;

// p[3] = rem, then p[0..2] rescaled to share 1 - p[3] in their old proportions, or equal shares
// when they sum to 0 (whose division would leave NaN in every later epoch's smoothing). The
// arithmetic is numpy's for an array of T with Python numbers: every step rounded to T.
// p holds at least four values.
template <typename T>
void set_rem(std::span<T> p, T rem);

// A stage vector as the network handed it: float32 (its own type) or float64.
using StageVector = std::variant<std::span<float>, std::span<double>>;

// The first REM adjustment of one scored channel's vector, made in place as soon as the
// network has scored the channel and before the next channel is scored (a network may hand
// back one buffer that it rewrites on every call): when r passes 0.5, 0.5 and 0.3 (amplitude,
// frequency, burst duration) and p[3] is above 0.2, p[3] = min(p[3] min(1 + amplitude, 2),
// 0.95) and the rest rescaled by set_rem. The comparison with 0.2 is made in the vector's type,
// as numpy compares it with a Python float; the product is float64, the REM features being
// numpy float64 values. Returns whether p changed. A vector of fewer than four values whose
// features pass: IndexError.
bool raise_channel_rem(const StageVector& p, const RemEvidence& r);

// One scored channel of an epoch, in the order the channels were scored, as the epoch reads
// it after the last channel was scored.
struct ScoredChannel {
    StageVector stages;             // the stage probabilities, at least four
    std::span<const double> onset;  // the network's onset value(s)
    double weight = 0;              // the channel's weight
};

// What the combination asks of its caller, in this order: the smoothing of the weighted
// average against the previous epoch (it returns the smoothed vector, at least four values,
// which the second REM adjustment changes in place), the REM features of the last channel
// scored (asked for only when the smoothed REM value is above 0.2; empty when there are
// none), `rem_written` right after the second adjustment changed the smoothed vector (a caller
// whose span is a copy writes the change back there, and raises there when it cannot; may be
// empty) and random.uniform(a, b).
struct EpochSteps {
    std::function<std::span<double>(std::vector<double> average)> smooth;
    std::function<RemEvidence()> last_rem;
    std::function<void()> rem_written;
    std::function<double(double a, double b)> uniform;
};

// An epoch's stage vector and probability of being asleep from its scored channels (at least
// one), each already through raise_channel_rem:
// - the weights divided by their sum, the stage vectors averaged with them, the average
//   smoothed;
// - the smoothed REM value doubled (at most 0.95) when it is above 0.2 and the last channel's
//   features pass 0.6, 0.6 and 0.4;
// - the onset values averaged with the weights (both cut to the shorter length, the cut
//   weights divided by their sum again, when the channels gave more or fewer onset values
//   than there are channels);
// - that average shaped by the most probable smoothed stage (the first largest, a NaN
//   winning as in numpy's argmax) with random draws.
// The stage vectors differ in length: ValueError.
double combine_epoch(std::span<const ScoredChannel> channels, const EpochSteps& steps);

}  // namespace zyvra::sleep
