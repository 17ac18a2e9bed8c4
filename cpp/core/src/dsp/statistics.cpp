/*
 * Sums doubles pairwise to limit rounding error, and builds the mean on that sum, with NaN for
 * empty input.
 */
#include <limits>
#include <zyvra/dsp/statistics.hpp>

namespace zyvra::dsp {

namespace {

constexpr std::size_t kBlock = 128;

double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        // From -0.0, so a sum of negative zeros stays -0.0 as in numpy.
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= kBlock) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // For n = 20 the eight running sums take elements up to 15, and the loop below adds 16 to
        // 19.
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Keeps the left half a multiple of 8: n = 200 splits into 96 and 104.
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(std::span<const double> x) { return pairwise(x.data(), x.size()); }

double mean(std::span<const double> x) {
    if (x.empty()) return std::numeric_limits<double>::quiet_NaN();
    return pairwise_sum(x) / static_cast<double>(x.size());
}

}  // namespace zyvra::dsp
