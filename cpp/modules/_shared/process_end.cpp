#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "process_end.hpp"

#include "binding.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace zyvra::process_end {

namespace {

// The modules whose exit handlers remove files, and those handlers. A module that was never
// loaded made no file.
struct ExitCleanup {
    const char* module;
    const char* function;
};
constexpr ExitCleanup kExitCleanups[] = {
    {"zyvratoolkit.utils.model_store", "_remove_made_files"},
    {"zyvratoolkit.utils.service_link", "_remove_pending_logs"},
};

// The process ends whatever a step raises, an interrupt included: the exit status already
// tells how the session ended, and nobody is left to report to.
template <typename F>
void passing_over_errors(F&& step) {
    try {
        step();
    } catch (py::error_already_set&) {
    }
}

}  // namespace

void flush_standard_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        passing_over_errors([&] {
            py::object stream = gl::import("sys").attr(name);
            if (!stream.is_none()) stream.attr("flush")();
        });
    }
}

void end_process(py::handle os, int status) {
    py::object modules = gl::import("sys").attr("modules");
    for (const ExitCleanup& c : kExitCleanups) {
        passing_over_errors([&] {
            py::object module = modules.attr("get")(c.module);
            if (!module.is_none()) module.attr(c.function)();
        });
    }
    flush_standard_streams();
    os.attr("_exit")(status);
}

}  // namespace zyvra::process_end
