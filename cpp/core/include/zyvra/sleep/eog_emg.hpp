// Per-epoch values of the eye (EOG) and muscle (EMG) components of one EEG channel for the
// sleep stage model and the onset model: deflections, velocities and the 0.3-4 / 4-10 Hz
// shares of one whole 30-second window (EOG); the spread of the 10 Hz to fs/2 decibel power
// over whole windows and its change against a reference (EMG); the 30-40, 40-50, 50-60 Hz
// decibel powers of the first window with the 25th percentile of |x| (onset EMG). Band powers
// are those of sleep::band_power_windows; reductions are numpy's (dsp/moments.hpp).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>

#include "zyvra/dsp/band_power.hpp"

namespace zyvra::sleep {

using Warn = WarningSink;

// max |x|, 60th and 90th percentile of |x|, mean and largest velocity (diff(x) * fs), the
// relative powers 0.3-4 and 4-10 Hz of the one whole window of int(30 fs) samples, and
// max(x) - min(x). No samples: ValueError as numpy's maximum; no whole window or more than
// one: ValueError as unpacking a flattened pair that is not one.
std::array<double, 8> eog_features(std::span<const double> x, double fs, const Warn& warn = {});

struct EmgEpoch {
    std::array<double, 2> features;  // population variance, change against the reference
    double mean;                     // mean decibel power, the caller's next reference
};
// Decibel powers of 10 Hz to fs/2 of each whole window of int(30 fs) samples; without a
// window mean and variance are NaN. The change is 0 without a reference, otherwise
// (reference - mean) / reference (IEEE division).
EmgEpoch emg_epoch_features(std::span<const double> x, double fs,
                            std::optional<double> reference, const Warn& warn = {});

// Decibel powers of 30-40, 40-50 and 50-60 Hz of the first whole window of int(30 fs)
// samples and the 25th percentile of |x| over every sample. No whole window: IndexError as
// numpy's indexing of the empty flattened table.
std::array<double, 4> onset_emg_features(std::span<const double> x, double fs,
                                         const Warn& warn = {});

}  // namespace zyvra::sleep
