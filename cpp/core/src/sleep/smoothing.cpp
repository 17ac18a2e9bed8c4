/*
 * Scores epochs as sleep-stage codes, repairs series of such codes and smooths sample series.
 * score_epochs turns epoch states and stage series into codes from 0 to 3, or -1; the other code
 * functions find unknown stretches, plan how to fill them and pick out unlikely stage changes.
 * Apart from rewrite_suspicious_rem, which edits its span in place, they read their input only and
 * leave the caller to apply the result. The moving average has two paths chosen by window length,
 * and both cover the same samples around each position.
 */
#include "zyvra/sleep/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "zyvra/core/errors.hpp"
#include "zyvra/core/numbers.hpp"
#include "zyvra/dsp/moments.hpp"

namespace zyvra::sleep {

namespace {

// round(x) as the interpreter gives it for a float: the nearest integer, halves to even.
double python_round(double x) { return int_of(std::nearbyint(x)); }

// Windows up to this length are summed tap by tap in ndimage's order; longer ones (up to
// 2**62 samples, most of them copies of the end values) in time proportional to x alone.
constexpr std::size_t kExactMovingAverageWindow = 64;

// Each window is a run of copies of x[0], a stretch of x and a run of copies of x[n - 1]: the
// runs are counted, the stretch is a sliding sum kept with Neumaier's compensation, so
// the result stays within a few ulps of the largest value whatever the window.
std::vector<double> long_window_moving_average(std::span<const double> x, std::size_t w) {
    const std::size_t n = x.size();
    const std::size_t ahead = w / 2;
    // An even window reaches one sample further ahead than back, as the tap-by-tap path does: w =
    // 66 covers 32 samples before k, k itself and 33 after.
    const std::size_t back = w % 2 == 1 ? ahead : ahead - 1;
    const double first = x.front(), last = x.back();
    std::vector<double> out(n);
    double sum = 0.0, carry = 0.0;
    auto add = [&](double v) {
        const double t = sum + v;
        // The smaller operand loses its low bits in the addition, so the lost part is recovered
        // from whichever operand is larger and gathered in carry.
        carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    };
    std::size_t lo = 0, hi = 0;  // the stretch x[lo .. hi) now in the sum
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t want_lo = k > back ? k - back : 0;
        // Compared by the distance to the end, because k + ahead is formed only when it is known
        // to stay inside x.
        const std::size_t want_hi = n - 1 - k > ahead ? k + ahead + 1 : n;
        for (; hi < want_hi; ++hi) add(x[hi]);
        for (; lo < want_lo; ++lo) add(-x[lo]);
        // The three parts always add up to w samples: n = 10, w = 66 and k = 0 give 32 copies of
        // the first value, 10 samples and 24 copies of the last.
        const double before = k < back ? static_cast<double>(back - k) : 0.0;
        const double after = n - 1 - k < ahead ? static_cast<double>(ahead - (n - 1 - k)) : 0.0;
        double total = 0.0, total_carry = 0.0;
        // Sum and carry enter as separate terms and the total is compensated again, since the end
        // runs can be far larger than the sliding sum.
        for (double v : {before * first, sum, carry, after * last}) {
            const double t = total + v;
            total_carry += std::fabs(total) >= std::fabs(v) ? (total - t) + v : (v - t) + total;
            total = t;
        }
        out[k] = (total + total_carry) / static_cast<double>(w);
    }
    return out;
}

}  // namespace

// Both ends of the span are included. The backward search needs no bounds check, because the
// forward one has already stopped at a scored value.
std::optional<ScoredSpan> scored_span(std::span<const double> codes, double unknown) {
    std::size_t first = 0;
    while (first < codes.size() && codes[first] == unknown) ++first;
    if (first == codes.size()) return std::nullopt;
    std::size_t last = codes.size() - 1;
    while (codes[last] == unknown) --last;
    return ScoredSpan{first, last};
}

// A run goes on only while each value is exactly one more than the last, so 3, 4, 5, 9, 10 gives
// starts 0 and 3, and a repeated value starts a new run.
std::vector<std::size_t> contiguous_run_starts(std::span<const std::int64_t> values) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Compared as the interpreter's integers would be: last + 1 cannot wrap.
        const bool continues =
            i > 0 && values[i - 1] != INT64_MAX && values[i] == values[i - 1] + 1;
        if (!continues) starts.push_back(i);
    }
    return starts;
}

