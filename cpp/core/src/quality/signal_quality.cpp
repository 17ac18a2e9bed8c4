/*
 * Turns a window of samples into time and frequency features and judges by fixed rules whether it
 * is noisy. band_information measures power per band and band_features flattens it; is_noisy
 * passes that with the largest magnitude to noisy_by_rules, while window_features joins it to the
 * time-domain values. Two helpers count level crossings and find the largest entry of a row.
 */
#include "zyvra/quality/signal_quality.hpp"

#include <cmath>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/band_power.hpp"
#include "zyvra/dsp/moments.hpp"

namespace zyvra::quality {

BandInformation band_information(std::span<const double> x, double fs) {
    const dsp::BandSpectrum s = dsp::band_spectrum(x, fs);
    BandInformation info;
    // numpy.allclose(total, 0): false for NaN and for either infinity.
    if (std::abs(s.total) <= zero_power_tolerance) {
        info.zero_power = true;
        // Leaving here avoids dividing by a total of about zero.
        return info;
    }
    for (std::size_t k = 0; k < bands.size(); ++k) {
        info.power[k] = dsp::keep_range(s, bands[k].low, bands[k].high).total;
        info.relative[k] = info.power[k] / s.total;
    }
    return info;
}

std::array<double, 8> band_features(const BandInformation& info) {
    std::array<double, 8> out{};
    // Powers take positions 0 to 3 and shares 4 to 7. noisy_by_rules reads them by index, so the
    // order must stay.
    for (std::size_t k = 0; k < 4; ++k) {
        out[k] = info.power[k];
        out[4 + k] = info.relative[k];
    }
    return out;
}

double largest_magnitude(std::span<const double> x) {
    if (x.empty())
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
    double best = std::abs(x[0]);
    for (double v : x) {
        const double m = std::abs(v);
        // A NaN would lose the comparison below and vanish from the result, so it is returned at
        // once.
        if (std::isnan(m)) return m;
        if (m > best) best = m;
    }
    return best;
}

bool noisy_by_rules(double m, const std::array<double, 8>& f) {
    using R = NoiseRules;
    const double delta = f[0], alpha = f[1], beta_share = f[6], high_share = f[7];
    if (m < R::min_magnitude) return true;
    if (m >= R::max_magnitude) return true;
    if (high_share >= R::max_high_share) return true;
    // The tree's tests are "at most" tests; the negations keep NaN on the noisy side.
    if (delta <= R::low_delta) return !(alpha <= R::max_alpha);
    // The sense is the reverse of the alpha test: here a value at or below the limit is the noisy
    // one.
    if (delta <= R::high_delta) return beta_share <= R::max_quiet_beta_share;
    // Reached by a delta above high_delta, and by a NaN delta, which fails both comparisons.
    return true;
}

bool is_noisy(std::span<const double> x, double fs) {
    const std::array<double, 8> features = band_features(band_information(x, fs));
    return noisy_by_rules(largest_magnitude(x), features);
}

std::size_t level_crossings(std::span<const double> x, double level) {
    // Touching the level is a state of its own: -1, 0, 1 against level 0 counts two crossings.
    auto sign = [level](double v) {
        const double d = v - level;
        if (std::isnan(d)) return d;
        return d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
    };
    std::size_t count = 0;
    // A NaN difference is not equal to 0, so steps into and out of a NaN both count. Fewer than
    // two samples give 0.
    for (std::size_t k = 1; k < x.size(); ++k)
        if (!(sign(x[k]) - sign(x[k - 1]) == 0)) ++count;
    return count;
}

std::array<double, 6> time_domain_features(std::span<const double> x) {
    const double magnitude = largest_magnitude(x);
    const double hi = dsp::maximum(x), lo = dsp::minimum(x);
    return {magnitude, hi, lo, hi - lo, dsp::mean(x), dsp::standard_deviation(x)};
}

std::array<double, 14> window_features(std::span<const double> x, double fs) {
    // An empty window throws ValueError here, before a spectrum is computed.
    const std::array<double, 6> time = time_domain_features(x);
    const std::array<double, 8> freq = band_features(band_information(x, fs));
    std::array<double, 14> out{};
    for (std::size_t k = 0; k < 6; ++k) out[k] = time[k];
    // The frequency values follow the six time values, at positions 6 to 13.
    for (std::size_t k = 0; k < 8; ++k) out[6 + k] = freq[k];
    return out;
}

// The first of equal maxima wins, so 2, 5, 5 gives 1, and the first NaN beats any number. An empty
// row gives 0, which is then not a valid index.
std::size_t arg_max(std::span<const double> row) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (std::isnan(row[k])) return k;
        if (row[k] > row[best]) best = k;
    }
    return best;
}

}  // namespace zyvra::quality
