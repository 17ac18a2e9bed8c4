// Every module starts the same way: ZYVRA_MODULE(name, m) { ... } is PYBIND11_MODULE(name, m)
// { ... } with the module scope below opened around the body, and with a body that may fail
// the import with the Python error that stopped it, as a Python module's body does: an
// exception leaving the body reaches the importer as itself (a FileNotFoundError for
// a missing data file, say) instead of an ImportError("initialization failed") wrapping it. A
// body that fails leaves no module behind, so the next import runs it again; one that
// finished is reused when the module is imported again, as pybind11 does.
#pragma once

#include <pybind11/pybind11.h>

#include "pybind_internals.hpp"

namespace zyvra::glue {

namespace py = pybind11;

// The scope of a module body (ZYVRA_MODULE opens one around it): documentation strings are
// written by hand, so pybind11's generated signature lines are turned off while it lives, and
// the core's errors are translated into Python exceptions (errors.hpp).
class ModuleScope {
public:
    ModuleScope();

private:
    py::options options_;
};

// Runs `body` on the module object `pm` under the rules above; 0, or -1 with the error set.
int run_module_body(PyObject* pm, void (*body)(pybind11::module_&)) noexcept;

}  // namespace zyvra::glue

#define ZYVRA_MODULE(name, variable)                                                           \
    static void PYBIND11_CONCAT(zyvra_body_, name)(::pybind11::module_&);                      \
    PYBIND11_MODULE_PYINIT(name)                                                                \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                 \
        return ::zyvra::glue::run_module_body(pm, &PYBIND11_CONCAT(zyvra_body_, name));       \
    }                                                                                           \
    void PYBIND11_CONCAT(zyvra_body_, name)(::pybind11::module_ & variable)
