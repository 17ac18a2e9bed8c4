/*
 * Finds blinks through the mean of the two eye channels. The spread of that mean gives a yes or no
 * for a whole segment, while its amplitude yields candidate samples, either all those at the
 * threshold or one peak per run. The last step thins out candidates by prominence, channel
 * amplitude and channel correlation. Candidates are plain sample indexes, so they must be valid in
 * left, right and v alike.
 */
#include "zyvra/eye/blink.hpp"

#include <cmath>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/peaks.hpp"

namespace zyvra::eye {

std::vector<double> blink_virtual_channel(std::span<const double> left,
                                          std::span<const double> right) {
    if (left.size() != right.size())
        throw ValueError("the left and right segments differ in length");
    // numpy sums the two rows, then divides by the count.
    std::vector<double> v(left.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (left[i] + right[i]) / 2.0;
    return v;
}

bool blink_candidate(std::span<const double> left, std::span<const double> right,
                     double threshold) {
    return dsp::standard_deviation(blink_virtual_channel(left, right)) >= threshold;
}

std::vector<std::size_t> blink_threshold_samples(std::span<const double> v, double min_amp) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] >= min_amp) out.push_back(i);
    return out;
}

std::vector<std::size_t> blink_run_peaks(std::span<const double> v, double min_amp) {
    std::vector<std::size_t> peaks;
    for (std::size_t i = 0; i < v.size();) {
        // Written as a negation so that NaN is skipped too; a NaN inside a run splits it in two.
        if (!(v[i] >= min_amp)) {
            ++i;
            continue;
        }
        // The strict comparison below keeps the first of equal maxima: with min_amp 2, the values
        // 1, 3, 5, 5, 0, 4 give peaks 2 and 5.
        std::size_t best = i;
        for (; i < v.size() && v[i] >= min_amp; ++i)
            if (v[i] > v[best]) best = i;
        peaks.push_back(best);
    }
    return peaks;
}

std::vector<std::size_t> select_blink_peaks(std::span<const double> left,
                                            std::span<const double> right,
                                            std::span<const double> v,
                                            std::span<const std::size_t> candidates,
                                            const BlinkPeakBounds& bounds, bool* zero_prominence) {
    if (zero_prominence) *zero_prominence = false;
    if (candidates.empty()) return {};
    const dsp::Prominences prom = dsp::peak_prominences(v, candidates);
    std::vector<std::size_t> peaks;
    bool correlation_known = false;
    double correlation = 0.0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        // Set before any bound is applied, so a candidate that is then rejected still raises the
        // flag.
        if (prom.prominences[k] == 0.0 && zero_prominence) *zero_prominence = true;
        if (!(prom.prominences[k] >= bounds.min_prominence)) continue;
        const std::size_t p = candidates[k];
        if (left[p] > bounds.max_amp || right[p] > bounds.max_amp) continue;
        // The correlation covers the whole segments and is the same for every candidate, so it is
        // computed at most once, and only after some candidate has passed the cheaper tests.
        if (!correlation_known) {
            correlation = dsp::correlation(left, right);
            correlation_known = true;
        }
        if (correlation < bounds.min_correlation) continue;
        peaks.push_back(p);
    }
    return peaks;
}

}  // namespace zyvra::eye
