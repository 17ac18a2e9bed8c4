// numpy's pairwise summation (the order of np.sum over one run of float64 values: blocks of
// up to 128 terms summed in eight interleaved accumulators, larger runs halved at multiples
// of eight), over terms computed on the fly, so a sum of transformed values (absolute
// values, NaN read as 0) rounds as numpy's sum of the transformed array without building it.
#pragma once

#include <cstddef>

namespace zyvra::dsp {

// The pairwise sum of term(0) ... term(n - 1).
template <typename Term>
double pairwise_sum_of(std::size_t first, std::size_t n, const Term& term) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += term(first + i);
        return res;
    }
    if (n <= 128) {
        // Eight named accumulators rather than an array: they stay in registers (an array
        // is kept in memory, each addition waiting on the store of the one before).
        double r0 = term(first), r1 = term(first + 1), r2 = term(first + 2),
               r3 = term(first + 3), r4 = term(first + 4), r5 = term(first + 5),
               r6 = term(first + 6), r7 = term(first + 7);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            const std::size_t k = first + i;
            r0 += term(k);
            r1 += term(k + 1);
            r2 += term(k + 2);
            r3 += term(k + 3);
            r4 += term(k + 4);
            r5 += term(k + 5);
            r6 += term(k + 6);
            r7 += term(k + 7);
        }
        double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
        for (; i < n; ++i) res += term(first + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum_of(first, n2, term) + pairwise_sum_of(first + n2, n - n2, term);
}

template <typename Term>
double pairwise_sum_of(std::size_t n, const Term& term) {
    return pairwise_sum_of(std::size_t{0}, n, term);
}

// The pairwise sum of a contiguous run of n values (np.sum of a 1-D float64 array, apart
// from the starting value: see numpy_sum_of).
inline double pairwise_sum(const double* a, std::size_t n) {
    return pairwise_sum_of(n, [a](std::size_t i) { return a[i]; });
}

// np.sum of the terms as one 1-D float64 run: the pairwise sum added to the reduction's
// starting value +0.0, so a run of -0.0 sums to +0.0 as numpy's does.
template <typename Term>
double numpy_sum_of(std::size_t n, const Term& term) {
    return 0.0 + pairwise_sum_of(std::size_t{0}, n, term);
}

}  // namespace zyvra::dsp
