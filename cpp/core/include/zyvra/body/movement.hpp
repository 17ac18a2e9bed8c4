// Head movement and posture ids from the accelerometer, as the sleep algorithms use them:
// the movement score of sleep_helpers.detect_movement_arr and the posture id table that
// posture_mapping (and the posture modules) look labels up in.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace zyvra::body {

// The posture labels and their ids, in the order the table is built.
inline constexpr std::array<std::pair<std::string_view, int>, 7> posture_ids{{
    {"movement", -3},
    {"head dropped", -2},
    {"upright", -1},
    {"prone", 0},
    {"supine", 1},
    {"left", 2},
    {"right", 3},
}};

// The id a short posture history is filled with at its front (that of "supine").
inline constexpr int default_posture_id = 1;

// Root mean square of the sample-to-sample change of the acceleration vector: the square root
// of the mean over k of dx² + dy² + dz² (d = sample k + 1 minus sample k), summed in numpy's
// order. NaN for fewer than two samples. ValueError for axes of unequal length.
double movement_rms(std::span<const double> x, std::span<const double> y,
                    std::span<const double> z);

}  // namespace zyvra::body
