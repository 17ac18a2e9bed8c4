// zyvratoolkit.STATE.algorithms.gaze_tracker: the peak-based gaze detector. Each window of
// LF5/RF6 is judged alone from the first strong deflection in which the two channels change in
// opposite directions at the same moment (zyvra::eye::first_opposite_peak); no quality gate,
// no grouping and nothing recorded. It binds the gaze quality stand-in and gaze_finder's names
// as the other gaze detector does.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/eye/gaze.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "gaze_binding.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace eye = zyvra::eye;
namespace gb = zyvra::gaze_binding;
namespace dev = zyvra::device;

namespace {

// constinit guarantees that no code runs for this object at load time, so the import is not part
// of static initialisation. get_gaze uses it to print the deflections as numpy.float64 scalars.
constinit gl::Lazy np_float64("numpy.float64");

// Each string serves twice in init_gaze_finder: as the key read from lf5_rf6_gaze_params and as
// the attribute set on the detector. Both sides must keep the same spelling.
constexpr const char* kThresholds[] = {"min_dist_from_prev", "min_duration",
                                       "max_duration",       "min_threshold_amp",
                                       "max_threshold_amp",  "soft_zc_threshold"};

// The parameter table is looked up by name when a detector is constructed and its six values are
// stored on the object, so rebinding lf5_rf6_gaze_params in the module affects only detectors
// built afterwards. The lists are created per instance, so detectors share none of them. get_gaze
// judges from its two arguments, so changing these fields does not alter a verdict.
void init_gaze_finder(const gl::Namespace& g, py::object self) {
    self.attr("eeg_fs") = py::int_(dev::eeg_sampling_rate);
    self.attr("QB_CHANNELS") = py::list(py::cast(dev::forehead_first_edf_channel_names));
    const py::object params = g("lf5_rf6_gaze_params");
    for (const char* name : kThresholds) self.attr(name) = params[py::str(name)];
    // Must follow the loop, which sets min_dist_from_prev. The start lies one full minimum
    // distance before zero: with a distance of 0.5 it is -0.5, so an event at time 0 is already
    // 0.5 away from it.
    self.attr("prev_endpoint_timestamp") = py::int_(-1) * self.attr("min_dist_from_prev");
    self.attr("group_endpoints") = py::list();
    self.attr("groupings") = py::list();
    self.attr("detections") = py::list();
    self.attr("i_segment") = py::int_(0);
}

// One channel as the window classifier reads it: a 1-D run of float64 (numpy's errors for
// anything that is not numbers, None and text included).
gl::OneChannel channel(py::handle x) {
    // The dimension test looks at the converted array, so a 1 by 500 array is refused with
    // ValueError instead of being flattened. The same converted array is then handed on to
    // OneChannel.
    gl::Float64View probe(x, gl::numeric_window_conversion);
    if (probe.ndim() != 1) throw zyvra::ValueError("`x` must be a 1-D array");
    return gl::OneChannel(probe.array(), "get_gaze");
}

// Converts both channels, asks the core for one pair of deflections, turns their signs into a
// direction and stores its code. Conversion and search stand before the try block, so their errors
// reach the caller and gaze_ID keeps its earlier value; only failures after them can become an
// unknown verdict.
py::object get_gaze(const gl::Namespace& g, py::object self, py::handle lf5, py::handle rf6) {
    const gl::OneChannel left(channel(lf5)), right(channel(rf6));
    const std::optional<eye::WindowPeak> peak =
        gl::call_core([&] { return eye::first_opposite_peak(left.span(), right.span()); });

    // The classification: whatever fails in it (no peak above all) makes the window unknown.
    py::object code;
    // A window without a peak throws here only to reach the catch below, which treats it like any
    // other failure in the block, a failing print included.
    try {
        if (!peak) throw zyvra::IndexError("index 0 is out of bounds for axis 0 with size 0");
        gl::print("eogl_deflection: ", np_float64(peak->left),
                  " ;eogr_deflection: ", np_float64(peak->right));
        // Opposite signs decide: 40 on the left with -35 on the right is leftward, -40 with 35 is
        // rightward. A zero, a NaN or two equal signs match neither test and leave unknown in
        // place.
        eye::Gaze gaze = eye::Gaze::unknown;
        if (peak->left > 0 && peak->right < 0) gaze = eye::Gaze::leftward;
        if (peak->left < 0 && peak->right > 0) gaze = eye::Gaze::rightward;
        code = gb::gaze_code(g, gaze);
        if (gaze == eye::Gaze::leftward) gl::print("Leftward Gaze");
        if (gaze == eye::Gaze::rightward) gl::print("Rightward Gaze");
    } catch (...) {
        // Replaces any direction already put in code. An exception from this lookup or from the
        // print is not caught again and goes to the caller.
        code = gb::gaze_code(g, eye::Gaze::unknown);
        gl::print("Unknown Gaze");
    }
    // Keeps the latest verdict on the detector. The constructor does not set this attribute, so it
    // first appears when a get_gaze call gets this far.
    self.attr("gaze_ID") = code;
    return self.attr("gaze_ID");
}

constexpr const char* kGazeFinderClassDoc =
    "Peak-based lateral-gaze detector on the forehead pair (ch1_LF5, ch4_RF6).\n\n"
    "Fed one window per call (4 s, 500 samples at 125 Hz), it needs no trained model and has\n"
    "no quality gate and no grouping: get_gaze(lf5_data, rf6_data) judges each window alone,\n"
    "prints its deflections and verdict, and returns 1 (left), -1 (right) or 0 (unknown).";

}  // namespace

