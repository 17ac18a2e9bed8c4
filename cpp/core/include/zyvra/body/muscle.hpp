// Muscle events on up to four EMG channels, one window at a time: each row is cleaned (60 Hz
// notch with Q 12, then an order-2 Butterworth high-pass at 20 Hz, both zero phase, as
// signal_tools' preprocess_emg), its high-frequency band power (signal_tools'
// compute_band_powers over [20, fs / 2], not normalised) is compared with the channel's
// recent reference, and the window is an event when a channel rises at least twofold and
// none a hundred-and-fiftyfold; the side comes from the left (row 0) over right (row 1) ratio.
// Scalar arithmetic is numpy's float64: x / 0 and inf * 0 give inf or NaN, and the caller
// hears of each operation numpy would warn about.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zyvra/core/warnings.hpp"

namespace zyvra::body {

inline constexpr double emg_event_threshold = 2;  // BP_EVENT_SIG_THRESHOLD
inline constexpr double emg_compare = 1.09;       // BP_COMPARE
inline constexpr std::size_t emg_trend_length = 2;  // BP_REF_LEN
inline constexpr long emg_decay_time = 3;           // REF_DECAY_TIME
inline constexpr double emg_noise = 150;            // BP_EVENT_NOISE
inline constexpr std::size_t emg_channels = 4;      // num_emg_channels

// One cleaned window of a channel: its band power and whether a cleaned sample exceeds 10
// in magnitude.
struct MuscleWindow {
    double band_power;
    bool loud;
};

// Cleans one row and measures it. Errors as the filters' and band powers' (ValueError).
MuscleWindow measure_muscle_window(std::span<const double> row, double fs);

// A channel's history: latest band powers (oldest first), reference, masked scaled value and
// countdown to a forced re-basing.
struct MuscleChannel {
    std::vector<double> trend;
    std::optional<double> reference;
    double scaled = 0.0;
    long decay = emg_decay_time;
};

// Advances a channel by one window; returns the position in the trend of the value the
// reference was re-based to, if it was.
std::optional<std::size_t> advance_muscle_channel(MuscleChannel& channel,
                                                  const MuscleWindow& window,
                                                  const WarningSink& warn = {});

enum class MuscleSide { unknowned, both, left, right };

struct MuscleEvent {
    bool event;
    MuscleSide side;
};

// The event and side tests over the masked scaled values of all channels.
MuscleEvent muscle_event(std::span<const double> scaled, const WarningSink& warn = {});

}  // namespace zyvra::body
