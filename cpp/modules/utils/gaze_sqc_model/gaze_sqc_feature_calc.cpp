// zyvratoolkit.utils.gaze_sqc_model.gaze_sqc_feature_calc: a stand-in for the feature side of
// the gaze signal-quality model (the trained model and its features are not shipped). It
// gives the six features the stand-in model is trained on and the window layout the quality
// model was made for (4-s windows every 0.5 s).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>

#include "arrays.hpp"
#include "binding.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "pyrules.hpp"
#include "zyvra/core/errors.hpp"
#include "zyvra/eye/sqc_features.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

constexpr const char* kExtractDoc =
    "extract_sqc_features(window, fs)\n\n"
    "The six quality features of a 1-D window sampled at fs Hz, as a float64 array: population\n"
    "standard deviation, largest magnitude, mean absolute first difference, sign changes per\n"
    "second, and the shares of 0.5-4 Hz and of 15-35 Hz in the 0.5-35 Hz power.";

py::array extract_sqc_features(py::handle window, py::handle fs) {
    gl::Float64Array x = gl::numeric_window(window);
    if (x.ndim() != 1) throw zyvra::ValueError("the window must be one-dimensional");
    // The duration of the window divides by the rate; a numpy zero then reaches the features'
    // own refusal of a rate that is not positive.
    const double rate = gl::rate_for_division(fs);
    const std::array<double, zyvra::eye::kSqcFeatureCount> features =
        zyvra::eye::sqc_features({x.data(), static_cast<std::size_t>(x.shape(0))}, rate);
    return gl::array_of(features);
}

}  // namespace

ZYVRA_MODULE(gaze_sqc_feature_calc, m) {
    m.doc() =
        "The six features of a 4-s EOG window that the gaze quality model judges: spread,\n"
        "largest magnitude, mean absolute difference, sign changes per second, and the 0.5-4\n"
        "Hz and 15-35 Hz power shares.";
    gl::bind(m, "sqc_window_len_s", py::int_(4));
    gl::bind(m, "sqc_window_stride_s", py::float_(0.5));
    gl::def(m, "extract_sqc_features", &extract_sqc_features, kExtractDoc, py::arg("window"),
            py::arg("fs"));
}
