// Layout of a session's EDF export: every signal spans one common whole number of seconds
// (the longest signal's duration rounded up), recorded samples first and zeros after, and
// gets a physical range equal to its smallest and largest value as written.
// Ranges follow numpy's min/max: a NaN anywhere makes both NaN.
//
// An EDF header keeps each physical limit as 8 characters of decimal text. A limit that
// needs more (pyedflib would truncate it, cutting off the extreme samples) is rounded
// outward to one the header holds exactly, and the samples are turned into digital codes
// here against those very limits, so a reader's scaling is the writer's.
#pragma once

#include <cstdint>
#include <span>

namespace zyvra::record {

struct ValueRange {
    double min;
    double max;
};

// ceil(max(durations)) as an integer, durations in seconds; OverflowError when it is not
// finite or does not fit, ValueError when there is no duration.
std::int64_t common_duration(std::span<const double> durations);

// Copies `samples` to the start of `out` and zeros the rest; returns the range of `out`.
// ValueError when `out` is empty (numpy's message for a reduction of an empty array) or
// shorter than `samples`.
ValueRange pad_channel(std::span<const double> samples, std::span<double> out);

// Range of `values` (numpy min/max semantics); ValueError when empty.
ValueRange value_range(std::span<const double> values);

// The physical limit an EDF header holds exactly for `value`: a number of at most 8
// characters of decimal text (also as Python prints it, which pyedflib checks) whose
// binary value is not short of that decimal in magnitude, so the header's digits are the
// decimal's whatever way the writer prints them. `value` itself when it is such a number,
// else the nearest one below it (`upward` false, for a minimum) or above it (`upward`
// true, for a maximum). ValueError when there is none (not finite, or too large).
double header_limit(double value, bool upward);

// Both limits of `range` through header_limit, outward.
ValueRange header_limits(ValueRange range);

// Digital code of each value on the line that maps `limits` onto digital_min..digital_max:
// the nearest code, values outside the limits clamped to the end codes. ValueError for a
// NaN value, for limits that are not finite or not increasing, and when `out` is not as
// long as `values`.
void to_digital(std::span<const double> values, ValueRange limits, std::int32_t digital_min,
                std::int32_t digital_max, std::span<std::int32_t> out);

}  // namespace zyvra::record
