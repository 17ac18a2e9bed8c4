// The wearer's posture from the headband's three-axis accelerometer. Samples whose
// acceleration magnitude exceeds a limit (gravity plus a tolerance) are dropped, the rest are
// averaged per axis, and the direction of the mean acceleration is read as a posture: steep y
// gives "upright" or "head dropped", otherwise x and z pick one of the lying postures. Mirrors
// the posture modules' numpy code: magnitudes sqrt((x² + y²) + z²), angles
// degrees(arcsin(clip(v, -G, G) / G)), means and the unit test with numpy's pairwise sums.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zyvra::body {

enum class Posture { movement = -3, head_dropped, upright, prone, supine, left, right };

struct PostureName {
    std::string_view label;
    Posture posture;
};
// The one table of posture labels and their ids (the enum's values), in the order callers
// see it as a dictionary.
inline constexpr std::array<PostureName, 7> posture_table = {{
    {"movement", Posture::movement},
    {"head dropped", Posture::head_dropped},
    {"upright", Posture::upright},
    {"prone", Posture::prone},
    {"supine", Posture::supine},
    {"left", Posture::left},
    {"right", Posture::right},
}};

std::string_view label(Posture p);

// Gravity as the posture rules use it (9.8, not 9.81), and the default tolerance above it.
inline constexpr double gravity = 9.8;
inline constexpr double outlier_tolerance = 0.5;
// Data whose rows' mean absolute values sum to less than this are taken as m/s² already.
inline constexpr double ms2_sum_limit = 300.0;

inline double acc_magnitude(double x, double y, double z) {
    return std::sqrt((x * x + y * y) + z * z);
}

// degrees(arcsin(clip(v, -g, g) / g)): saturates at ±90; NaN stays NaN.
double tilt_angle(double v, double g);

// The label of three mean accelerations (m/s²); never movement. Comparisons with NaN are
// false, so a NaN pitch falls through to the yaw test.
Posture infer_posture(double x, double y, double z, double g);

// The positions 0 .. n-1 (n the shortest of the three lengths) whose magnitude is at most
// `limit`, ascending; a sample with a NaN component is never retained.
std::vector<std::int64_t> retained_positions(std::span<const double> x, std::span<const double> y,
                                             std::span<const double> z, double limit);

// The means (x, y, z) of the retained samples (pairwise sums over the retained values in
// order, divided by their count), or nothing when no sample is retained.
std::optional<std::array<double, 3>> retained_means(std::span<const double> x,
                                                    std::span<const double> y,
                                                    std::span<const double> z, double limit);

// One window's label: movement when no sample is retained, else infer_posture of the means.
Posture window_posture(std::span<const double> x, std::span<const double> y,
                       std::span<const double> z, double limit, double g);

// Axes by samples, any strides (rows of a transposed recording read in place).
using SampleRows =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>,
               Eigen::Unaligned, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

struct Units {
    bool raw_counts;  // else m/s²
    bool empty_row;   // a row without a non-NaN sample (its mean is NaN, as numpy's warning says)
};

// The unit test of get_posture: each row's mean absolute value (NaN samples skipped, so one
// missing sample does not turn m/s² into counts), summed over the rows; below 300 the data
// are m/s², otherwise (NaN included) raw counts. Then the three axis rows are taken, so fewer
// than three rows raise IndexError as numpy's row access does.
Units detect_units(const SampleRows& rows);

// get_posture after the unit test: the label of the last whole window of `window` samples
// (windows from sample 0 on, not overlapping), or nothing when there is none. Counts are
// converted with x = k·row 1, y = k·row 0, z = k·row 2; m/s² rows are x, y, z as they stand.
// A window of 0 samples raises ValueError (as range() with a zero step).
std::optional<Posture> last_window_posture(const SampleRows& rows, Units units, std::size_t window,
                                           double limit, double g);

}  // namespace zyvra::body
