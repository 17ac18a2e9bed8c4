// The IMU and PPG statistics of the focus calculator: the distraction test on the raw first
// accelerometer axis (a short stretch whose variance exceeds a limit), the unit guess that
// picks the scale of the accelerometer counts, and the spread and mean of three filtered
// series. numpy's defaults (pairwise sums, divisor n).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace zyvra::focus {

// Whether some stretch of `stretch` samples (the last one possibly shorter) has a variance
// above 30, scanning from the start and stopping at the first that has. No samples: false.
bool imu_distracted(std::span<const double> axis0, std::size_t stretch);

// The factor applied to the counts: device::accelerometer_scale when the summed mean absolute
// values of the three axes scaled by device::old_accelerometer_scale stay below 1, else
// device::old_accelerometer_scale.
double imu_scale_factor(std::span<const double> a0, std::span<const double> a1,
                        std::span<const double> a2);

// Standard deviations of a, b, c, then their means (NaN for an empty series).
std::array<double, 6> spread_and_mean(std::span<const double> a, std::span<const double> b,
                                      std::span<const double> c);

}  // namespace zyvra::focus
