// Summary statistics of float64 runs as numpy computes them by default: mean, variance and
// standard deviation with divisor n (numpy.var, numpy.std), percentiles with linear
// interpolation between order statistics (numpy.percentile), the Pearson correlation of two
// runs (the off-diagonal of numpy.corrcoef), the largest value and the NaN-skipping mean
// (numpy.max, numpy.nanmean). Sums are numpy's pairwise sums.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

namespace zyvra::dsp {

// numpy.mean(x): the pairwise sum divided by the count (NaN for no values).
double mean(std::span<const double> x);

// x - numpy.mean(x) into out (x.size() values; may be the memory of x).
void subtract_mean(std::span<const double> x, double* out);

// numpy.var(x): mean of the squared deviations from the mean (NaN for no values).
double variance(std::span<const double> x);

// numpy.std(x): the square root of variance(x).
double standard_deviation(std::span<const double> x);

// numpy.max(x): NaN when any value is NaN. No values: ValueError with numpy's message.
double maximum(std::span<const double> x);
double minimum(std::span<const double> x);

// numpy.percentile(x, q) with the default linear method, q in [0, 100]: NaN when any value
// is NaN. No values: IndexError as numpy's.
double percentile(std::span<const double> x, double q);

// numpy.percentile(x, q) for each q, in order, from one copy of x (the same values as
// percentile(x, q) one by one).
std::vector<double> percentiles(std::span<const double> x, std::initializer_list<double> qs);

// numpy.median(x): the middle order statistic, or the mean of the two middle ones; NaN when
// any value is NaN and for no values (numpy's "Mean of empty slice").
double median(std::span<const double> x);

// numpy.corrcoef(x, y)[0, 1] for runs of equal length, clipped to [-1, 1] as numpy clips
// the real part (NaN for a constant run or fewer than two values).
double correlation(std::span<const double> x, std::span<const double> y);

// numpy.nanmean(x): the mean of the values that are not NaN (NaN when none is).
double nanmean(std::span<const double> x);

}  // namespace zyvra::dsp
