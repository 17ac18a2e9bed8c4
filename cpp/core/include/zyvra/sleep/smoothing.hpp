// The rules that turn a night's per-epoch four-stage codes (Wake 0, Light 1, Deep 2, REM 3,
// unknown -1; one per 30-s epoch) into a hypnogram, besides the hidden-Markov pass
// (viterbi.hpp): filling unknown runs from their neighbours, setting long unknown runs back to
// unknown, forbidding direct Wake->Deep, Deep->REM and REM->Deep changes, turning short REM
// intrusions into Wake, the edge-padded moving average of a probability series
// (numpy.pad(mode="edge") then scipy.ndimage.convolve1d(mode="constant")), the per-epoch
// median of stage probability vectors (numpy.median along the rows) and the scoring of
// smoothed vectors (numpy.argmax, Wake weighted in the first epochs). Codes are read as
// doubles and compared by value, so integer and floating codes behave alike; the arithmetic
// follows the interpreter's (round half to even, float division errors).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zyvra::sleep {

inline constexpr double unknown_stage = -1;
inline constexpr double light_sleep = 1;

// ---- unknown epochs ----------------------------------------------------------------------

// Where the maximal runs of consecutive values (each one more than the one before) start, in
// input order; the last run ends with the input.
std::vector<std::size_t> contiguous_run_starts(std::span<const std::int64_t> values);

// The epochs from the first to the last scored one (a code other than `unknown`), both
// included; none when no epoch is scored. A NaN code counts as scored (it equals no code).
struct ScoredSpan {
    std::size_t first;
    std::size_t last;
};
std::optional<ScoredSpan> scored_span(std::span<const double> codes, double unknown);

// Copy `source`'s code over epochs first .. end-1.
struct UnknownFill {
    std::size_t first;
    std::size_t end;
    std::size_t source;
};

struct UnknownFilling {
    double epoch_length = 30;            // seconds per epoch
    double max_single_score_event = 300;  // seconds: runs up to this long take one stage
    double wake = 0;                     // a short run after this stage takes it
};

// The fills of the unknown runs (-1) of `codes`, which must start and end with a scored epoch
// when any is scored. A run of at most max_single_score_event seconds takes the stage before it
// when that is Wake, else the stage after it; a longer run gives its first
// round(p (run + before + after) - before) epochs to the stage before it and the rest to the
// stage after it, where before/after are the lengths of the neighbouring runs in `codes` and
// p = avg(before stage) / (avg(before stage) + avg(after stage)). `average_run` is asked for the
// mean run length of the code at an index (the stage just before or after a long run), in that
// order, run by run; its exceptions pass through. ZeroDivisionError, ValueError or
// OverflowError as the interpreter's float division and round() raise them.
std::vector<UnknownFill> plan_unknown_fills(std::span<const double> codes, const UnknownFilling& rule,
                                            const std::function<double(std::size_t)>& average_run);

// The runs of `unknown` in `raw` that last longer than max_unknown_duration seconds, as
// inclusive index pairs, measured as the post-processing walk does: a run is closed when the
// code changes or at the last index, which then belongs to the run being closed.
std::vector<std::pair<std::size_t, std::size_t>> long_unknown_runs(std::span<const double> raw,
                                                                   double unknown,
                                                                   double epoch_length,
                                                                   double max_unknown_duration);

// ---- transition rules ----------------------------------------------------------------------

// The epochs whose code the transition pass turns into Light Sleep: the first epoch of a
// direct Wake->Deep, Deep->REM or REM->Deep change, comparing each scored epoch (code >= 0)
// with the last scored one before it, replacements included; negative codes pass through.
std::vector<bool> forbidden_transitions(std::span<const double> codes);

// Rewrites `codes` in place as the suspicious-transition pass does with window k (k >= 0): a
// REM epoch at position i (k <= i < n - k) right after Wake becomes Wake when Wake comes back
// among positions i .. i + k and none of them is negative, front to back, each step seeing the
// rewrites before it. Returns the positions rewritten, in order.
std::vector<std::size_t> rewrite_suspicious_rem(std::span<double> codes, std::size_t k);

// ---- probability series ----------------------------------------------------------------------

// numpy.pad(x, (w // 2, w // 2), mode="edge") filtered by scipy.ndimage.convolve1d with w
// weights of 1/w (mode "constant"), cut back to x's length; ndimage's order of summation up
// to 64 taps, and beyond that within a few ulps of the largest value in time proportional to
// x's length, however long the window. w >= 1.
std::vector<double> edge_padded_moving_average(std::span<const double> x, std::size_t w);

// numpy.median(rows.reshape(-1, 4), axis=0) of `count` rows of four (row-major).
std::array<double, 4> median_stage_vector(std::span<const double> rows);

// ---- scoring ---------------------------------------------------------------------------------

// What an epoch's code in the night's stage list says about its recording.
enum class EpochState : std::uint8_t { unknown, not_worn, disconnected, always_awake, ordinary };
EpochState epoch_state(double code);

inline constexpr double early_wake_weight = 1.3;
inline constexpr std::size_t early_epochs = 4;

// The smoothed Wake, Light, Deep and REM series of a night.
struct StageSeries {
    std::span<const double> wake, light, deep, rem;
};

// The vector epoch i is scored from: Wake weighted by early_wake_weight in the first
// early_epochs epochs. IndexError past the end of a series.
std::array<double, 4> weighted_stage_vector(const StageSeries& s, std::size_t i);

// One code per epoch: -1 for unknown, not worn and disconnected epochs, 0 for always awake, and
// numpy.argmax of the weighted vector (first NaN, else first largest) for ordinary epochs.
std::vector<std::int64_t> score_epochs(std::span<const EpochState> states, const StageSeries& s);

}  // namespace zyvra::sleep
