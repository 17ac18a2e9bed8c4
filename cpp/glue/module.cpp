/*
 * Runs a module body at import under the glue's options and error translation, and reports failure
 * as a pending Python error, because no C++ exception may leave the noexcept entry point.
 */
#include "module.hpp"

#include <exception>

#include "errors.hpp"
#include "pybind_internals.hpp"

namespace zyvra::glue {

namespace py = pybind11;

ModuleScope::ModuleScope() {
    options_.disable_function_signatures();
    register_core_errors();
}

int run_module_body(PyObject* pm, void (*body)(py::module_&)) noexcept {
    try {
        internals::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!internals::module_finished(m.attr("__spec__").attr("name"))) {
            ModuleScope scope;
            body(m);
            // Reached only when the body returns normally.
            internals::cache_finished_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        set_python_error(std::current_exception());
    }
    return -1;
}

}  // namespace zyvra::glue
