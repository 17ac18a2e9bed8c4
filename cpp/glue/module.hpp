// A module whose body may fail the import with the Python error that stopped it, as a Python
// module's body does: ZYVRA_MODULE(name, m) { ... } is PYBIND11_MODULE(name, m) { ... } except
// that an exception leaving the body reaches the importer as itself (a FileNotFoundError for
// a missing data file, say) instead of an ImportError("initialization failed") wrapping it. A
// body that fails leaves no module behind, so the next import runs it again; one that
// finished is reused when the module is imported again, as pybind11 does.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::glue {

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
