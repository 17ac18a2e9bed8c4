// Sums and means in numpy's order of operations (pairwise summation in blocks of up to 128
// values, eight running sums per block), so results compared with a threshold fall on the
// same side as numpy's own np.sum / np.mean of the same values.
#pragma once

#include <cstddef>
#include <span>

namespace zyvra::dsp {

// numpy.add.reduce over a contiguous float64 run.
double pairwise_sum(std::span<const double> x);

// numpy.mean: the pairwise sum divided by the count (NaN for no values).
double mean(std::span<const double> x);

}  // namespace zyvra::dsp
