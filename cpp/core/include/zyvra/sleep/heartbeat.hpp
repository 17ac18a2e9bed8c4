// Heartbeat helpers of the pulse features: the beats of a pulse waveform as the samples where
// the sign of the first difference falls (numpy's diff, sign and where, NaN counting as a
// change of sign and never as a falling second difference), and the RMSSD of a train of beat
// times (root mean square of the second differences of the times, numpy's pairwise mean).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zyvra::sleep {

// Ascending indices k + 1 for every k with sign(d[k + 1]) != sign(d[k]) and
// d[k + 1] - d[k] < 0, d being the first difference of x. The first and last samples are
// never returned; fewer than three samples give none.
std::vector<std::int64_t> heartbeat_peak_indices(std::span<const double> samples);

// sqrt(mean(D**2)) with I the successive differences of the beat times and D those of I.
// Fewer than three times: NaN (the mean of nothing), as numpy.
double rmssd_of_beat_times(std::span<const double> beat_times);

}  // namespace zyvra::sleep
