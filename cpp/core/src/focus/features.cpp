/*
 * Computes small feature sets from sample spans: sample-to-sample velocity, absolute deflection,
 * and the relation between one signal's phase and another's envelope. Each function stands alone
 * and passes temporary vectors to the dsp helpers.
 */
#include "zyvra/focus/features.hpp"

#include <cmath>
#include <vector>

#include "zyvra/dsp/hilbert.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/dsp/phase.hpp"

namespace zyvra::focus {

Saccades saccade_features(std::span<const double> x, double fs) {
    std::vector<double> velocity;
    // The test keeps size() - 1 from wrapping on an empty span.
    if (x.size() > 1) {
        velocity.resize(x.size() - 1);
        // Differences keep their sign: samples 1 and 3 at fs 250 give 500, so the maximum is the
        // steepest rise.
        for (std::size_t i = 0; i + 1 < x.size(); ++i) velocity[i] = (x[i + 1] - x[i]) * fs;
    }
    const double m = dsp::mean(velocity);
    return {m, dsp::maximum(velocity)};
}

Deflections deflection_features(std::span<const double> x) {
    std::vector<double> deflection(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) deflection[i] = std::fabs(x[i]);
    Deflections d{};
    d.max_deflection = dsp::maximum(deflection);
    const std::vector<double> p = dsp::percentiles(deflection, {60, 90});
    d.percentile_60 = p[0];
    d.percentile_90 = p[1];
    // Range uses the signed samples: -3 and 5 give 8, while max_deflection is 5.
    d.range = dsp::maximum(x) - dsp::minimum(x);
    return d;
}

std::array<double, 5> coupling_features(std::span<const double> phase_band,
                                        std::span<const double> amplitude_band) {
    const std::vector<dsp::Complex> amp = dsp::hilbert(amplitude_band);
    const std::vector<dsp::Complex> pha = dsp::hilbert(phase_band);
    std::vector<double> envelope(amp.size());
    for (std::size_t i = 0; i < amp.size(); ++i)
        envelope[i] = std::hypot(amp[i].real(), amp[i].imag());
    // Jumps of 2 pi in the angle would otherwise distort the mean, deviation and correlation.
    const std::vector<double> phase = dsp::unwrap(dsp::angle(pha));
    return {dsp::mean(envelope), dsp::standard_deviation(envelope), dsp::mean(phase),
            dsp::standard_deviation(phase), dsp::correlation(phase, envelope)};
}

}  // namespace zyvra::focus
