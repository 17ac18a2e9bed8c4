// The score shaping of the model-based focus calculator, one two-second window at a time: the
// logistic ratio scores against calibrated references, the percentile rank of the low-beta
// share, the smoothing of the sequence model's prediction, the blend of the calibrated score
// with that prediction (movement, clamps, warm-up), and the clamp and boost of the eased
// score. Arithmetic is that of numpy float64 scalars: IEEE results, never an exception; the
// numpy warnings the arithmetic would raise are reported to the caller in order
// (zyvra/core/warnings.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <zyvra/core/warnings.hpp>

namespace zyvra::focus {

// 1 / (1 + exp(-4 x)): 0.5 at 0, slope 1 there; exactly 0 once the exponential overflows.
double logistic(double x, const WarningSink& warn);

// logistic((value - reference) / reference) * percent.
double ratio_score(double value, double reference, double percent, const WarningSink& warn);

// numpy.nanmean of a calibration list, with its warning when every value is NaN.
double reference_mean(std::span<const double> values, const WarningSink& warn);

// 0.5 base + 0.5 (mean of the three ratio scores against their references, each out of
// `percent`).
double calibrated_score(double base, const std::array<double, 3>& ratios,
                        const std::array<double, 3>& references, double percent,
                        const WarningSink& warn);

// The first index i (0 to 100) whose table entry is strictly greater than `value`; 100 when
// none is (a NaN value included). A table shorter than the index reached raises IndexError
// "list index out of range".
int percentile_rank(std::span<const double> table, double value);

// The model's prediction averaged half and half with the previous call's smoothed one; -1
// stands for no previous call.
double smooth_prediction(double prediction, double previous);

// A score and whether it is one of the integers (0, 100, 40) that a clamp or the warm-up
// put in place of the computed value.
struct Score {
    double value;
    bool integral;
};

// The calibrated score blended with the smoothed prediction p (weight 0.80 when p >= 0.80,
// else 0.70), lowered by a tenth for movement, clamped to [0, 100] and held at 40 while
// `calls` is at most 6.
Score blend_with_model(double calibrated, double p, bool moving, long long calls);

// The eased score clamped to [0, 100], then, above 55, raised toward the model outputs
// r1, r2, r3 (probabilities).
Score boost(Score eased, double r1, double r2, double r3);

}  // namespace zyvra::focus
