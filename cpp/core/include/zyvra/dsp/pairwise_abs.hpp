// numpy's pairwise summation of |v| with NaN read as 0 (np.nansum(np.abs(v)) over one run),
// the sum pairwise.hpp describes, with its 128-term leaves in SSE2 lanes where there are
// (zyvra/core/simd.hpp: the scalar leaf gives the same sum).
#pragma once

#include <cmath>
#include <cstddef>
#include <zyvra/core/simd.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zyvra::dsp {

namespace detail {

// One leaf of the pairwise sum of |v| with NaN read as 0 (n at most 128 contiguous values),
// counting the NaN met. The eight accumulators are four pairs of SSE2 lanes: each lane takes
// the very additions of numpy's accumulator, so the sum rounds the same.
template <bool Sse2>
inline double abs_sum_leaf(const double* a, std::size_t n, std::size_t& missing) {
    auto term = [&missing](double v) {
        const bool nan = std::isnan(v);
        missing += nan;
        return nan ? 0.0 : std::abs(v);
    };
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += term(a[i]);
        return res;
    }
    double r[8];
    std::size_t i = n - (n % 8);
#if defined(__SSE2__)
    if constexpr (Sse2) {
        const __m128d sign = _mm_set1_pd(-0.0);
        __m128d acc[4];
        int kept = 0;
        auto load = [&](std::size_t at) {
            const __m128d v = _mm_loadu_pd(a + at);
            const __m128d ordered = _mm_cmpord_pd(v, v);
            kept += __builtin_popcount(static_cast<unsigned>(_mm_movemask_pd(ordered)));
            return _mm_and_pd(_mm_andnot_pd(sign, v), ordered);
        };
        for (int j = 0; j < 4; ++j) acc[j] = load(2 * static_cast<std::size_t>(j));
        for (std::size_t k = 8; k < i; k += 8)
            for (int j = 0; j < 4; ++j)
                acc[j] = _mm_add_pd(acc[j], load(k + 2 * static_cast<std::size_t>(j)));
        for (int j = 0; j < 4; ++j) _mm_storeu_pd(r + 2 * j, acc[j]);
        missing += i - static_cast<std::size_t>(kept);
    } else
#endif
    {
        for (std::size_t j = 0; j < 8; ++j) r[j] = term(a[j]);
        for (std::size_t k = 8; k < i; k += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += term(a[k + j]);
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += term(a[i]);
    return res;
}

template <bool Sse2>
inline double abs_sum_skipping_nan(const double* a, std::ptrdiff_t stride, std::size_t n,
                                   std::size_t& missing) {
    if (n <= 128) {
        if (stride == 1) return abs_sum_leaf<Sse2>(a, n, missing);
        // A strided leaf is gathered first: the sum is the same, the loads are not.
        double run[128];
        for (std::size_t i = 0; i < n; ++i) run[i] = a[static_cast<std::ptrdiff_t>(i) * stride];
        return abs_sum_leaf<Sse2>(run, n, missing);
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return abs_sum_skipping_nan<Sse2>(a, stride, n2, missing) +
           abs_sum_skipping_nan<Sse2>(a + static_cast<std::ptrdiff_t>(n2) * stride, stride, n - n2,
                                      missing);
}

}  // namespace detail

// np.sum of |v| over n values `stride` apart, NaN read as 0 (np.nansum(np.abs(v))), with the
// count of NaN met: the sum of the transformed terms in numpy's order, without building them.
template <bool Sse2 = kUseSse2>
inline double numpy_abs_sum_skipping_nan(const double* a, std::ptrdiff_t stride, std::size_t n,
                                         std::size_t& missing) {
    return 0.0 + detail::abs_sum_skipping_nan<Sse2>(a, stride, n, missing);
}

}  // namespace zyvra::dsp
