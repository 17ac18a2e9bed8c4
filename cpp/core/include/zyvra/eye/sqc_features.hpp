// Signal-quality features of one EOG window for the gaze quality model: spread, extremes,
// roughness, zero-crossing rate and the low (eye movement) and high (muscle) shares of the
// 0.5-35 Hz power. Sums run in numpy's pairwise order and the spectrum is numpy.fft.rfft's,
// so each feature equals its numpy expression up to rounding.
#pragma once

#include <array>
#include <span>

namespace zyvra::eye {

inline constexpr std::size_t kSqcFeatureCount = 6;

// The six features of x sampled at fs Hz, in this order:
//   numpy.std(x); numpy.max(numpy.abs(x)); numpy.mean(numpy.abs(numpy.diff(x)));
//   the count of i with x[i] * x[i + 1] < 0, over len(x) / fs;
//   the shares of the 0.5-4 Hz and of the 15-35 Hz bins in the 0.5-35 Hz power of
//   |rfft(x)|^2 (bins at rfftfreq(len(x), 1 / fs), edges included; 0 when that power is 0).
// Fewer than 2 samples or fs not above 0: ValueError.
std::array<double, kSqcFeatureCount> sqc_features(std::span<const double> x, double fs);

}  // namespace zyvra::eye
