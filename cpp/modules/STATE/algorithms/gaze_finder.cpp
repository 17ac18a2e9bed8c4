// zyvratoolkit.STATE.algorithms.gaze_finder: lateral gaze on the forehead pair LF5/RF6 at
// 125 Hz: the gaze parameter and direction tables, the candidate eye movements of a window
// and their direction, and detect_gaze over the module-wide filter chains, which carry their
// state from call to call (one gaze stream per process). The detection runs in zyvra::eye;
// the functions are bound in _shared/gaze_binding, which the gesture edition shares.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/device/tables.hpp>

#include "binding.hpp"
#include "gaze_binding.hpp"
#include "module.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace gb = zyvra::gaze_binding;
namespace dev = zyvra::device;

ZYVRA_MODULE(gaze_finder, m) {
    m.doc() =
        "Lateral gaze (a left or right look) on the forehead channels LF5 and RF6: the gaze\n"
        "parameter and direction tables, the candidate eye movements of a window, and\n"
        "detect_gaze, which groups movements across successive windows. Its filter chains\n"
        "belong to the module: a process serves one gaze stream.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    gb::bind_gaze_params(m);
    gb::bind_direction_tables(m);
    gb::def_gaze_functions(m, {.gesture = false});

    const py::object notch = m.attr("WindowIIRNotchFilter");
    const py::object bandpass = m.attr("WindowButterBandpassFilter");
    const py::object chain = m.attr("WindowFilter");
    constexpr int fs = dev::eeg_sampling_rate;
    py::list notches;
    for (const dev::Notch& n : dev::eye_notches) notches.append(notch(n.frequency, n.quality, fs));
    gl::bind(m, "base_filter_eog", chain(notches));
    gl::bind(m, "eogl_filter", chain(py::list(py::make_tuple(bandpass(2, 0.3, 10, fs)))));
    gl::bind(m, "eogr_filter", chain(py::list(py::make_tuple(bandpass(2, 0.3, 10, fs)))));
    gb::def_detect_gaze(m, {.gesture = false});
}
