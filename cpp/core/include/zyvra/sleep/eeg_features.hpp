// The EEG values of the sleep stage model's per-epoch input: relative band powers of each
// whole 30-second window (2-4, 4-8, 8-13, 13-20 Hz), the ten ratios between the band
// integrals 2-4, 4-8, 8-12, 12-16, 16-20 Hz of the 2-20 Hz zero-phase band-passed epoch, the
// sample statistics (median, mean, population std, min, max, mean |x|), the z ratio of slow
// (0.5-8 Hz) against fast (8-20 Hz) power and the Shannon entropy of |x|. Each mirrors its
// numpy/scipy counterpart (scipy.signal.butter/filtfilt, scipy.fft, scipy.integrate.simpson,
// np.median/mean/std/min/max, scipy.stats.entropy); divisions by zero give inf or NaN.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <vector>

#include "zyvra/dsp/band_power.hpp"

namespace zyvra::sleep {

using Warn = WarningSink;

// delta/theta, delta/alpha, delta/sigma, delta/beta, theta/alpha, theta/sigma, theta/beta,
// alpha/sigma, alpha/beta, sigma/beta of the band-passed samples. Errors of the band-pass
// (too few samples, fs of 40 Hz or less) and of the integration propagate.
std::array<double, 10> band_power_ratios(std::span<const double> x, double fs,
                                         const Warn& warn = {});

// (slow - fast) / (slow + fast), both shares of the 0.5-20 Hz integral of the raw samples'
// magnitude spectrum; the 8 Hz bin counts in both.
double z_ratio(std::span<const double> x, double fs, const Warn& warn = {});
// The same from the samples' spectrum already taken (dsp::band_spectrum).
double z_ratio(const dsp::BandSpectrum& s, const Warn& warn = {});

// scipy.stats.entropy(|x|): -sum p ln p with p = |x| / sum |x| (zeros contribute 0; all zeros
// give NaN).
double abs_entropy(std::span<const double> x);

// numpy's median, mean, std (divisor n), min, max (NaN propagates) and mean of |x|.
// min/max of no samples: ValueError as numpy.
std::array<double, 6> sample_statistics(std::span<const double> x);

// 4 relative band powers per whole window of int(30 fs) samples, then the 10 ratios, the 6
// statistics, the z ratio and the entropy: 22 values for one whole window, 18 for none.
std::vector<double> eeg_epoch_features(std::span<const double> x, double fs,
                                       const Warn& warn = {});

}  // namespace zyvra::sleep
