/*
 * Reduces one window of samples to a fixed-order array: four measures taken directly from the
 * samples, then two shares of spectral power. Both shares divide sums over the same power spectrum
 * by the sum over a wider band, so the scale of the signal cancels out. Slots are told apart by
 * position alone.
 */
#include "zyvra/eye/sqc_features.hpp"

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/pairwise.hpp"

namespace zyvra::eye {

namespace {

struct Band {
    double lo, hi;
    bool holds(double f) const { return f >= lo && f <= hi; }
};

// Both ends are inclusive. Bins between 4 and 15 Hz count only in the total, so the two shares
// need not add up to 1.
constexpr Band kTotal{0.5, 35.0};
constexpr Band kEyeMovement{0.5, 4.0};
constexpr Band kMuscle{15.0, 35.0};

// numpy's sum over the selected bins, in the order numpy sums the compressed array.
double band_power(const std::vector<double>& power, const std::vector<double>& freqs, Band b) {
    std::vector<std::size_t> bins;
    for (std::size_t k = 0; k < freqs.size(); ++k)
        if (b.holds(freqs[k])) bins.push_back(k);
    return dsp::numpy_sum_of(bins.size(), [&](std::size_t i) { return power[bins[i]]; });
}

}  // namespace

std::array<double, kSqcFeatureCount> sqc_features(std::span<const double> x, double fs) {
    if (x.size() < 2) throw ValueError("a window needs at least 2 samples");
    if (!(fs > 0)) throw ValueError("the sampling rate must be positive");
    const std::size_t n = x.size();

    std::array<double, kSqcFeatureCount> out{};
    out[0] = dsp::standard_deviation(x);

    double largest = 0.0;
    for (double v : x) {
        const double a = std::fabs(v);
        // A NaN would fail the comparison below and vanish, so it is made the result explicitly.
        if (std::isnan(a)) {
            largest = a;
            break;
        }
        if (a > largest) largest = a;
    }
    out[1] = largest;

    out[2] = dsp::numpy_sum_of(n - 1, [&](std::size_t i) { return std::fabs(x[i + 1] - x[i]); }) /
             static_cast<double>(n - 1);

    std::size_t crossings = 0;
    // Only a strict change of sign counts: 1, -1 is one crossing, but 1, 0, -1 is none.
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (x[i] * x[i + 1] < 0) ++crossings;
    out[3] = static_cast<double>(crossings) / (static_cast<double>(n) / fs);

    const std::vector<dsp::Complex> spectrum = dsp::rfft(x);
    std::vector<double> power(spectrum.size());
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        const double m = std::abs(spectrum[k]);
        power[k] = m * m;
    }
    const std::vector<double> freqs = dsp::rfftfreq(n, 1.0 / fs);
    const double total = band_power(power, freqs, kTotal);
    // With no power in the total band both shares keep their initial 0 instead of becoming 0/0.
    if (total != 0.0) {
        out[4] = band_power(power, freqs, kEyeMovement) / total;
        out[5] = band_power(power, freqs, kMuscle) / total;
    }
    return out;
}

}  // namespace zyvra::eye
