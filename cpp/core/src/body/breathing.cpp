/*
 * Turns flat rows of motion samples into a breathing rate, and judges whether a window is too
 * disturbed to use. For the rate, breath_rate band-passes rows 0 and 2, averages them sample by
 * sample and hands the result to rate_from_phase, which measures how fast the phase advances. For
 * the judgement, imu_signal_noisy first looks for a spike through standardise, then computes the
 * features and reports noise if one of them is not finite. The functions share no state, so NaN is
 * how a feature without a value reaches that last test.
 */
#include "zyvra/body/breathing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/entropy.hpp"
#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/filter_design.hpp"
#include "zyvra/dsp/filtfilt.hpp"
#include "zyvra/dsp/fluctuation.hpp"
#include "zyvra/dsp/hilbert.hpp"
#include "zyvra/dsp/pairwise.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/peaks.hpp"
#include "zyvra/dsp/phase.hpp"

namespace zyvra::body {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double nan_to_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// Largest share of one spectrum bin among the bins of fftfreq(n, 1 / fs) within 0.1 to 0.5 Hz.
double band_concentration(std::span<const double> filtered, double fs) {
    const std::size_t n = filtered.size();
    // This must come first: n is unsigned, so for n == 0 the loop bound (n - 1) / 2 would wrap to
    // a huge number.
    if (n == 0) throw ValueError("invalid number of data points (0) specified");
    const std::vector<dsp::Complex> spectrum = dsp::rfft(filtered);
    const std::vector<double> freq = dsp::fftfreq(n, 1.0 / fs);
    // The bins lie fs / n apart. At 50 Hz with 250 samples they are 0.2 Hz apart, so bins 1 and 2
    // (0.2 and 0.4 Hz) are kept and bin 3 (0.6 Hz) is not.
    std::vector<double> band;
    // Bins 0 .. (n - 1) / 2 carry the non-negative frequencies (for even n, bin n / 2 is
    // numpy's negative Nyquist bin).
    for (std::size_t k = 0; k <= (n - 1) / 2; ++k)
        if (freq[k] >= 0.1 && freq[k] <= 0.5) band.push_back(std::abs(spectrum[k]));
    const double total = dsp::pairwise_sum(band.data(), band.size());
    for (double& v : band) v /= total;
    return dsp::maximum(band);
}

}  // namespace

// The result is in cycles per minute. At 50 Hz, a 0.25 Hz wave advances by 2 pi * 0.005 per
// sample, which gives 0.005 * 50 = 0.25 cycles per second and so 15 per minute. Without unwrap,
// each jump from pi to -pi would count as a large backward step.
double rate_from_phase(std::span<const double> data, double fs) {
    const std::vector<double> phase = dsp::unwrap(dsp::angle(dsp::hilbert(data)));
    // One phase value has no step to measure, and for none the size below would wrap.
    if (phase.size() < 2) return nan;
    std::vector<double> freq(phase.size() - 1);
    for (std::size_t i = 0; i + 1 < phase.size(); ++i)
        freq[i] = (phase[i + 1] - phase[i]) / (2.0 * std::numbers::pi) * fs;
    return dsp::mean(freq) * 60;
}

// The segment holds its rows one after another, `samples` values each, so row r starts at r *
// samples. It must really hold that many values, since subspan does not check.
double breath_rate(std::span<const double> segment, std::size_t rows, std::size_t samples) {
    const double band[] = {rr_band_low, rr_band_high};
    const dsp::TransferFunction tf = dsp::iirfilter(2, band, dsp::BandType::bandpass, imu_rate);
    const std::size_t edge = dsp::filtfilt_padlen(tf.b, tf.a);
    if (samples <= edge)
        throw ValueError("The length of the input vector x must be greater than padlen, which is " +
                         std::to_string(edge) + ".");
    // The index named is the first one that fails: 0 when there are no rows, 2 when there are one
    // or two.
    if (rows < 3)
        throw IndexError("index " + std::to_string(rows == 0 ? 0 : 2) +
                         " is out of bounds for axis 0 with size " + std::to_string(rows));
    const std::vector<double> x =
        dsp::filtfilt(tf.b, tf.a, segment.subspan(0, samples));
    // Filtering forwards and backwards adds no delay, so both rows stay aligned for the average
    // below.
    const std::vector<double> z =
        dsp::filtfilt(tf.b, tf.a, segment.subspan(2 * samples, samples));
    std::vector<double> breathing(samples);
    for (std::size_t i = 0; i < samples; ++i) breathing[i] = (x[i] + z[i]) / 2.0;
    return rate_from_phase(breathing, imu_rate);
}

// An input whose deviation is 0 gives 0/0, hence NaN, for values equal to the mean.
std::vector<double> standardise(std::span<const double> x) {
    const double mean = dsp::mean(x), sd = dsp::standard_deviation(x);
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = (x[i] - mean) / sd;
    return out;
}

// Callers see the features by position, so the slot order is part of the contract. Slots 1, 3 and
// 10 come from the raw signal, the others from the filtered one.
std::array<double, rr_feature_count> imu_rr_features(std::span<const double> raw,
                                                     std::span<const double> filtered,
                                                     double fs) {
    std::array<double, rr_feature_count> f{};
    std::vector<double> magnitude(filtered.size());
    for (std::size_t i = 0; i < filtered.size(); ++i) magnitude[i] = std::abs(filtered[i]);
    f[0] = dsp::maximum(magnitude);
    f[1] = dsp::standard_deviation(raw);
    f[2] = dsp::standard_deviation(filtered);
    f[3] = dsp::maximum(raw) - dsp::minimum(raw);
    f[4] = dsp::maximum(filtered) - dsp::minimum(filtered);

    // fs * 2 is the number of samples in two seconds, 100 at 50 Hz.
    const std::vector<std::size_t> peaks = dsp::find_peaks(filtered, fs * 2);
    const std::vector<double> positions(peaks.begin(), peaks.end());
    // Without peaks, slots 5 and 6 become NaN, which imu_signal_noisy reads as noise.
    const double spread = positions.empty() ? nan : dsp::standard_deviation(positions);
    f[5] = spread;
    f[6] = positions.empty() ? nan : spread / dsp::mean(positions);

    f[7] = band_concentration(filtered, fs);
    // A NaN entropy becomes 0 and so does not mark the window as noisy; an infinite one is left as
    // it is and does.
    f[8] = nan_to_zero(dsp::app_entropy(filtered));
    f[9] = nan_to_zero(dsp::spectral_entropy(filtered, fs));
    f[10] = dsp::detrended_fluctuation(raw);
    return f;
}

bool imu_spike(std::span<const double> filtered) {
    const std::vector<double> z = standardise(filtered);
    // The test is one-sided, and NaN fails it, so a flat signal is no spike.
    return std::any_of(z.begin(), z.end(), [](double v) { return v > 5; });
}

bool imu_signal_noisy(std::span<const double> raw, std::span<const double> filtered, double fs) {
    if (imu_spike(filtered)) return true;
    const auto f = imu_rr_features(raw, filtered, fs);
    return !std::all_of(f.begin(), f.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace zyvra::body