// Each fill holds a half-open range and the position of the neighbour to fill it from. The codes
// are not changed here, so one planned fill never affects the neighbours seen by the next run. A
// run at the very start takes the last element as its previous neighbour, and a run that reaches
// the end throws.
std::vector<UnknownFill> plan_unknown_fills(std::span<const double> codes, const UnknownFilling& rule,
                                            const std::function<double(std::size_t)>& average_run) {
    const std::size_t n = codes.size();
    std::vector<UnknownFill> fills;
    std::size_t a = 0;
    while (a < n) {
        if (codes[a] != unknown_stage) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b + 1 < n && codes[b + 1] == unknown_stage) ++b;
        // The neighbours are read as the array's own indexing reads them.
        const std::size_t before = a == 0 ? n - 1 : a - 1;
        if (b + 1 >= n)
            throw IndexError("index " + std::to_string(n) + " is out of bounds for axis 0 with size " +
                             std::to_string(n));
        const std::size_t after = b + 1;
        const double previous_stage = codes[before], next_stage = codes[after];
        const std::size_t length = b - a + 1;

        // A run short enough to be a single event is not split: it takes the previous side if that
        // is wake, otherwise the next.
        if (static_cast<double>(length) * rule.epoch_length <= rule.max_single_score_event) {
            fills.push_back({a, b + 1, previous_stage == rule.wake ? before : after});
        } else {
            std::size_t previous_len = 1, next_len = 1;
            // Starts at a - 2, as the neighbour at a - 1 is already counted. For a run at the
            // start the loop does not enter, so the length stays 1.
            for (std::size_t t = a; t-- > 1 && codes[t - 1] == previous_stage;) ++previous_len;
            for (std::size_t t = b + 2; t < n && codes[t] == next_stage; ++t) ++next_len;
            const double avg_previous = average_run(before);
            const double avg_next = average_run(after);
            const double total = avg_previous + avg_next;
            if (total == 0) throw ZeroDivisionError("float division by zero");
            const double proportion = avg_previous / total;
            // Splits the whole stretch, neighbours included, in the ratio of the average runs,
            // then takes off what the previous stage already has. With length 10, neighbour runs
            // of 4 and 6 and averages of 30 and 20, 0.6 * 20 - 4 = 8 epochs go to the previous
            // stage and 2 to the next.
            const double num_prev = python_round(
                proportion * static_cast<double>(length + previous_len + next_len) -
                static_cast<double>(previous_len));
            std::size_t middle = a;
            if (num_prev >= 0)
                middle = num_prev >= static_cast<double>(length) ? b + 1
                                                                 : a + static_cast<std::size_t>(num_prev);
            // middle is kept between a and b + 1, so either part may be empty and is then left
            // out: a negative num_prev gives the whole run to the next stage.
            if (middle > a) fills.push_back({a, middle, before});
            if (middle <= b) fills.push_back({middle, b + 1, after});
        }
        a = b + 1;
    }
    return fills;
}

// A run is judged when the value changes or the last element is reached. Its duration counts both
// ends, and the limit is strict: at 30 s per epoch, 2 unknown epochs are not reported for a limit
// of 60 s, but 3 are.
std::vector<std::pair<std::size_t, std::size_t>> long_unknown_runs(std::span<const double> raw,
                                                                   double unknown,
                                                                   double epoch_length,
                                                                   double max_unknown_duration) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    const std::size_t n = raw.size();
    double current = 0;
    std::size_t start = 0, end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (raw[i] != current || i == n - 1) {
            if (i == n - 1) end = i;
            if (current == unknown) {
                const double duration = static_cast<double>(end - start + 1) * epoch_length;
                if (duration > max_unknown_duration) runs.emplace_back(start, end);
            }
            start = i;
            current = raw[i];
        }
        // Moved on only after the test above, so a change before the last element still sees the
        // previous run's end.
        end = i;
    }
    return runs;
}

// Flags the positions that should become light_sleep.
std::vector<bool> forbidden_transitions(std::span<const double> codes) {
    static constexpr std::pair<double, double> forbidden[] = {{0, 2}, {2, 3}, {3, 2}};
    std::vector<bool> replaced(codes.size(), false);
    double previous = -1;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        double s = codes[i];
        // Negative and NaN codes are passed over without touching previous, so 0, -1, 2 is still
        // seen as a change from 0 to 2.
        if (!(s >= 0)) continue;
        if (s != previous && previous >= 0)
            for (const auto& [from, to] : forbidden)
                if (previous == from && s == to) {
                    // The replacement becomes previous below, so the next code is checked against
                    // light_sleep and not against the code it replaced.
                    s = light_sleep;
                    replaced[i] = true;
                    break;
                }
        previous = s;
    }
    return replaced;
}