ZYVRA_MODULE(gaze_tracker, m) {
    m.doc() =
        "A peak-based gaze detector that needs no trained model:\n"
        "GazeFinder().get_gaze(lf5_data, rf6_data) judges each window alone and returns 1\n"
        "(left), -1 (right) or 0 (unknown), printing a line or two per call.";
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "pd", gl::import("pandas"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    const py::module_ signal = gl::import("scipy.signal");
    gl::bind(m, "signal", signal);
    gl::bind(m, "hilbert", signal.attr("hilbert"));
    const py::module_ tools = gl::import("zyvratoolkit.utils.signal_tools");
    gl::bind(m, "base_filter", tools.attr("base_filter"));
    gl::bind(m, "preprocess_sqc_data", tools.attr("preprocess_sqc_data"));
    gl::bind(m, "is_signal_noisy",
             gl::import("zyvratoolkit.utils.channel_pick").attr("is_signal_noisy"));
    const py::module_ features =
        gl::import("zyvratoolkit.utils.gaze_sqc_model.gaze_sqc_feature_calc");
    for (const char* name : {"extract_sqc_features", "sqc_window_len_s", "sqc_window_stride_s"})
        gl::bind(m, name, features.attr(name));
    gl::bind(m, "GazeSQCModelTFLite",
             gl::import("zyvratoolkit.utils.gaze_sqc_model.GazeSQCModelTFLite")
                 .attr("GazeSQCModelTFLite"));
    // Importing gaze_finder runs its module body, which builds its filter chains. The detect_gaze
    // bound here is that module's own function, so calls through either module advance the same
    // chains.
    const py::module_ finder = gl::import("zyvratoolkit.STATE.algorithms.gaze_finder");
    for (const char* name : {"lf5_rf6_gaze_params", "detect_gaze", "gaze_window_len_s",
                             "gaze_window_stride_s", "REVERSE_EYE_GAZE_MAPPING"})
        gl::bind(m, name, finder.attr(name));
    gl::bind(m, "fs", py::int_(dev::eeg_sampling_rate));
    gb::bind_direction_tables(m);

    // The method lambdas capture g and look names up when they run, not when the class is made.
    const gl::Namespace g(m);
    py::object cls = gl::make_class(m, "GazeFinder", kGazeFinderClassDoc);
    gl::def_method(
        cls, "__init__", [g](py::object self) { init_gaze_finder(g, self); },
        "GazeFinder.__init__(self)");
    gl::def_method(
        cls, "get_gaze",
        [g](py::object self, py::handle lf5_data, py::handle rf6_data) {
            return get_gaze(g, self, lf5_data, rf6_data);
        },
        "GazeFinder.get_gaze(self, lf5_data, rf6_data)", py::arg("lf5_data"), py::arg("rf6_data"));
}
