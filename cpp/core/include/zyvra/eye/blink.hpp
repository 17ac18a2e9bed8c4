// Blinks on the two ear-side EOG channels. A blink moves both sides the same way, so both
// tests work on the virtual channel (left + right) / 2, where same-signed deflections add up
// and opposite ones cancel: a stretch is a candidate when the virtual channel's spread reaches
// a threshold, and a segment's blink peaks are the highest samples of the runs at or above an
// amplitude, kept when prominent enough, within bounds on each side and with the two sides
// correlated. Spread, prominence and correlation are numpy.std, scipy.signal.peak_prominences
// (no window) and the off-diagonal of numpy.corrcoef.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zyvra::eye {

// Whether numpy.std of the virtual channel is at least `threshold` (false for empty runs,
// whose spread is NaN). Runs of unequal length: ValueError.
bool blink_candidate(std::span<const double> left, std::span<const double> right,
                     double threshold);

struct BlinkPeakBounds {
    double min_amp = 100;         // virtual-channel level of a run's samples, inclusive
    double max_amp = 400;         // signed level of either side at the peak, inclusive
    double min_prominence = 125;  // inclusive
    double min_correlation = 0.6;  // of the two whole segments, inclusive; NaN passes
};

// (left[i] + right[i]) / 2 for each i, as numpy.mean(numpy.vstack([left, right]), axis=0).
// Runs of unequal length: ValueError.
std::vector<double> blink_virtual_channel(std::span<const double> left,
                                          std::span<const double> right);

// The indices i, ascending, with v[i] >= min_amp.
std::vector<std::size_t> blink_threshold_samples(std::span<const double> v, double min_amp);

// The first highest sample of each run of consecutive threshold samples.
std::vector<std::size_t> blink_run_peaks(std::span<const double> v, double min_amp);

// Of the candidates (indices into v, the virtual channel of left and right), in order, those
// whose prominence in v is at least min_prominence, whose sides are both at most max_amp
// (signed), all of them only when the sides correlate at least min_correlation (a NaN
// correlation passes; computed once, for the first candidate that gets that far). `zero_prominence` is set
// when a candidate had prominence 0 (scipy warns then).
std::vector<std::size_t> select_blink_peaks(std::span<const double> left,
                                            std::span<const double> right,
                                            std::span<const double> v,
                                            std::span<const std::size_t> candidates,
                                            const BlinkPeakBounds& bounds, bool* zero_prominence);

}  // namespace zyvra::eye
