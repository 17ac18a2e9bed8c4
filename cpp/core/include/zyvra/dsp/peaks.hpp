// Local maxima of a 1-D run as scipy.signal.find_peaks finds them with `height` and `distance`:
// every sample (or flat run of equal samples) higher than both neighbours, a flat run taken at
// its middle (the lower middle for an even run), then those whose sample value lies outside
// the height bounds dropped, then the rest thinned so that kept peaks lie at least
// ceil(distance) samples apart, the higher peak kept first (scipy's order of conditions).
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
// height_max when that is set); a NaN bound keeps no peak, as numpy's comparisons.
struct PeakConditions {
    std::optional<double> height;
    std::optional<double> height_max;
    std::optional<double> distance;
};

// scipy.signal.find_peaks(x, height=..., distance=...)[0] (height as a scalar, or as the
// pair (height, height_max)); the distance check and its error as above.
std::vector<std::size_t> find_peaks(std::span<const double> x, const PeakConditions& conditions);

}  // namespace zyvra::dsp
