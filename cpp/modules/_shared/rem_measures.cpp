#include "rem_measures.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <zyvra/sleep/staging.hpp>

#include "callables.hpp"
#include "pyrules.hpp"

namespace zyvra::rem_measures {

namespace {

namespace gl = zyvra::glue;
namespace sl = zyvra::sleep;

constinit gl::Lazy np_float64("numpy.float64");

double as_double(py::handle v) { return py::cast<double>(v); }

py::object burst_value(const std::optional<double>& v) {
    return v ? np_float64(*v) : py::object(py::int_(0));
}

}  // namespace

py::dict rem_feature_set(py::handle eog_signal, py::handle fs) {
    const gl::OneChannel x(eog_signal, "eog_signal");
    const double rate = as_double(fs);
    const sl::RemFeatures r = [&] {
        py::gil_scoped_release nogil;
        return sl::rem_features(x.span(), rate);
    }();
    py::dict out;
    out["amplitude"] = np_float64(r.amplitude);
    out["frequency"] = np_float64(r.frequency);
    out["burst_duration"] = burst_value(r.burst_duration);
    out["burst_frequency"] = burst_value(r.burst_frequency);
    return out;
}

py::object dominant_frequency(py::handle signal, py::handle fs) {
    const gl::OneChannel x(signal, "signal");
    return np_float64(sl::dominant_frequency(x.span(), as_double(fs)));
}

py::object burst_duration(py::handle signal, py::handle fs) {
    const gl::OneChannel x(signal, "signal");
    return burst_value(sl::mean_peak_spacing(x.span(), as_double(fs)));
}

py::object burst_frequency(py::handle signal, py::handle fs) {
    const gl::OneChannel x(signal, "signal");
    const std::optional<double> spacing = sl::mean_peak_spacing(x.span(), as_double(fs));
    std::optional<double> frequency;
    if (spacing) frequency = 1.0 / *spacing;
    return burst_value(frequency);
}

}  // namespace zyvra::rem_measures
