// zyvratoolkit.STATE.algorithms.gaze_finder: lateral gaze on the forehead pair LF5/RF6 at
// 125 Hz: the gaze parameter and direction tables, the candidate eye movements of a window
// and their direction, and detect_gaze over the module-wide filter chains, which carry their
// state from call to call (one gaze stream per process). The detection runs in zyvra::eye;
// the functions are bound in _shared/gaze_binding, which the gesture edition shares.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding.hpp"
#include "gaze_binding.hpp"
#include "module.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace gb = zyvra::gaze_binding;

ZYVRA_MODULE(gaze_finder, m) {
    gl::bind(m, "np", gl::import("numpy"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    gb::bind_gaze_params(m);
    gb::bind_direction_tables(m);
    gb::def_gaze_functions(m, {.gesture = false});

    const py::object notch = m.attr("WindowIIRNotchFilter");
    const py::object bandpass = m.attr("WindowButterBandpassFilter");
    const py::object chain = m.attr("WindowFilter");
    gl::bind(m, "base_filter_eog",
             chain(py::list(py::make_tuple(notch(60, 12, 125), notch(50, 10, 125)))));
    gl::bind(m, "eogl_filter", chain(py::list(py::make_tuple(bandpass(2, 0.3, 10, 125)))));
    gl::bind(m, "eogr_filter", chain(py::list(py::make_tuple(bandpass(2, 0.3, 10, 125)))));
    gb::def_detect_gaze(m, {.gesture = false});
}
