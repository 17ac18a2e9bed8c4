// Head movement from the accelerometer, as the sleep algorithms score it: the movement score of
// sleep_helpers.detect_movement_arr (numpy's diff, squares and mean, in numpy's summation order).
#pragma once

#include <span>

namespace zyvra::body {

// Root mean square of the sample-to-sample change of the acceleration vector: the square root
// of the mean over k of (dx² + dy²) + dz² (d = sample k + 1 minus sample k), summed in numpy's
// pairwise order. NaN for fewer than two samples. ValueError for axes of unequal length.
double movement_rms(std::span<const double> x, std::span<const double> y,
                    std::span<const double> z);

}  // namespace zyvra::body
