// The body and vital-sign inputs of the sleep onset models: summaries of a short history of
// heart rate, SpO2, movement or breathing rate (numpy's max, min, mean and population std,
// the root mean square of successive differences, the means of consecutive six-value groups),
// and the positions of a strided history (every step-th item counting back from the newest,
// oldest first, a short result filled at its end with the newest raw items).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zyvra::sleep {

// numpy.sqrt(numpy.mean(numpy.diff(x) ** 2)): NaN for fewer than two values.
double successive_difference_rms(std::span<const double> x);

// Summary of one history. max and min are numpy's (NaN when any value is NaN); an empty
// history raises ValueError with numpy's message for the maximum.
struct SeriesSummary {
    double max = 0, min = 0, range = 0, mean = 0, std = 0;
};
SeriesSummary summarise(std::span<const double> x);

// The heart-rate values of a history: its summary, the rms of successive differences of the
// values themselves, and the means of the groups x[0:6], x[6:12], ... (the last one shorter
// when the length is not a multiple of 6) with their range, std and first-minus-last trend.
inline constexpr std::size_t heart_rate_group = 6;
struct HeartRateSummary {
    SeriesSummary values;
    double successive_rms = 0;
    double group_range = 0, group_std = 0, group_trend = 0;
};
HeartRateSummary summarise_heart_rate(std::span<const double> x);

// Positions, oldest first, of `wanted` items of a history of n items: n - 1, n - 1 - step,
// ... while not below 0, the first `wanted` of them, reversed; when fewer than `wanted`
// exist, followed by the newest k = wanted - taken positions n - k ... n - 1 in order. A
// negative step takes no strided item; `wanted` of 0 or less gives no positions. A step of 0
// raises ValueError "range() arg 3 must not be zero". A fill longer than the history
// (k > n, which includes an empty history with wanted > 0) raises ValueError naming both:
// its positions would fall before the oldest item.
std::vector<std::int64_t> strided_history_positions(std::int64_t n, std::int64_t step,
                                                    std::int64_t wanted);

// The same positions as two runs: `taken` positions from `first` on, `step` apart, then the
// newest `fill` positions (n - fill ... n - 1). Same errors.
struct HistoryRuns {
    std::int64_t first = 0, step = 1, taken = 0;
    std::int64_t fill = 0;
};
HistoryRuns strided_history_runs(std::int64_t n, std::int64_t step, std::int64_t wanted);

}  // namespace zyvra::sleep
