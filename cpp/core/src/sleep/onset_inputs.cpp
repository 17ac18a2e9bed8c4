/*
 * Reduces numeric series to summary values and works out which positions to pick from a stored
 * history. The heart-rate summary builds on the plain one, using it once for the values and again
 * for the means of consecutive groups. The history functions share one plan: strided_history_runs
 * fixes and checks the counts, and strided_history_positions turns them into indices.
 */
#include "zyvra/sleep/onset_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::sleep {

double successive_difference_rms(std::span<const double> x) {
    const std::size_t n = x.size() < 2 ? 0 : x.size() - 1;
    const double sum = dsp::numpy_sum_of(n, [&](std::size_t i) {
        const double d = x[i + 1] - x[i];
        return d * d;
    });
    // 0 / 0 is NaN for fewer than two values, as numpy's mean of nothing.
    return std::sqrt(sum / static_cast<double>(n));
}

SeriesSummary summarise(std::span<const double> x) {
    SeriesSummary s;
    s.max = dsp::maximum(x);
    s.min = dsp::minimum(x);
    s.range = s.max - s.min;
    s.mean = dsp::mean(x);
    s.std = dsp::standard_deviation(x);
    return s;
}

HeartRateSummary summarise_heart_rate(std::span<const double> x) {
    HeartRateSummary h;
    h.values = summarise(x);
    h.successive_rms = successive_difference_rms(x);
    std::vector<double> means;
    means.reserve(x.size() / heart_rate_group + 1);
    // The last group may be shorter than heart_rate_group; its mean is over its own length and
    // counts like the others.
    for (std::size_t i = 0; i < x.size(); i += heart_rate_group)
        means.push_back(dsp::mean(x.subspan(i, std::min(heart_rate_group, x.size() - i))));
    const SeriesSummary g = summarise(means);
    h.group_range = g.range;
    h.group_std = g.std;
    // Positive when the first group's mean lies above the last one's; a single group gives 0.
    h.group_trend = means.front() - means.back();
    return h;
}

HistoryRuns strided_history_runs(std::int64_t n, std::int64_t step, std::int64_t wanted) {
    if (step == 0) throw ValueError("range() arg 3 must not be zero");
    HistoryRuns runs;
    runs.step = step;
    if (wanted <= 0) return runs;
    // ceil(n / step) positions exist for a positive step; the newest `wanted` are kept.
    const std::int64_t available = step > 0 && n > 0 ? (n - 1) / step + 1 : 0;
    runs.taken = std::min(available, wanted);
    // Counted back from the newest item, so the last taken position is n - 1: n = 10, step 4 and
    // wanted 2 give 5 and 9.
    runs.first = n - 1 - (runs.taken - 1) * step;
    runs.fill = wanted - runs.taken;
    if (runs.fill > n)
        throw ValueError("a history of " + std::to_string(n) + " items cannot give " +
                         std::to_string(wanted) + " items at step " + std::to_string(step) +
                         ": the fill would need its newest " + std::to_string(runs.fill) +
                         " items");
    return runs;
}

std::vector<std::int64_t> strided_history_positions(std::int64_t n, std::int64_t step,
                                                    std::int64_t wanted) {
    const HistoryRuns runs = strided_history_runs(n, step, wanted);
    std::vector<std::int64_t> pos;
    pos.reserve(static_cast<std::size_t>(runs.taken + runs.fill));
    for (std::int64_t j = 0; j < runs.taken; ++j) pos.push_back(runs.first + j * runs.step);
    // The fill may repeat positions already taken: n = 10, step 3 and wanted 6 give 0, 3, 6, 9 and
    // then 8, 9.
    for (std::int64_t i = n - runs.fill; i < n; ++i) pos.push_back(i);
    return pos;
}

}  // namespace zyvra::sleep
