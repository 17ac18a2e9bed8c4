// zyvratoolkit.STATE._states_calculator: the stand-in StatesCalculator that the STATE package
// hands to the session control until the real calculator is built from the state
// algorithms. It takes every call a session makes of a calculator with the session's
// arguments and computes no state: all_states keeps the session's start time and how many
// of each update came, so state.json and Streamer.SCORES show a session's ticks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding.hpp"
#include "module.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

void count(py::object self, const char* key) {
    py::object counts = py::object(self.attr("all_states"))[py::str("update_counts")];
    counts[py::str(key)] = py::object(counts[py::str(key)]) + py::int_(1);
}

const char* const kDoc = R"(StatesCalculator()

Stand-in states calculator: all_states holds "start_time" (the session id handed to
update_start_time, None before) and "update_counts" (the number of 1, 2, 5 and 30 second
updates received). No state is computed.
)";

}  // namespace

ZYVRA_MODULE(_states_calculator, m) {
    py::object cls = gl::make_class(m, "StatesCalculator", kDoc);
    gl::def_method(
        cls, "__init__",
        [](py::object self) {
            py::dict counts;
            for (const char* key : {"1s", "2s", "5s", "30s"}) counts[key] = 0;
            py::dict states;
            states["start_time"] = py::none();
            states["update_counts"] = counts;
            self.attr("all_states") = states;
        },
        "StatesCalculator.__init__(self)");
    // all_states is changed in place: the session hands out that very dictionary.
    gl::def_method(
        cls, "update_start_time",
        [](py::object self, py::object start_time) {
            py::object(self.attr("all_states"))[py::str("start_time")] = start_time;
        },
        "StatesCalculator.update_start_time(self, start_time)", py::arg("start_time"));
    gl::def_method(
        cls, "update_STATE_1s", [](py::object self, py::object) { count(self, "1s"); },
        "StatesCalculator.update_STATE_1s(self, data_1s)", py::arg("data_1s"));
    gl::def_method(
        cls, "update_STATE_2s",
        [](py::object self, py::object, py::object, py::object) { count(self, "2s"); },
        "StatesCalculator.update_STATE_2s(self, data_2s, data_30s, streaming_flow)",
        py::arg("data_2s"), py::arg("data_30s"), py::arg("streaming_flow"));
    gl::def_method(
        cls, "update_STATE_5s", [](py::object self, py::object) { count(self, "5s"); },
        "StatesCalculator.update_STATE_5s(self, data_5s)", py::arg("data_5s"));
    gl::def_method(
        cls, "update_STATE_30s", [](py::object self, py::object) { count(self, "30s"); },
        "StatesCalculator.update_STATE_30s(self, data_30s)", py::arg("data_30s"));
}
