#include "zyvra/dsp/entropy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/pairwise.hpp"
#include "zyvra/dsp/moments.hpp"

namespace zyvra::dsp {

namespace {

// mean(log(count / templates)), numpy's pairwise mean.
double log_share_mean(const std::vector<double>& counts) {
    const double templates = static_cast<double>(counts.size());
    std::vector<double> logs(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) logs[i] = std::log(counts[i] / templates);
    return pairwise_sum(logs.data(), logs.size()) / templates;
}

}  // namespace

double app_entropy(std::span<const double> x) {
    constexpr std::size_t order = 2;
    const std::size_t n = x.size();
    if (n < order + 1) throw ValueError("Error: order * delay should be lower than x.size");
    const double r = 0.2 * standard_deviation(x);

    // Templates of length 2 start at 0 .. n - 2, of length 3 at 0 .. n - 3. Both are found
    // among the templates whose first sample lies within r of the template's own, searched
    // in a list sorted by first sample; the exact test is then made on each candidate.
    const std::size_t short_count = n - order + 1, long_count = n - order;
    std::vector<std::size_t> by_first(short_count);
    std::iota(by_first.begin(), by_first.end(), std::size_t{0});
    std::sort(by_first.begin(), by_first.end(),
              [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    std::vector<double> firsts(short_count);
    for (std::size_t k = 0; k < short_count; ++k) firsts[k] = x[by_first[k]];

    std::vector<double> count_short(short_count, 0.0), count_long(long_count, 0.0);
    const bool any_nan = std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
    constexpr double slack = 8 * std::numeric_limits<double>::epsilon();
    for (std::size_t i = 0; i < short_count; ++i) {
        auto within = [&](std::size_t j, std::size_t k) {
            return std::abs(x[i + k] - x[j + k]) <= r;
        };
        auto count = [&](std::size_t j) {
            if (within(j, 0) && within(j, 1)) {
                count_short[i] += 1;
                if (i < long_count && j < long_count && within(j, 2)) count_long[i] += 1;
            }
        };
        if (any_nan || !std::isfinite(r)) {
            // Ordering is meaningless with NaN: compare with every template.
            for (std::size_t j = 0; j < short_count; ++j) count(j);
            continue;
        }
        const double margin = (std::abs(x[i]) + r) * slack;
        auto lo = std::lower_bound(firsts.begin(), firsts.end(), x[i] - r - margin);
        auto hi = std::upper_bound(lo, firsts.end(), x[i] + r + margin);
        for (auto it = lo; it != hi; ++it)
            count(by_first[static_cast<std::size_t>(it - firsts.begin())]);
    }
    return log_share_mean(count_short) - log_share_mean(count_long);
}

double spectral_entropy(std::span<const double> x, double sf) {
    const std::size_t n = x.size();
    if (n == 0) return -0.0;
    const double mean = pairwise_sum(x.data(), n) / static_cast<double>(n);
    std::vector<double> detrended(n);
    for (std::size_t i = 0; i < n; ++i) detrended[i] = x[i] - mean;
    const std::vector<Complex> spectrum = rfft(detrended);
    const double scale = 1.0 / (sf * static_cast<double>(n));
    std::vector<double> psd(spectrum.size());
    for (std::size_t k = 0; k < psd.size(); ++k) {
        const double re = spectrum[k].real(), im = spectrum[k].imag();
        psd[k] = (re * re + im * im) * scale;
    }
    // One-sided density: every bin but the zero-frequency one (and the Nyquist bin of an
    // even length) counts twice.
    const std::size_t last = n % 2 == 0 ? psd.size() - 1 : psd.size();
    for (std::size_t k = 1; k < last; ++k) psd[k] *= 2;
    const double total = pairwise_sum(psd.data(), psd.size());
    const double log2 = std::log(2.0);
    std::vector<double> terms(psd.size());
    for (std::size_t k = 0; k < psd.size(); ++k) {
        const double p = psd[k] / total;
        // antropy's xlogx: NaN for a negative share, 0 for a zero (or NaN) one.
        terms[k] = p < 0 ? std::numeric_limits<double>::quiet_NaN()
                         : (p > 0 ? p * std::log(p) / log2 : 0.0);
    }
    return -pairwise_sum(terms.data(), terms.size());
}

}  // namespace zyvra::dsp
