// EOG and EMG epoch values of the sleep and onset models.
#include "zyvra/sleep/eog_emg.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/focus/features.hpp"
#include "zyvra/sleep/spectra.hpp"

namespace zyvra::sleep {

namespace {

Table whole_30s_windows(std::span<const double> x, double fs, std::span<const double> edges,
                        bool normalize, const Warn& warn) {
    const std::int64_t window = window_samples(fs, 30);
    return band_power_windows(x, fs, window, window, edges, normalize, warn);
}

}  // namespace

// Three edges give two bands, and exactly two powers are accepted, so the epoch must yield a
// single 30 s window. The eight results are positional, with the deflection range last, after the
// two powers.
std::array<double, 8> eog_features(std::span<const double> x, double fs, const Warn& warn) {
    // The same deflections and velocities as the focus features compute.
    const focus::Deflections d = focus::deflection_features(x);
    static constexpr double bands[] = {0.3, 4, 10};
    const Table powers = whole_30s_windows(x, fs, bands, true, warn);
    const std::size_t n = powers.values.size();
    // Both texts are those Python gives when a sequence is unpacked into two names.
    if (n > 2) throw ValueError("too many values to unpack (expected 2)");
    if (n < 2)
        throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(n) +
                         ")");
    const focus::Saccades s = focus::saccade_features(x, fs);
    return {d.max_deflection,   d.percentile_60,     d.percentile_90,
            s.mean_velocity,    s.max_velocity,      powers.values[0],
            powers.values[1],   d.range};
}

EmgEpoch emg_epoch_features(std::span<const double> x, double fs,
                            std::optional<double> reference, const Warn& warn) {
    // One band from 10 up to half the sampling rate, the highest frequency the samples can hold,
    // gives one power per window; the mean and variance below therefore run over windows.
    const double edges[] = {10, fs / 2};
    const Table powers = whole_30s_windows(x, fs, edges, false, warn);
    EmgEpoch out{};
    out.mean = dsp::mean(powers.values);
    // The relative drop from the reference: 8 falling to 6 gives 0.25, and a rise gives a negative
    // value. Without a reference the change is 0.
    const double change =
        reference ? dsp::divide(*reference - out.mean, *reference, warn) : 0.0;
    out.features = {dsp::variance(powers.values), change};
    return out;
}

std::array<double, 4> onset_emg_features(std::span<const double> x, double fs,
                                         const Warn& warn) {
    static constexpr double bands[] = {30, 40, 50, 60};
    const Table powers = whole_30s_windows(x, fs, bands, false, warn);
    // Four edges give three bands, so one window is enough; values after the first three are not
    // used.
    if (powers.values.size() < 3)
        throw IndexError("index " + std::to_string(powers.values.size()) +
                         " is out of bounds for axis 0 with size " +
                         std::to_string(powers.values.size()));
    // The percentile is taken over magnitudes, so the sign of a deflection does not matter.
    std::vector<double> magnitude(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) magnitude[i] = std::fabs(x[i]);
    return {powers.values[0], powers.values[1], powers.values[2],
            dsp::percentile(magnitude, 25)};
}

}  // namespace zyvra::sleep
