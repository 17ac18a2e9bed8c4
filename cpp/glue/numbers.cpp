/*
 * Turns Python numbers into C++ ones in two tiers: type checks and C arithmetic where the result
 * is sure to match, the interpreter's own operators for the rest. Conversions that fail rethrow
 * the pending Python error, except exact_double, which clears it and returns nothing.
 * window_length joins the tiers: it tries plain_samples_in, which is built on exact_double, and
 * otherwise multiplies in Python and reads the result through as_index.
 */
#include "numbers.hpp"

#include <cmath>
#include <zyvra/core/errors.hpp>

#include "callables.hpp"

namespace zyvra::glue {

namespace {

constinit Lazy py_int("builtins.int");
constinit Lazy py_mul("operator.mul");
constinit Lazy np_number("numpy.number");
constinit Lazy np_bool("numpy.bool_");
constinit Lazy np_timedelta64("numpy.timedelta64");
constinit Lazy np_complexfloating("numpy.complexfloating");

bool instance_of(PyObject* o, const Lazy& type) {
    const int r = PyObject_IsInstance(o, type.get().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

bool is_index(py::handle value) { return PyIndex_Check(value.ptr()) != 0; }

py::ssize_t as_index(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const py::ssize_t v = PyLong_AsSsize_t(index.ptr());
    // -1 is also a legitimate index, so only a pending error tells failure apart from it.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::size_t as_size(py::handle value) {
    const py::ssize_t v = as_index(value);
    if (v < 0) throw py::value_error("negative dimensions are not allowed");
    return static_cast<std::size_t>(v);
}

bool is_python_number(py::handle value) {
    return PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr());
}

bool is_real_number(py::handle value) {
    PyObject* o = value.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    if (instance_of(o, np_bool)) return true;
    return instance_of(o, np_number) && !instance_of(o, np_timedelta64) &&
           !instance_of(o, np_complexfloating);
}

std::optional<double> exact_double(py::handle value) {
    PyObject* v = value.ptr();
    // bool derives from int, so it has to be turned away before PyLong_Check would accept it as 0
    // or 1.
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
    // An int beyond long long comes back as -1 with overflow set and no error pending, so the
    // range test alone would let it through as -1.
    if (overflow || i > exact || i < -exact) return std::nullopt;
    return static_cast<double>(i);
}

std::optional<py::ssize_t> plain_samples_in(py::handle fs, py::handle seconds) {
    const std::optional<double> a = exact_double(fs), b = exact_double(seconds);
    if (!a || !b) return std::nullopt;
    const bool floats = py::isinstance<py::float_>(fs) || py::isinstance<py::float_>(seconds);
    const double p = *a * *b;
    if (!floats) {
        // Two ints of at most 53 bits: the double product is exact below 2**53.
        if (std::fabs(p) >= 9007199254740992.0) return std::nullopt;
        return static_cast<py::ssize_t>(p);
    }
    // int() raises for NaN and infinities, so they are left to Python. 9.2e18 lies just below
    // 2**63, which keeps the cast in range. For example, 250 * 0.25 is 62.5 and gives 62.
    if (!std::isfinite(p) || std::fabs(p) >= 9.2e18) return std::nullopt;
    return static_cast<py::ssize_t>(std::trunc(p));
}

py::ssize_t window_length(py::handle fs, py::handle seconds) {
    const std::optional<py::ssize_t> plain = plain_samples_in(fs, seconds);
    const py::ssize_t length = plain ? *plain : as_index(py_int(py_mul(fs, seconds)));
    // A product under one sample ends here: 100 * 0.005 is 0.5, which truncates to 0. Negative
    // lengths are returned as they are.
    if (length == 0) throw zyvra::ValueError("range() arg 3 must not be zero");
    return length;
}

}  // namespace zyvra::glue
