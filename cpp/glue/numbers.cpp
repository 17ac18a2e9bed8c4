#include "numbers.hpp"

namespace zyvra::glue {

py::ssize_t as_index(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const py::ssize_t v = PyLong_AsSsize_t(index.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::size_t as_size(py::handle value) {
    const py::ssize_t v = as_index(value);
    if (v < 0) throw py::value_error("negative dimensions are not allowed");
    return static_cast<std::size_t>(v);
}

std::optional<double> exact_double(py::handle value) {
    PyObject* v = value.ptr();
    if (PyBool_Check(v)) return std::nullopt;
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    if (!PyLong_Check(v)) return std::nullopt;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    constexpr long long exact = 1LL << 53;
    if (overflow || i > exact || i < -exact) return std::nullopt;
    return static_cast<double>(i);
}

}  // namespace zyvra::glue
