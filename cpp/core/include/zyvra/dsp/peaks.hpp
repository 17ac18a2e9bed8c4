// Local maxima of a 1-D run as scipy.signal.find_peaks finds them with only `distance` given:
// every sample (or flat run of equal samples) higher than both neighbours, a flat run taken at
// its middle (the lower middle for an even run), then thinned so that kept peaks lie at least
// ceil(distance) samples apart, the higher peak kept first.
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

}  // namespace zyvra::dsp
