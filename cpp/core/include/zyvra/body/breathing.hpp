// Breathing from the accelerometer: the rate as the mean instantaneous frequency of the
// band-passed breathing signal (scipy's hilbert, numpy's angle and unwrap), and the eleven
// features of one breathing trace (amplitude, peak spacing, spectral concentration and
// antropy's entropies) with the noise test built on them. Statistics follow numpy (pairwise
// sums, divisor N), so values that meet a threshold fall on numpy's side of it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace zyvra::body {

inline constexpr double rr_band_low = 0.1, rr_band_high = 0.4;  // Hz
inline constexpr double imu_rate = 50.0;                         // Hz
inline constexpr std::size_t rr_feature_count = 11;

// Cycles per minute of data's mean instantaneous frequency at rate fs. One sample: NaN (no
// frequency values); none: ValueError as scipy's hilbert.
double rate_from_phase(std::span<const double> data, double fs);

// Breaths per minute of an IMU segment, rows x samples in row-major order: every row
// band-passed from 0.1 to 0.4 Hz (order-2 Butterworth at 50 Hz, zero phase), the mean of rows
// 0 and 2 taken as the breathing signal. Only rows 0 and 2 are filtered, which gives the same
// result. Too few samples: the zero-phase filter's ValueError; fewer than 3 rows: IndexError
// as numpy's row selection.
double breath_rate(std::span<const double> segment, std::size_t rows, std::size_t samples);

// (x - mean(x)) / std(x) over all values, numpy's order of operations.
std::vector<double> standardise(std::span<const double> x);

// The feature vector of one trace: raw and filtered of one length, fs in Hz.
std::array<double, rr_feature_count> imu_rr_features(std::span<const double> raw,
                                                     std::span<const double> filtered,
                                                     double fs);

// True when a standardised filtered sample exceeds 5: a spike, which makes a segment noisy
// whatever its features.
bool imu_spike(std::span<const double> filtered);

// True when a standardised filtered sample exceeds 5, else when a feature is not finite.
bool imu_signal_noisy(std::span<const double> raw, std::span<const double> filtered, double fs);

}  // namespace zyvra::body
