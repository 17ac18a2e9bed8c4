// The band-power focus score's own rules over plain numbers: the rank of a low-beta share in
// an ascending table of percentile values, the amplitude limit of the noise gate, and the
// shaping of the combined score by the sequence model's prediction.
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

// The shaping's numbers, also for a caller that lets numpy compute with them (operands of
// other types than float64): while the model does not run yet the score keeps
// `score_without_prediction` of itself; then a prediction p above `high_prediction` takes the
// high blend (score * 0.6 + p * 100 * 0.4), any other the low one (score * 0.7 + p * 100 * 0.3).
struct Blend {
    double score;
    double prediction;
};
inline constexpr double score_without_prediction = 0.7;
inline constexpr double high_prediction = 0.8;
inline constexpr int prediction_scale = 100;  // an int, as p * 100 multiplies it
inline constexpr Blend high_blend{0.6, 0.4};
inline constexpr Blend low_blend{0.7, 0.3};

// The combined score while the model does not run yet: score * 0.7.
double shape_without_prediction(double score);

// The combined score shaped by the model's prediction p, one value of an array of T (float or
// double): score * 0.6 + p * 100 * 0.4 when p > 0.8, else score * 0.7 + p * 100 * 0.3. As
// numpy computes it with the array: p compared with 0.8 and its part computed in T; the
// score's part in float64, then either rounded to T and added in T (`score_in_t`: the score
// is a Python number, which numpy converts to the array's type) or added to the widened
// prediction's part in float64 (a numpy number).
template <typename T>
double shape_with_prediction(double score, bool score_in_t, T p);

}  // namespace zyvra::focus
