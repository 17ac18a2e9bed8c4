// EEG epoch features of the sleep stage model's input.
#include "zyvra/sleep/eeg_features.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/filter_design.hpp"
#include "zyvra/dsp/filtfilt.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/pairwise.hpp"
#include "zyvra/sleep/spectra.hpp"

namespace zyvra::sleep {

// Six edges make five bands, and each pair i < j gives one ratio p[i] / p[j], so the ten slots are
// filled exactly, in the order 0/1, 0/2, up to 3/4. The signal is first filtered to the same 2 to
// 20 span that the bands cover; filtfilt runs forwards and backwards, so it adds no phase shift.
std::array<double, 10> band_power_ratios(std::span<const double> x, double fs, const Warn& warn) {
    static constexpr double edges[] = {2, 4, 8, 12, 16, 20};
    static constexpr double pass[] = {2, 20};
    const dsp::TransferFunction tf = dsp::butter(1, pass, dsp::BandType::bandpass, fs);
    const std::vector<double> filtered = dsp::filtfilt(tf.b, tf.a, x);
    const std::vector<double> p =
        dsp::band_powers(dsp::band_spectrum(filtered, fs), edges, true, warn);
    std::array<double, 10> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = i + 1; j < p.size(); ++j) out[k++] = dsp::divide(p[i], p[j], warn);
    return out;
}

double z_ratio(std::span<const double> x, double fs, const Warn& warn) {
    return z_ratio(dsp::band_spectrum(x, fs), warn);
}

// Compares the shares of the power below and above 8: powers of 3 and 1 with a total of 4 give
// shares 0.75 and 0.25, hence (0.75 - 0.25) / 1 = 0.5. Positive means the slow part is larger.
double z_ratio(const dsp::BandSpectrum& s, const Warn& warn) {
    static constexpr double whole[] = {0.5, 20};
    static constexpr double parts[] = {0.5, 8, 20};
    const double total = dsp::band_powers(s, whole, false).at(0);
    const std::vector<double> raw = dsp::band_powers(s, parts, false);
    const double slow = dsp::divide(raw[0], total, warn);
    const double fast = dsp::divide(raw[1], total, warn);
    const double num = slow - fast, den = slow + fast;
    return dsp::divide(num, den, warn);
}

// Treats each magnitude as a share of their sum: four equal samples give p = 0.25 each and a
// result of ln 4, about 1.386. An epoch of zeros divides 0 by 0 and gives NaN.
double abs_entropy(std::span<const double> x) {
    const double sum = dsp::numpy_sum_of(x.size(), [&](std::size_t i) { return std::abs(x[i]); });
    return dsp::numpy_sum_of(x.size(), [&](std::size_t i) {
        const double p = std::abs(x[i]) / sum;
        // scipy.special.entr: -p ln p, 0 at 0, NaN stays NaN.
        if (p == 0) return 0.0;
        return -(p * std::log(p));
    });
}

std::array<double, 6> sample_statistics(std::span<const double> x) {
    const double lo = dsp::minimum(x), hi = dsp::maximum(x);
    const std::size_t n = x.size();
    const double mean_abs =
        dsp::numpy_sum_of(n, [&](std::size_t i) { return std::abs(x[i]); }) /
        static_cast<double>(n);
    return {dsp::median(x), dsp::mean(x), dsp::standard_deviation(x), lo, hi, mean_abs};
}

// The order of the values is positional: band powers, ten ratios, six statistics, z ratio,
// entropy. An epoch of exactly one window has four band powers and so 22 values.
std::vector<double> eeg_epoch_features(std::span<const double> x, double fs, const Warn& warn) {
    static constexpr double bands[] = {2, 4, 8, 13, 20};
    const std::int64_t window = window_samples(fs, 30);
    // An epoch of exactly one window (the staging's case) transforms once for its band
    // powers and its z ratio.
    std::optional<dsp::BandSpectrum> whole;
    std::vector<double> out;
    if (window > 0 && static_cast<std::size_t>(window) == x.size()) {
        whole = dsp::band_spectrum(x, fs);
        out = dsp::band_powers(*whole, bands, true, warn);
    } else {
        const Table bp = band_power_windows(x, fs, window, window, bands, true, warn);
        out.assign(bp.values.begin(), bp.values.end());
    }
    // Only the ratios see the filtered signal; the other features are taken from x itself.
    const std::array<double, 10> ratios = band_power_ratios(x, fs, warn);
    out.insert(out.end(), ratios.begin(), ratios.end());
    const std::array<double, 6> stats = sample_statistics(x);
    out.insert(out.end(), stats.begin(), stats.end());
    // Reuses the spectrum when the one-window path made it; otherwise the z ratio transforms the
    // whole epoch, not single windows.
    out.push_back(whole ? z_ratio(*whole, warn) : z_ratio(x, fs, warn));
    out.push_back(abs_entropy(x));
    return out;
}

}  // namespace zyvra::sleep
