// Lateral gaze from a left and a right forehead channel, whose eye signals swing against each
// other when the eyes turn: the stretches between zero crossings of the left channel in which
// the two swing apart within bounds (candidate eye movements), the direction of one movement
// from the signs at its strongest opposite swing, the grouping of candidates that follow each
// other closely, and the peak-based direction of a whole window. Reductions follow numpy
// (first-of-equals argmax, NaN-propagating max, corrcoef's off-diagonal); the window
// classifier runs scipy's butter, filtfilt and find_peaks as the core has them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <zyvra/core/simd.hpp>

namespace zyvra::eye {

enum class Gaze { unknown, leftward, rightward };

// The direction at the largest value of -(left * right) (the first of equal ones): leftward
// when left > 0 > right there, rightward when left < 0 < right, else unknown. Empty runs:
// ValueError "attempt to get argmax of an empty sequence"; runs of unequal length: ValueError
// with numpy's broadcasting message.
Gaze lateral_gaze_direction(std::span<const double> left, std::span<const double> right);

struct CandidateBounds {
    double min_duration = 0.25;  // s, inclusive
    double max_duration = 3.0;   // s, inclusive
    double min_amp = 50;         // sample units, inclusive
    double max_amp = 250;
    double soft_zc_threshold = 0;  // level of the left channel whose crossings split the window
};

struct Endpoints {
    double start, stop;  // s
};

// What the diagnostic edition reports while it searches: the crossing indices once, then each
// visited region's largest left magnitude over the region span, before its tests.
struct CandidateTrace {
    std::function<void(std::span<const std::size_t>)> crossings;
    std::function<void(double)> region;
};

// Indices i in [0, n - 2] where sign(left[i+1] - level) differs from sign(left[i] - level)
// (a NaN differs from everything). Sse2 picks the path (zyvra/core/simd.hpp); both find the
// same indices.
template <bool Sse2 = kUseSse2>
std::vector<std::size_t> zero_crossings(std::span<const double> left, double level);

// The regions between consecutive crossings that pass, in order, the duration, opposite-swing,
// left and right amplitude and anti-correlation (<= -0.5, NaN passing) tests, as seconds from
// the window's first sample plus window_start. A region of at most two samples reaching the
// amplitude tests: ValueError with numpy's message for the maximum of an empty array.
std::vector<Endpoints> candidate_eye_movements(std::span<const double> left,
                                               std::span<const double> right, double fs,
                                               double window_start, const CandidateBounds& bounds,
                                               const CandidateTrace* trace = nullptr);

// Where a candidate falls among the grouping state.
enum class GroupStep { open, covered, join };

struct GroupRule {
    double min_dist_from_prev = 0.75;
    bool open_after_zero = false;  // a previous stop of exactly 0 opens a group (fresh state)
};

// open: the start lies at least min_dist_from_prev after prev_stop (or the rule's zero case);
// covered: a group is open and the candidate ends no later than its last stop; join otherwise.
GroupStep group_step(double start, double stop, double prev_stop,
                     std::optional<double> open_last_stop, const GroupRule& rule);

// Samples [start, stop) of a window of n samples that a movement from `start` to `stop` s
// covers when the window begins at window_start: both truncated toward zero, the start raised
// to 0, the stop taken as a Python slice bound (negative counts from the end; clamped to n).
// A time that is not finite: ValueError/OverflowError as int() of it.
struct SampleRange {
    std::size_t start, stop;
};
SampleRange deflection_range(double start, double stop, double window_start, double fs,
                             std::size_t n);

// The peak-based classifier of one window: first differences of both channels, each through a
// zero-phase Butterworth band-pass of order 2 from 0.5 to 4 Hz at 125 Hz, their product
// negated, and the earliest peak at least 2 standard deviations high and prominent and 0.3 s
// from any higher one. No peak: nullopt. Windows of at most 16 samples: filtfilt's ValueError.
struct WindowPeak {
    std::size_t index;   // into the differences
    double left, right;  // band-passed differences there
};
std::optional<WindowPeak> first_opposite_peak(std::span<const double> left,
                                              std::span<const double> right);

}  // namespace zyvra::eye
