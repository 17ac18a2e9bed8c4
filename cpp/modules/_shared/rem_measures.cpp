#include "rem_measures.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <zyvra/sleep/staging.hpp>

#include "callables.hpp"
#include "errors.hpp"
#include "pyrules.hpp"

namespace zyvra::rem_measures {

namespace {

namespace gl = zyvra::glue;
namespace sl = zyvra::sleep;

constinit gl::Lazy np_float64("numpy.float64");

py::object burst_value(const std::optional<double>& v) {
    return v ? np_float64(*v) : py::object(py::int_(0));
}

}  // namespace

py::dict rem_feature_set(py::handle eog_signal, py::handle fs) {
    // The band-pass design reads the rate as scipy does; the measures after it divide by it,
    // which refuses text that float() took.
    const std::optional<double> design_fs = gl::design_rate(fs, true);
    // filtfilt's edge extension computes with the samples: None and text are numpy's
    // TypeError.
    const gl::OneChannel x(eog_signal, "eog_signal", gl::numeric_window_conversion);
    std::vector<double> band =
        gl::call_core_unlocked([&] { return sl::rem_band(x.span(), design_fs); });
    const double rate = gl::rate_for_division(fs);
    const sl::RemFeatures r = gl::call_core_unlocked(
        [&] { return sl::rem_features_of_band(std::move(band), rate); });
    py::dict out;
    out["amplitude"] = np_float64(r.amplitude);
    out["frequency"] = np_float64(r.frequency);
    out["burst_duration"] = burst_value(r.burst_duration);
    out["burst_frequency"] = burst_value(r.burst_frequency);
    return out;
}

// rfft and the peak height's np.std refuse None and text with numpy's TypeError.
py::object dominant_frequency(py::handle signal, py::handle fs) {
    const gl::OneChannel x(signal, "signal", gl::numeric_window_conversion);
    return np_float64(sl::dominant_frequency(x.span(), gl::rate_for_division(fs)));
}

py::object burst_duration(py::handle signal, py::handle fs) {
    const gl::OneChannel x(signal, "signal", gl::numeric_window_conversion);
    // The peak distance is int(0.5 * fs).
    return burst_value(sl::mean_peak_spacing(x.span(), gl::as_number(fs)));
}

py::object burst_frequency(py::handle signal, py::handle fs) {
    const gl::OneChannel x(signal, "signal", gl::numeric_window_conversion);
    const std::optional<double> spacing = sl::mean_peak_spacing(x.span(), gl::as_number(fs));
    std::optional<double> frequency;
    if (spacing) frequency = 1.0 / *spacing;
    return burst_value(frequency);
}

}  // namespace zyvra::rem_measures
