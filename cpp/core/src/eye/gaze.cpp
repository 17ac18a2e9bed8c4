#include "zyvra/eye/gaze.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zyvra/core/errors.hpp"
#include "zyvra/core/numbers.hpp"
#include "zyvra/dsp/filter_design.hpp"
#include "zyvra/dsp/filtfilt.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/peaks.hpp"

namespace zyvra::eye {

namespace {

// The window classifier's fixed rate.
constexpr double kWindowRate = 125.0;

void require_equal_lengths(std::span<const double> left, std::span<const double> right) {
    if (left.size() != right.size())
        throw ValueError("operands could not be broadcast together with shapes (" +
                         std::to_string(left.size()) + ",) (" + std::to_string(right.size()) +
                         ",) ");
}

// numpy.sign: -1, 0, 1, or NaN for NaN.
double sign(double v) {
    if (v > 0) return 1.0;
    if (v < 0) return -1.0;
    return v == 0 ? 0.0 : v;
}

Gaze direction_of_signs(double left, double right) {
    if (left > 0 && right < 0) return Gaze::leftward;
    if (left < 0 && right > 0) return Gaze::rightward;
    return Gaze::unknown;
}

// numpy.max of f(i) over i < n (n > 0): NaN when any value is NaN. Without branches on the
// data, so that the loop runs at the speed of its arithmetic.
template <typename F>
double nan_max_of(std::size_t n, F f) {
    double m = f(0);
    bool nan = m != m;
    for (std::size_t i = 1; i < n; ++i) {
        const double v = f(i);
        nan |= v != v;
        m = v > m ? v : m;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

// numpy.max(np.abs(x)).
double largest_magnitude(std::span<const double> x) {
    if (x.empty())
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
    return nan_max_of(x.size(), [x](std::size_t i) { return std::abs(x[i]); });
}

// int() of a float, as Python truncates it.
long long truncate(double v) { return static_cast<long long>(int_of(v)); }

}  // namespace

Gaze lateral_gaze_direction(std::span<const double> left, std::span<const double> right) {
    require_equal_lengths(left, right);
    if (left.empty()) throw ValueError("attempt to get argmax of an empty sequence");
    // numpy's argmax: the first NaN wins outright, else the first of the largest values.
    std::size_t peak = 0;
    double best = -(left[0] * right[0]);
    for (std::size_t i = 1; i < left.size() && !std::isnan(best); ++i) {
        const double v = -(left[i] * right[i]);
        if (v > best || std::isnan(v)) {
            best = v;
            peak = i;
        }
    }
    return direction_of_signs(sign(left[peak]), sign(right[peak]));
}

namespace {

// sign(v - level) as a class: 1, -1 and 0; NaN gets a class of its own that differs from
// everything, itself included (see crossing).
int side_of(double d) { return static_cast<int>(d > 0) - static_cast<int>(d < 0); }

bool crossing(double d0, double d1) {
    return (side_of(d0) != side_of(d1)) | (d0 != d0) | (d1 != d1);
}

}  // namespace

template <bool Sse2>
std::vector<std::size_t> zero_crossings(std::span<const double> left, double level) {
    std::vector<std::size_t> at;
    const std::size_t n = left.size();
    if (n < 2) return at;
    // Room for every pair at once: a noisy channel crosses its level often, and growing the
    // list by doubling would copy it again and again.
    at.reserve(n - 1);
    const double* x = left.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight neighbour pairs at a time without a branch per sample: the product of a pair's
    // distances from the level is positive only when both lie strictly on one side, so only
    // the other pairs (crossings, samples on the level, NaN, products too small for a double)
    // are looked at one by one.
    if constexpr (Sse2) {
        const __m128d lv = _mm_set1_pd(level), zero = _mm_setzero_pd();
        for (; i + 9 <= n; i += 8) {
            unsigned one_side = 0;
            for (unsigned g = 0; g < 4; ++g) {
                const double* p = x + i + 2 * g;
                const __m128d d0 = _mm_sub_pd(_mm_loadu_pd(p), lv);
                const __m128d d1 = _mm_sub_pd(_mm_loadu_pd(p + 1), lv);
                one_side |=
                    static_cast<unsigned>(_mm_movemask_pd(_mm_cmpgt_pd(_mm_mul_pd(d0, d1), zero)))
                    << (2 * g);
            }
            for (unsigned rest = ~one_side & 0xffu; rest; rest &= rest - 1) {
                const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(rest));
                if (crossing(x[k] - level, x[k + 1] - level)) at.push_back(k);
            }
        }
    }
#endif
    for (; i + 1 < n; ++i)
        if (crossing(x[i] - level, x[i + 1] - level)) at.push_back(i);
    return at;
}

template std::vector<std::size_t> zero_crossings<true>(std::span<const double>, double);
template std::vector<std::size_t> zero_crossings<false>(std::span<const double>, double);

std::vector<Endpoints> candidate_eye_movements(std::span<const double> left,
                                               std::span<const double> right, double fs,
                                               double window_start, const CandidateBounds& bounds,
                                               const CandidateTrace* trace) {
    require_equal_lengths(left, right);
    const double virtual_min = bounds.min_amp * bounds.min_amp;
    const double virtual_max = bounds.max_amp * bounds.max_amp;
    const std::vector<std::size_t> crossings = zero_crossings(left, bounds.soft_zc_threshold);
    if (trace && trace->crossings) trace->crossings(crossings);

    std::vector<Endpoints> kept;
    for (std::size_t k = 0; k + 1 < crossings.size(); ++k) {
        const std::size_t zc0 = crossings[k], zc1 = crossings[k + 1];
        if (trace && trace->region) trace->region(largest_magnitude(left.subspan(zc0, zc1 - zc0)));
        // The comparisons keep numpy's sense: a NaN fails none of them.
        const double duration = static_cast<double>(zc1 - zc0) / fs;
        if (duration < bounds.min_duration || duration > bounds.max_duration) continue;

        const std::size_t inner_first = zc0 + 1;
        const std::size_t inner_size = zc1 - zc0 >= 2 ? zc1 - zc0 - 2 : 0;
        const auto l = left.subspan(inner_first, inner_size);
        const auto r = right.subspan(inner_first, inner_size);
        if (inner_size == 0)
            throw ValueError(
                "zero-size array to reduction operation maximum which has no identity");
        const double swing = nan_max_of(inner_size, [l, r](std::size_t i) { return -(l[i] * r[i]); });
        if (swing < virtual_min || swing > virtual_max) continue;
        const double left_peak = largest_magnitude(l);
        if (left_peak < bounds.min_amp || left_peak > bounds.max_amp) continue;
        const double right_peak = largest_magnitude(r);
        if (right_peak < bounds.min_amp || right_peak > bounds.max_amp) continue;
        if (dsp::correlation(l, r) > -0.5) continue;
        kept.push_back({static_cast<double>(zc0) / fs + window_start,
                        static_cast<double>(zc1) / fs + window_start});
    }
    return kept;
}

GroupStep group_step(double start, double stop, double prev_stop,
                     std::optional<double> open_last_stop, const GroupRule& rule) {
    if (start - prev_stop >= rule.min_dist_from_prev || (rule.open_after_zero && prev_stop == 0))
        return GroupStep::open;
    if (open_last_stop && stop <= *open_last_stop) return GroupStep::covered;
    return GroupStep::join;
}

SampleRange deflection_range(double start, double stop, double window_start, double fs,
                             std::size_t n) {
    const long long size = static_cast<long long>(n);
    long long first = std::max(0LL, truncate((start - window_start) * fs));
    long long last = truncate((stop - window_start) * fs);
    if (last < 0) last = std::max(0LL, last + size);
    first = std::min(first, size);
    last = std::min(last, size);
    if (last < first) last = first;
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

std::optional<WindowPeak> first_opposite_peak(std::span<const double> left,
                                              std::span<const double> right) {
    // The design is fixed, so it is made once.
    static const dsp::TransferFunction band = [] {
        const std::array<double, 2> edges{0.5, 4.0};
        return dsp::butter(2, edges, dsp::BandType::bandpass, kWindowRate);
    }();
    auto differences = [](std::span<const double> x) {
        std::vector<double> d(x.empty() ? 0 : x.size() - 1);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = x[i + 1] - x[i];
        return d;
    };
    const std::vector<double> l = dsp::filtfilt(band.b, band.a, differences(left));
    const std::vector<double> r = dsp::filtfilt(band.b, band.a, differences(right));
    require_equal_lengths(l, r);
    std::vector<double> eog(l.size());
    for (std::size_t i = 0; i < eog.size(); ++i) eog[i] = -1.0 * l[i] * r[i];
    const double sd = dsp::standard_deviation(eog);
    const std::vector<std::size_t> peaks =
        dsp::find_peaks(eog, {.height = 2 * sd,
                              .distance = static_cast<double>(static_cast<int>(0.3 * kWindowRate)),
                              .prominence = 2 * sd});
    if (peaks.empty()) return std::nullopt;
    const std::size_t k = peaks.front();
    return WindowPeak{k, l[k], r[k]};
}

}  // namespace zyvra::eye
