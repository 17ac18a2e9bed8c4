/*
 * Forwards the module-cache calls to pybind11's detail functions, keeping no state of its own
 * between them.
 */
#include "pybind_internals.hpp"

namespace zyvra::glue::internals {

void ensure_internals() { py::detail::ensure_internals(); }

bool module_finished(const py::str& name) { return py::detail::get_cached_module(name); }

void cache_finished_module(const py::module_& m) { py::detail::cache_completed_module(m); }

}  // namespace zyvra::glue::internals
