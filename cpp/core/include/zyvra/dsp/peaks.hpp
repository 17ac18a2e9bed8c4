// Local maxima of a 1-D run as scipy.signal.find_peaks finds them with `height`, `distance` and
// `prominence`: every sample (or flat run of equal samples) higher than both neighbours, a flat
// run taken at its middle (the lower middle for an even run), then those whose sample value
// lies outside the height bounds dropped, then the rest thinned so that kept peaks lie at least
// ceil(distance) samples apart, the higher peak kept first, then those less prominent than
// asked dropped (scipy's order of conditions). Prominences as scipy.signal.peak_prominences
// without `wlen`: the bases may lie anywhere in the run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zyvra::dsp {

// scipy.signal.find_peaks(x, distance=distance)[0], ascending sample indices. A distance
// below 1: ValueError "`distance` must be greater or equal to 1" as scipy. Peaks of equal
// height compete in index order (scipy leaves their order to numpy's unstable sort).
std::vector<std::size_t> find_peaks(std::span<const double> x,
                                    std::optional<double> distance = std::nullopt);

// The conditions of scipy.signal.find_peaks, each left out when unset. `height` is compared
// with the sample values themselves: a peak stays when height <= x[peak] (and x[peak] <=
// height_max when that is set); a NaN bound keeps no peak, as numpy's comparisons. A peak
// stays by `prominence` when prominence <= its prominence (peak_prominences below).
struct PeakConditions {
    std::optional<double> height = std::nullopt;
    std::optional<double> height_max = std::nullopt;
    std::optional<double> distance = std::nullopt;
    std::optional<double> prominence = std::nullopt;
};

// scipy.signal.find_peaks(x, height=..., distance=..., prominence=...)[0] (height as a scalar,
// or as the pair (height, height_max); prominence as a scalar); the distance check and its
// error as above.
std::vector<std::size_t> find_peaks(std::span<const double> x, const PeakConditions& conditions);

struct Prominences {
    std::vector<double> prominences;
    std::vector<std::size_t> left_bases;
    std::vector<std::size_t> right_bases;
};

// scipy.signal.peak_prominences(x, peaks) without `wlen`: for each index, its height above the
// higher of the lowest samples reached on each side before a higher one (a NaN ends the scan),
// with where those lowest samples lie. An index outside x: ValueError "peak {i} is not a valid
// index for `x`" as scipy. scipy's warning for a prominence of 0 is the caller's to give.
Prominences peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks);

}  // namespace zyvra::dsp
