// Signal quality of one channel: the band information of a segment (integrals of its
// unscaled |FFT| over the delta, alpha, beta and high bands, absolute and relative to the
// whole half spectrum), the fixed noise decision tree over a filtered segment's amplitude and
// band information, the count of crossings of a level as numpy's sign/diff/sum counts them,
// and the 14 values of a window that the quality model takes. Mirrors the package's
// channel_pick and quality_check over numpy/scipy: scipy.fft, fftfreq, scipy.integrate.simpson,
// numpy.allclose for the zero-power test and numpy's max/min/mean/std with their NaN rules.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace zyvra::quality {

// Band edges in Hz, both included, in the order of every result: delta, alpha, beta, high.
// A bin on 13 or 35 Hz counts in both neighbouring bands; 0-0.5 and 4-8 Hz are in none.
struct Band {
    double low, high;
};
inline constexpr std::array<Band, 4> bands{{{0.5, 4}, {8, 13}, {13, 35}, {35, 100}}};

// A total this close to 0 (numpy.allclose(total, 0) with its default tolerances) counts as
// no power at all.
inline constexpr double zero_power_tolerance = 1e-8;

struct BandInformation {
    std::array<double, 4> power{}, relative{};
    // No power: every value is 0, and callers hand out integer zeros.
    bool zero_power = false;
};

// Band information of the raw segment x sampled at fs, over the bins 0 <= f <= fs/2 of
// fftfreq(len(x), 1/fs). No samples: ValueError as scipy's fft; a band without a bin (fs
// below 26 Hz, say): ValueError as scipy's simpson.
BandInformation band_information(std::span<const double> x, double fs);

// The eight values in the order delta, alpha, beta, high, then their relative values.
std::array<double, 8> band_features(const BandInformation& info);

// numpy.max(numpy.abs(x)): NaN when any sample is NaN; no samples: ValueError as numpy's.
double largest_magnitude(std::span<const double> x);

// The fitted decision tree: a largest magnitude below 5 or from 350 on is noisy, then a high
// band share from 0.2 on; otherwise a delta power up to 22076.72 is noisy when alpha exceeds
// 6033.41, one up to 24951.07 when the beta share is at most 0.13, and a larger one always.
// Every comparison with NaN fails, so NaN features fall through to "noisy".
struct NoiseRules {
    static constexpr double min_magnitude = 5, max_magnitude = 350;
    static constexpr double max_high_share = 0.2;
    static constexpr double low_delta = 22076.72, max_alpha = 6033.41;
    static constexpr double high_delta = 24951.07, max_quiet_beta_share = 0.13;
};
bool noisy_by_rules(double largest_magnitude, const std::array<double, 8>& features);

// The tree on a filtered segment: its band features first (so an empty segment fails in the
// transform), then its largest magnitude.
bool is_noisy(std::span<const double> x, double fs);

// sum(diff(sign(x - level)) != 0): neighbouring samples on different sides of the level. A
// sample exactly on the level has sign 0, so touching the level counts twice; a NaN sample
// counts against both neighbours.
std::size_t level_crossings(std::span<const double> x, double level);

// largest magnitude, max, min, range (max - min), mean, std (divisor n), each over every
// sample with numpy's NaN rules. No samples: ValueError as numpy's maximum.
std::array<double, 6> time_domain_features(std::span<const double> x);

// The quality model's input for one window: the time-domain values, then band_features of
// band_information(x, fs).
std::array<double, 14> window_features(std::span<const double> x, double fs);

// Index of the largest value of a row as numpy.argmax takes it: the first NaN when there is
// one, else the first of the largest. The row must not be empty.
std::size_t arg_max(std::span<const double> row);

}  // namespace zyvra::quality
