// Pieces of the interpreter's generator protocol shared by the glue's coroutine and
// generator types (not for modules).
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::glue::detail {

namespace py = pybind11;

// Takes the pending Python error as an exception instance, its traceback attached.
py::object fetch_error();

// Makes `exc` (an exception instance) the pending error.
void restore_error(const py::object& exc);

// Sets StopIteration carrying `value` (plain StopIteration for None or no value).
void set_stop_iteration(const py::object& value);

// The exception instance that throw(value) or the legacy throw(type[, value[, traceback]])
// delivers; null with the TypeError set for arguments the interpreter refuses.
py::object thrown_exception(PyObject* const* args, Py_ssize_t nargs);

// After a body's error became the pending error: a StopIteration leaking out of the body
// must not look like an ordinary end, so it is replaced by RuntimeError(`message`) caused
// by it (PEP 479).
void replace_leaked_stop_iteration(const char* message);

}  // namespace zyvra::glue::detail
