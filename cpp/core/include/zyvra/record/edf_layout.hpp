// Layout of a session's EDF export: every signal spans one common whole number of seconds
// (the longest signal's duration rounded up), recorded samples first and zeros after, and
// gets a physical range equal to its smallest and largest value as written.
// Ranges follow numpy's min/max: a NaN anywhere makes both NaN.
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

}  // namespace zyvra::record
