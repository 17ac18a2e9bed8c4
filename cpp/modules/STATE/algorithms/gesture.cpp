// zyvratoolkit.STATE.algorithms.gesture: the older edition of the lateral-gaze library with its
// own tables and module-wide chains (a DC blocker and a low-pass per channel where gaze_finder
// band-passes), diagnostic lines while it searches, and GestureDetector, whose get_gesture
// runs this module's detect_gaze on one window pair and returns the window's gaze codes. The
// sibling modules are reached through the package, so it loads from an installed package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/device/tables.hpp>

#include "binding.hpp"
#include "gaze_binding.hpp"
#include "module.hpp"
#include "namespace.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace gb = zyvra::gaze_binding;
namespace dev = zyvra::device;
using namespace pybind11::literals;

namespace {

constexpr const char* kThresholds[] = {"min_dist_from_prev", "min_duration",
                                       "max_duration",       "min_threshold_amp",
                                       "max_threshold_amp",  "soft_zc_threshold"};

// The window's codes from this module's detect_gaze as the module holds it now, with the
// module's rate and thresholds as they stand; the detector's own fields stay as they are.
py::object get_gesture(const gl::Namespace& g, py::handle self, py::handle lf5, py::handle rf6) {
    const py::object detect = g("detect_gaze");
    const py::object fs = g("eeg_sampling_rate");
    py::object values[6];
    for (int k = 0; k < 6; ++k) values[k] = g(kThresholds[k]);
    return detect(lf5, rf6, fs, self.attr("group_endpoints"), self.attr("groupings"),
                  self.attr("prev_endpoint_timestamp"), "window_time_offset"_a = 0,
                  "min_dist_from_prev"_a = values[0], "min_duration"_a = values[1],
                  "max_duration"_a = values[2], "min_threshold_amp"_a = values[3],
                  "max_threshold_amp"_a = values[4], "soft_zc_threshold"_a = values[5]);
}

}  // namespace

ZYVRA_MODULE(gesture, m) {
    m.doc() =
        "An older edition of the gaze library with filter chains of its own:\n"
        "GestureDetector().get_gesture(lf5_window, rf6_window) gives the gaze codes of one\n"
        "window and prints diagnostic lines.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::star_import(m, "zyvratoolkit.utils.params");
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    gb::bind_gaze_params(m);
    const py::dict params = m.attr("lf5_rf6_gaze_params");
    for (const char* name : kThresholds) gl::bind(m, name, params[name]);
    gb::bind_direction_tables(m);
    gb::def_gaze_functions(m, {.gesture = true});

    const py::object notch = m.attr("WindowIIRNotchFilter");
    const py::object lowpass = m.attr("WindowButterLowpassFilter");
    const py::object dc = m.attr("DCBlockingFilter");
    const py::object chain = m.attr("WindowFilter");
    constexpr int fs = dev::eeg_sampling_rate;
    py::list notches;
    for (const dev::Notch& n : dev::eye_notches) notches.append(notch(n.frequency, n.quality, fs));
    gl::bind(m, "base_filter_eog", chain(notches));
    gl::bind(m, "eogl_filter", chain(py::list(py::make_tuple(dc(), lowpass(1, 10, fs)))));
    gl::bind(m, "eogr_filter", chain(py::list(py::make_tuple(dc(), lowpass(1, 10, fs)))));
    gb::def_detect_gaze(m, {.gesture = true});

    py::object cls = gl::make_class(m, "GestureDetector",
                                    "Tính gesture (phải lưu lại historical group_endpoints)");
    gl::def_method(
        cls, "__init__",
        [](py::object self) {
            self.attr("group_endpoints") = py::list();
            self.attr("groupings") = py::list();
            self.attr("prev_endpoint_timestamp") = py::int_(0);
        },
        "GestureDetector.__init__(self)");
    const gl::Namespace g(m);
    gl::def_method(
        cls, "get_gesture",
        [g](py::object self, py::handle lf5_window, py::handle rf6_window) {
            return get_gesture(g, self, lf5_window, rf6_window);
        },
        "GestureDetector.get_gesture(self, lf5_window, rf6_window)", py::arg("lf5_window"),
        py::arg("rf6_window"));
}
