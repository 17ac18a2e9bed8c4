/*
 * Fills a caller's array of n slots from a Python value, reading an exact tuple directly and
 * anything else through its iterator. Slots are overwritten as items arrive, so a later failure
 * throws with the earlier ones already replaced.
 */
#include "unpack.hpp"

#include <string>

namespace zyvra::glue::detail {

void unpack_into(py::handle value, py::object* out, std::size_t n) {
    PyObject* v = value.ptr();
    // A tuple of another length falls through to the iterator path, which raises the count error.
    if (PyTuple_CheckExact(v) && static_cast<std::size_t>(PyTuple_GET_SIZE(v)) == n) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, i));
        return;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") +
                                 Py_TYPE(v)->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::size_t got = 0;
    for (; got < n; ++got) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            // Null means either exhaustion or a raised exception; only the error indicator tells
            // them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected " + std::to_string(n) +
                                  ", got " + std::to_string(got) + ")");
        }
        out[got] = py::reinterpret_steal<py::object>(item);
    }
    // With n = 3, a fourth item is consumed here just to detect the surplus.
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace zyvra::glue::detail
