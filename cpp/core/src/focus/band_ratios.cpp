// Focus band ratios and relative band powers of one EEG window.
#include "zyvra/focus/band_ratios.hpp"

#include "zyvra/dsp/filter_design.hpp"
#include "zyvra/dsp/filtfilt.hpp"

namespace zyvra::focus {

// Returns two ratios with alpha on top when inverse is set, otherwise three with alpha below. The
// 11.5 to 20 Hz band, p[2], enters none of them.
std::vector<double> alpha_band_ratios(std::span<const double> x, double fs, bool inverse,
                                      const WarningSink& warn) {
    static constexpr double edges[] = {4, 8, 11.5, 20, 30, 45};
    const dsp::BandSpectrum s = dsp::keep_range(dsp::band_spectrum(x, fs), 2, 45);
    const std::vector<double> p = dsp::band_powers(s, edges, true, warn);
    const double theta = p[0], alpha = p[1], high_beta = p[3], gamma = p[4];
    if (inverse) return {dsp::divide(alpha, high_beta, warn), dsp::divide(alpha, gamma, warn)};
    return {dsp::divide(theta, alpha, warn), dsp::divide(high_beta, alpha, warn),
            dsp::divide(gamma, alpha, warn)};
}

std::array<double, 5> relative_band_powers(
    std::span<const double> x, double fs,
    const WarningSink& warn) {
    static constexpr double edges[] = {2, 4, 8, 12, 20, 30, 45};
    static constexpr double pass[] = {2, 45};
    // filtfilt runs this first-order filter forward and backward, which cancels its phase shift.
    const dsp::TransferFunction tf = dsp::butter(1, pass, dsp::BandType::bandpass, fs);
    const std::vector<double> filtered = dsp::filtfilt(tf.b, tf.a, x);
    // The range runs to fs / 2, not 45, so what the filter lets through above the last edge stays
    // in the spectrum.
    const dsp::BandSpectrum s = dsp::keep_range(dsp::band_spectrum(filtered, fs), 2, fs / 2);
    const std::vector<double> p = dsp::band_powers(s, edges, true, warn);
    // p[3], 12 to 20 Hz, is left out, so the fourth value returned is 20 to 30 Hz.
    return {p[0], p[1], p[2], p[4], p[5]};
}

}  // namespace zyvra::focus
