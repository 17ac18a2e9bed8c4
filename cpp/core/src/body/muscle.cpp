/*
 * Follows muscle activity window by window and names the side it comes from. measure_muscle_window
 * filters one channel's samples into a band power and a loudness flag, advance_muscle_channel
 * relates that power to the channel's running reference, and muscle_event compares the scaled
 * values of the channels. The state between windows lives in MuscleChannel, so the windows of a
 * channel must be passed in time order.
 */
#include "zyvra/body/muscle.hpp"

#include <algorithm>
#include <cmath>

#include "zyvra/device/tables.hpp"
#include "zyvra/dsp/band_power.hpp"
#include "zyvra/dsp/filter_design.hpp"
#include "zyvra/dsp/filtfilt.hpp"

namespace zyvra::body {

// numpy's float64 scalar division and the warning it issues.
using dsp::divide;

MuscleWindow measure_muscle_window(std::span<const double> row, double fs) {
    const dsp::TransferFunction notch =
        dsp::iirnotch(device::notch_60_hz.frequency, device::notch_60_hz.quality, fs);
    const std::vector<double> notched = dsp::filtfilt(notch.b, notch.a, row);
    const double cutoff[] = {20};
    const dsp::TransferFunction high = dsp::iirfilter(2, cutoff, dsp::BandType::highpass, fs);
    const std::vector<double> clean = dsp::filtfilt(high.b, high.a, notched);
    const double edges[] = {20, fs / 2};
    const double bp = dsp::band_powers(dsp::band_spectrum(clean, fs), edges, false).at(0);
    double peak = 0;
    // std::max keeps the old peak when compared with NaN, so a NaN sample would go unnoticed
    // without this flag.
    bool nan_seen = false;
    for (double v : clean) {
        if (std::isnan(v)) nan_seen = true;
        peak = std::max(peak, std::abs(v));
    }
    // numpy's max propagates NaN, and NaN > 10 is false.
    return {bp, !nan_seen && peak > 10};
}

std::optional<std::size_t> advance_muscle_channel(MuscleChannel& ch, const MuscleWindow& w,
                                                  const WarningSink& warn) {
    if (ch.trend.size() < emg_trend_length) {
        ch.trend.push_back(w.band_power);
    } else {
        // The trend stays ordered from oldest to newest: the oldest value moves to the end and is
        // overwritten.
        std::rotate(ch.trend.begin(), ch.trend.begin() + 1, ch.trend.end());
        ch.trend.back() = w.band_power;
    }
    // The first window is its own reference, so a non-zero finite power scales to 1.
    if (!ch.reference) ch.reference = w.band_power;
    const double scaled = divide(w.band_power, *ch.reference, warn);
    const double mask = w.loud ? 1.0 : 0.0;
    // Infinity times 0 is NaN, the one case in which a quiet window does not scale to 0.
    if (warn && std::isinf(scaled) && mask == 0.0) warn(Warning::invalid_multiply);
    ch.scaled = scaled * mask;
    std::optional<std::size_t> rebased;
    // This tests the unmasked ratio, and the new reference takes effect only from the next window.
    if (scaled < emg_event_threshold || ch.decay <= 0) {
        // The first of the smallest, as Python's min() picks it.
        const auto smallest = std::min_element(ch.trend.begin(), ch.trend.end());
        ch.reference = *smallest;
        rebased = static_cast<std::size_t>(smallest - ch.trend.begin());
        ch.decay = emg_decay_time;
    }
    // This also runs right after a reset, so the next rebase forced by the countdown comes
    // emg_decay_time calls later.
    ch.decay -= 1;
    return rebased;
}

MuscleEvent muscle_event(std::span<const double> scaled, const WarningSink& warn) {
    const bool active = std::any_of(scaled.begin(), scaled.end(),
                                    [](double v) { return v >= emg_event_threshold; });
    const bool noise =
        std::any_of(scaled.begin(), scaled.end(), [](double v) { return v >= emg_noise; });
    if (!active || noise) return {false, MuscleSide::unknowned};
    // Channel 0 is left and channel 1 right; an active span must hold both.
    const double s0 = scaled[0], s1 = scaled[1];
    const double ratio = divide(s0, s1, warn);
    // The reciprocal makes the test symmetric: were emg_compare 2, ratios from 0.5 to 2 would
    // count as both sides.
    const double low = 1 / emg_compare;
    if (s0 > emg_event_threshold && s1 > emg_event_threshold && low <= ratio &&
        ratio <= emg_compare)
        return {true, MuscleSide::both};
    if (s0 > emg_event_threshold && ratio > emg_compare) return {true, MuscleSide::left};
    if (s1 > emg_event_threshold && ratio < low) return {true, MuscleSide::right};
    // Reached, for example, when the ratio is balanced but only one side exceeds the threshold.
    return {true, MuscleSide::unknowned};
}

}  // namespace zyvra::body
