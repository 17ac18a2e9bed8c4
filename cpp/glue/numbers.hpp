// Python numbers as C++ numbers, with the interpreter's own errors: indices and counts as
// operator.index reads them, and plain numbers where numpy would store them exactly.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace zyvra::glue {

namespace py = pybind11;

// Whether operator.index accepts value (it has __index__: ints, bools, numpy integers).
bool is_index(py::handle value);

// operator.index(value) as a Py_ssize_t: TypeError for a non-integer, OverflowError when
// it does not fit.
py::ssize_t as_index(py::handle value);

// as_index for a count or a dimension: ValueError "negative dimensions are not allowed"
// (numpy's message) below zero.
std::size_t as_size(py::handle value);

// A Python int or float (bool and everything else excluded) as a double, when the double
// holds it exactly (ints within 2**53); nothing otherwise. Raises nothing.
std::optional<double> exact_double(py::handle value);

// Whether value is exactly a Python int or float: a number numpy's arithmetic converts to the
// type of the array it meets, where a numpy number (numpy's float64 is a float subclass) keeps
// its own type.
bool is_python_number(py::handle value);

// Whether value is a real number numpy's arithmetic meets as a number of its own kind: a
// Python int or float (bools and numpy's float64 included) or a numpy boolean, integer or
// floating scalar. numpy's timedelta64, which numpy counts among its integers, and its other
// scalars (datetime64, text, records) are not; nor is any other object, whatever __float__ it
// has (Decimal, whose arithmetic refuses floats).
bool is_real_number(py::handle value);

// int(fs * seconds) computed without Python where that is certainly what the interpreter
// gives: two exact ints, or numbers that are exactly doubles with a float among them (IEEE
// product, then truncation). Nothing for anything else (numpy numbers, bools, huge or
// non-finite values): the caller computes it in Python then.
std::optional<py::ssize_t> plain_samples_in(py::handle fs, py::handle seconds);

// int(fs * seconds), the samples in `seconds` at rate `fs`, with the interpreter's arithmetic
// (truncated toward zero), for the step of a loop over windows: ValueError "range() arg 3
// must not be zero" for 0, as range() gives such a step.
py::ssize_t window_length(py::handle fs, py::handle seconds);

}  // namespace zyvra::glue
