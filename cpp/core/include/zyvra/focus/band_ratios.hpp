// Relative band powers of one EEG window for the focus measures, from its unwindowed
// magnitude spectrum (dsp/band_power.hpp): the ratios of theta, high beta and gamma to alpha
// (or of alpha to high beta and gamma) over the raw window's 2-45 Hz range, and the five
// relative powers delta, theta, alpha, high beta, gamma of the 2-45 Hz zero-phase band-passed
// window over 2 Hz to fs/2. scipy's fft/simpson/butter/filtfilt semantics; IEEE divisions.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "zyvra/dsp/band_power.hpp"

namespace zyvra::focus {

// Bands theta 4-8, alpha 8-11.5, low beta 11.5-20, high beta 20-30, gamma 30-45 Hz, each
// relative to the integral over 2 <= f <= 45: [theta, high beta, gamma] / alpha, or with
// `inverse` alpha / [high beta, gamma]. No bin in a band: ValueError as scipy's simpson.
std::vector<double> alpha_band_ratios(std::span<const double> x, double fs, bool inverse,
                                      const WarningSink& warn = {});

// delta 2-4, theta 4-8, alpha 8-12, high beta 20-30 and gamma 30-45 Hz (low beta 12-20 left
// out) relative to the integral over 2 <= f <= fs/2 of the band-passed window (Butterworth
// order 1, 2-45 Hz, forward and backward). Errors of the design (fs <= 90) and of the filter
// (9 samples or fewer) propagate.
std::array<double, 5> relative_band_powers(
    std::span<const double> x, double fs,
    const WarningSink& warn = {});

}  // namespace zyvra::focus