// Turns a 3 that follows a 0 back into 0 when a 0 returns within the next k entries and none of
// those entries is negative.
std::vector<std::size_t> rewrite_suspicious_rem(std::span<double> s, std::size_t k) {
    std::vector<std::size_t> rewritten;
    const std::size_t n = s.size();
    // Also keeps n - k from wrapping below zero in the loop bound.
    if (n <= 2 * k) return rewritten;
    for (std::size_t i = k; i < n - k; ++i) {
        const double current = s[i];
        const double previous = s[i == 0 ? n - 1 : i - 1];
        bool previous_again = false, negative = false;
        for (std::size_t j = i; j <= i + k; ++j) {
            if (s[j] == previous) previous_again = true;
            if (s[j] < 0) negative = true;
        }
        if (current >= 0 && previous >= 0 && !negative && current == 3 && previous == 0 &&
            previous_again) {
            // The next position sees this 0 as its previous value, so a short stretch goes entry
            // by entry: with k = 2, 0, 0, 3, 3, 0, 0, 0 loses both 3s, while three 3s in a row
            // stay.
            s[i] = previous;
            rewritten.push_back(i);
        }
    }
    return rewritten;
}

std::vector<double> edge_padded_moving_average(std::span<const double> x, std::size_t w) {
    const std::size_t n = x.size();
    const std::size_t h = w / 2;
    std::vector<double> out(n);
    if (n == 0) return out;
    if (w > kExactMovingAverageWindow) return long_window_moving_average(x, w);
    const double weight = 1.0 / static_cast<double>(w);
    // The edge-padded series at padded index t.
    auto p = [&](std::ptrdiff_t t) {
        // The padding is never stored: an index before or after x is clamped to its first or last
        // sample, and p(k + h) is x[k].
        const std::ptrdiff_t k = std::clamp<std::ptrdiff_t>(t - static_cast<std::ptrdiff_t>(h), 0,
                                                            static_cast<std::ptrdiff_t>(n) - 1);
        return x[static_cast<std::size_t>(k)];
    };
    const auto half = static_cast<std::ptrdiff_t>(h);
    for (std::size_t k = 0; k < n; ++k) {
        const auto c = static_cast<std::ptrdiff_t>(k + h);
        double acc;
        if (w % 2 == 1) {
            // ndimage adds a symmetric kernel's taps in pairs, outermost first.
            acc = p(c) * weight;
            for (std::ptrdiff_t jj = -half; jj < 0; ++jj) acc += (p(c + jj) + p(c - jj)) * weight;
        } else {
            // An even kernel sits one sample ahead; ndimage starts from its last tap.
            const std::ptrdiff_t centre = c + 1, size2 = half - 1;
            // With w = 4 and k = 5 the taps are x[7] first, then x[4], x[5] and x[6]. The order
            // decides the rounding, so it must not be rearranged.
            acc = p(centre + size2) * weight;
            for (std::ptrdiff_t jj = -half; jj < size2; ++jj) acc += p(centre + jj) * weight;
        }
        out[k] = acc;
    }
    return out;
}

std::array<double, 4> median_stage_vector(std::span<const double> rows) {
    // Rows are stored one after another, four stages each; an incomplete last row is dropped.
    const std::size_t count = rows.size() / 4;
    std::array<double, 4> out{};
    std::vector<double> column(count);
    for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t r = 0; r < count; ++r) column[r] = rows[r * 4 + s];
        out[s] = dsp::median(column);
    }
    return out;
}

// Any code outside -1 to -4, NaN included, counts as ordinary.
EpochState epoch_state(double code) {
    if (code == -1) return EpochState::unknown;
    if (code == -2) return EpochState::not_worn;
    if (code == -3) return EpochState::disconnected;
    if (code == -4) return EpochState::always_awake;
    return EpochState::ordinary;
}

// The order wake, light, deep, rem gives the stage codes 0 to 3 that score_epochs returns. All
// four columns are checked before any is read.
std::array<double, 4> weighted_stage_vector(const StageSeries& s, std::size_t i) {
    const std::span<const double> series[] = {s.wake, s.light, s.deep, s.rem};
    for (const auto& column : series)
        if (i >= column.size())
            throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                             std::to_string(column.size()));
    const double wake = i < early_epochs ? early_wake_weight * s.wake[i] : s.wake[i];
    return {wake, s.light[i], s.deep[i], s.rem[i]};
}

// Only ordinary epochs read the stage series, so other epochs may lie beyond its end.
std::vector<std::int64_t> score_epochs(std::span<const EpochState> states, const StageSeries& s) {
    std::vector<std::int64_t> codes(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        switch (states[i]) {
            case EpochState::unknown:
            case EpochState::not_worn:
            case EpochState::disconnected: codes[i] = -1; break;
            case EpochState::always_awake: codes[i] = 0; break;
            case EpochState::ordinary: {
                const std::array<double, 4> v = weighted_stage_vector(s, i);
                std::size_t best = 0;
                // Takes the first largest value, so a tie goes to the lower stage code; the first
                // NaN wins and ends the search.
                for (std::size_t k = 0; k < 4 && !std::isnan(v[best]); ++k)
                    if (std::isnan(v[k]) || v[k] > v[best]) best = k;
                codes[i] = static_cast<std::int64_t>(best);
                break;
            }
        }
    }
    return codes;
}

}  // namespace zyvra::sleep
