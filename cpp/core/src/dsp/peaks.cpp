/*
 * Finds local maxima in a sampled signal and narrows them by height, spacing and prominence.
 * find_peaks collects candidates in ascending index order, and each filter preserves that order,
 * which the spacing step depends on. Prominence is measured on the signal itself, not on the
 * surviving peaks, and peak_prominences applies the same measure to indices the caller supplies.
 */
#include "zyvra/dsp/peaks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

// A flat top counts as one peak, reported at its middle, rounded down: {0, 2, 2, 2, 1} has i = 1
// and ahead = 4, giving index 2. The first and last samples are never peaks, and a plateau running
// into the end is dropped because nothing falls after it.
std::vector<std::size_t> local_maxima(std::span<const double> x) {
    std::vector<std::size_t> peaks;
    if (x.size() < 3) return peaks;
    const std::size_t i_max = x.size() - 1;
    std::size_t i = 1;
    while (i < i_max) {
        if (x[i - 1] < x[i]) {
            std::size_t ahead = i + 1;
            while (ahead < i_max && x[ahead] == x[i]) ++ahead;
            if (x[ahead] < x[i]) {
                peaks.push_back((i + ahead - 1) / 2);
                // The sample at ahead is lower than the plateau, so it cannot begin a peak and the
                // increment below may step past it.
                i = ahead;
            }
        }
        ++i;
    }
    return peaks;
}

// Visits peaks from highest to lowest, each survivor removing neighbours closer than the
// rounded-up distance. With distance 3, peaks at 10, 12 and 15 and heights 5, 9 and 6, the peak at
// 12 removes 10 (gap 2) but not 15 (gap 3). Among equal heights the later peak goes first, as the
// stable sort is read backwards.
std::vector<std::size_t> select_by_distance(std::span<const double> x,
                                            const std::vector<std::size_t>& peaks,
                                            double distance) {
    const double spacing = std::ceil(distance);
    std::vector<std::size_t> order(peaks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return x[peaks[a]] < x[peaks[b]]; });
    std::vector<bool> keep(peaks.size(), true);
    auto close = [&](std::size_t lo, std::size_t hi) {
        return static_cast<double>(peaks[hi] - peaks[lo]) < spacing;
    };
    for (std::size_t r = order.size(); r-- > 0;) {
        const std::size_t j = order[r];
        // A removed peak must not remove others, or peaks with no surviving neighbour would
        // vanish.
        if (!keep[j]) continue;
        // Indices ascend, so the scan can stop at the first peak that is far enough away.
        for (std::size_t k = j; k-- > 0 && close(k, j);) keep[k] = false;
        for (std::size_t k = j + 1; k < peaks.size() && close(j, k); ++k) keep[k] = false;
    }
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < peaks.size(); ++i)
        if (keep[i]) kept.push_back(peaks[i]);
    return kept;
}

// One peak's prominence and bases, scanning outwards while the samples stay at or below the
// peak (a NaN stops the scan, as scipy's comparisons do).
double prominence_of(std::span<const double> x, std::size_t peak, std::size_t& left_base,
                     std::size_t& right_base) {
    const double top = x[peak];
    double left_min = top;
    left_base = peak;
    // Starting at peak + 1 with the decrement in the test visits peak down to 0 without the
    // unsigned index wrapping.
    for (std::size_t i = peak + 1; i-- > 0 && x[i] <= top;) {
        if (x[i] < left_min) {
            left_min = x[i];
            left_base = i;
        }
    }
    double right_min = top;
    right_base = peak;
    for (std::size_t i = peak; i < x.size() && x[i] <= top; ++i) {
        if (x[i] < right_min) {
            right_min = x[i];
            right_base = i;
        }
    }
    // The higher of the two minima counts: in {0, 3, 1, 5, 2} the peak at index 1 has minima 0 and
    // 1, so its prominence is 2.
    return top - std::max(left_min, right_min);
}

}  // namespace

std::vector<std::size_t> find_peaks(std::span<const double> x, std::optional<double> distance) {
    return find_peaks(x, PeakConditions{.distance = distance});
}

std::vector<std::size_t> find_peaks(std::span<const double> x, const PeakConditions& conditions) {
    const std::optional<double>& distance = conditions.distance;
    // Written as a negation so that a NaN distance is rejected too.
    if (distance && !(*distance >= 1))
        throw ValueError("`distance` must be greater or equal to 1");
    std::vector<std::size_t> peaks = local_maxima(x);
    if (conditions.height || conditions.height_max) {
        std::erase_if(peaks, [&](std::size_t p) {
            const double v = x[p];
            return (conditions.height && !(*conditions.height <= v)) ||
                   (conditions.height_max && !(v <= *conditions.height_max));
        });
    }
    // Runs after the height filter, so peaks outside the height limits cannot displace neighbours
    // that are within them.
    if (distance && peaks.size() >= 2) peaks = select_by_distance(x, peaks, *distance);
    if (conditions.prominence) {
        const double least = *conditions.prominence;
        std::size_t left = 0, right = 0;
        std::erase_if(peaks,
                      [&](std::size_t p) { return !(least <= prominence_of(x, p, left, right)); });
    }
    return peaks;
}

Prominences peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks) {
    Prominences out;
    out.prominences.resize(peaks.size());
    out.left_bases.resize(peaks.size());
    out.right_bases.resize(peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        if (peaks[k] >= x.size())
            throw ValueError("peak " + std::to_string(peaks[k]) + " is not a valid index for `x`");
        out.prominences[k] = prominence_of(x, peaks[k], out.left_bases[k], out.right_bases[k]);
    }
    return out;
}

}  // namespace zyvra::dsp
