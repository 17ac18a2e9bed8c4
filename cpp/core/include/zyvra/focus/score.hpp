// The band-power focus score's own rules over plain numbers: the rank of a low-beta share in
// an ascending table of percentile values, and the amplitude limit of the noise gate.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace zyvra::focus {

// The score given when no table value lies above the share (a NaN share included).
inline constexpr int top_percentile = 100;

// Index of the first table value strictly greater than `share`; nothing when none is. With an
// ascending table this is the number of values at or below the share.
std::optional<std::size_t> first_above(std::span<const double> table, double share);

// Whether some |x| is strictly greater than `limit` (a NaN sample never is).
bool exceeds_amplitude(std::span<const double> x, double limit);

}  // namespace zyvra::focus
