/*
 * Derives a body posture from three-axis acceleration. detect_units decides from the size of the
 * values whether the rows are raw counts, and last_window_posture uses that answer to pick,
 * reorder and scale the last full window. window_posture then averages the samples within the
 * magnitude limit and infer_posture turns the mean vector into a posture by its angles.
 * detect_units has to run first, as it also rejects input with fewer than three rows.
 */
#include "zyvra/body/posture.hpp"

#include <cmath>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/pairwise.hpp>
#include <zyvra/dsp/pairwise_abs.hpp>

namespace zyvra::body {

std::string_view label(Posture p) {
    for (const auto& entry : posture_table)
        if (entry.posture == p) return entry.label;
    throw ValueError("unknown posture");
}

// The angle in degrees whose sine is v / g. With g = 9.81, v = 4.905 gives 30, and v = 12 is
// clipped to g and gives 90.
double tilt_angle(double v, double g) {
    // numpy.clip's order: raised to the lower bound, then lowered to the upper one.
    double c = v;
    // NaN fails both comparisons and would be replaced by a bound, so it skips the clipping and
    // comes out as NaN.
    if (!std::isnan(c)) {
        c = c >= -g ? c : -g;
        c = c <= g ? c : g;
    }
    // numpy.degrees multiplies by 180/pi rounded once.
    constexpr double to_degrees = 180.0 / 3.141592653589793238462643383279502884;
    return std::asin(c / g) * to_degrees;
}

// Pitch is decided first, so x and z matter only while y stays within 45 degrees. For (0.2g, 0.1g,
// -0.9g) the pitch is about 6 and the yaw about 12 degrees, and the negative z gives supine.
Posture infer_posture(double x, double y, double z, double g) {
    const double pitch = tilt_angle(y, g);
    if (std::abs(pitch) > 45) return y > 0 ? Posture::upright : Posture::head_dropped;
    const double yaw = tilt_angle(x, g);
    if (std::abs(yaw) <= 30) return z <= 0 ? Posture::supine : Posture::prone;
    return x >= 0 ? Posture::left : Posture::right;
}

std::vector<std::int64_t> retained_positions(std::span<const double> x, std::span<const double> y,
                                             std::span<const double> z, double limit) {
    const std::size_t n = std::min({x.size(), y.size(), z.size()});
    std::vector<std::int64_t> kept;
    // A NaN magnitude fails the comparison, so such a sample is dropped.
    for (std::size_t i = 0; i < n; ++i)
        if (acc_magnitude(x[i], y[i], z[i]) <= limit) kept.push_back(static_cast<std::int64_t>(i));
    return kept;
}

std::optional<std::array<double, 3>> retained_means(std::span<const double> x,
                                                    std::span<const double> y,
                                                    std::span<const double> z, double limit) {
    const std::vector<std::int64_t> kept = retained_positions(x, y, z, limit);
    // This keeps the division by count below from being 0/0.
    if (kept.empty()) return std::nullopt;
    std::array<double, 3> means{};
    const std::span<const double> axes[3] = {x, y, z};
    const auto count = static_cast<double>(kept.size());
    for (int a = 0; a < 3; ++a) {
        const std::span<const double> v = axes[a];
        means[static_cast<std::size_t>(a)] =
            dsp::numpy_sum_of(kept.size(), [&](std::size_t i) {
                return v[static_cast<std::size_t>(kept[i])];
            }) /
            count;
    }
    return means;
}

Posture window_posture(std::span<const double> x, std::span<const double> y,
                       std::span<const double> z, double limit, double g) {
    const auto means = retained_means(x, y, z, limit);
    // No sample was within the limit, so there is no mean vector to take angles from.
    if (!means) return Posture::movement;
    return infer_posture((*means)[0], (*means)[1], (*means)[2], g);
}

Units detect_units(const SampleRows& rows) {
    const auto n = static_cast<std::size_t>(rows.cols());
    std::vector<double> means(static_cast<std::size_t>(rows.rows()));
    bool empty_row = false;
    const Eigen::Index step = rows.innerStride();
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
        // The outer stride leads from row to row and the inner one from sample to sample, so views
        // into larger arrays work too.
        const double* row = rows.data() + r * rows.outerStride();
        // One pass over the row (it is read from memory once), the missing samples counted
        // on the way.
        std::size_t missing = 0;
        const double total = dsp::numpy_abs_sum_skipping_nan(row, step, n, missing);
        const std::size_t count = n - missing;
        if (count == 0) empty_row = true;
        // 0/0 is NaN for a row without a usable sample, which makes the whole sum NaN.
        means[static_cast<std::size_t>(r)] = total / static_cast<double>(count);
    }
    const double sum = dsp::numpy_sum_of(means.size(), [&](std::size_t i) { return means[i]; });
    // Negated so that a NaN sum, as a row without usable samples causes, counts as raw counts.
    const bool raw = !(sum < ms2_sum_limit);
    if (rows.rows() < 3) {
        const std::string size = std::to_string(rows.rows());
        // Row indices start at 0, so the first missing index equals the number of rows.
        throw IndexError("index " + size + " is out of bounds for axis 0 with size " + size);
    }
    return {raw, empty_row};
}

std::optional<Posture> last_window_posture(const SampleRows& rows, Units units, std::size_t window,
                                           double limit, double g) {
    if (window == 0) throw ValueError("range() arg 3 must not be zero");
    const auto n = static_cast<std::size_t>(rows.cols());
    if (n < window) return std::nullopt;
    // Windows are counted from the start and a partial one at the end is ignored: 250 samples with
    // a window of 100 give start 100, so samples 100 to 199 are used. The check above keeps n /
    // window - 1 from wrapping.
    const std::size_t start = (n / window - 1) * window;
    std::vector<double> x(window), y(window), z(window);
    // In raw counts the first two rows are swapped: x is read from row 1 and y from row 0.
    const int xr = units.raw_counts ? 1 : 0, yr = units.raw_counts ? 0 : 1;
    const double k = device::accelerometer_scale;
    for (std::size_t i = 0; i < window; ++i) {
        const auto c = static_cast<Eigen::Index>(start + i);
        x[i] = rows(xr, c);
        y[i] = rows(yr, c);
        z[i] = rows(2, c);
        if (units.raw_counts) {
            x[i] = k * x[i];
            y[i] = k * y[i];
            z[i] = k * z[i];
        }
    }
    return window_posture(x, y, z, limit, g);
}

}  // namespace zyvra::body
