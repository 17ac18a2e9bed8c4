// Per-channel focus features of one segment: the eye-movement (EOG) values that need no
// spectrum (deflections, velocities, range) and the phase-amplitude coupling values of a
// slow-band and a fast-band filtered copy of the segment. numpy's defaults throughout
// (pairwise sums, divisor n, linear percentiles, corrcoef's correlation).
#pragma once

#include <array>
#include <span>

namespace zyvra::focus {

// The first difference times fs: its mean and its largest value (signed). Fewer than two
// samples: the mean is NaN and the maximum raises ValueError as numpy's.
struct Saccades {
    double mean_velocity, max_velocity;
};
Saccades saccade_features(std::span<const double> x, double fs);

// Largest absolute sample, 60th and 90th percentiles of the absolute samples, and the range
// (largest minus smallest sample). No samples: ValueError as numpy's maximum.
struct Deflections {
    double max_deflection, percentile_60, percentile_90, range;
};
Deflections deflection_features(std::span<const double> x);

// From the slow-band (phase) and fast-band (amplitude) filtered segments: mean and standard
// deviation of the fast band's envelope, of the slow band's unwrapped phase, and their
// correlation, in that order.
std::array<double, 5> coupling_features(std::span<const double> phase_band,
                                        std::span<const double> amplitude_band);

}  // namespace zyvra::focus
