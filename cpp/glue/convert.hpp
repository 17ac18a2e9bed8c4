// Array-likes to numpy arrays, with numpy's own conversions and errors. pybind11's
// array::ensure and array_t::ensure clear the error of a failed conversion (a ragged list, a
// text that is no number), which left callers raising a pybind11 internal error instead;
// every module converts its array input here.
#pragma once

#include <pybind11/numpy.h>

namespace zyvra::glue {

namespace py = pybind11;

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// np.asarray(obj): obj itself when it is already a plain ndarray; numpy's errors otherwise
// (ValueError for ragged nesting, MemoryError, ...).
py::array as_array(py::handle obj);

// np.asarray(obj, dtype=np.float64), C-ordered: no copy for such an array; otherwise numpy's
// conversions and errors (ValueError "could not convert string to float: 'abc'", None read as
// nan, ComplexWarning when the imaginary part is dropped).
Float64Array as_float64(py::handle obj);

// True for arrays of real numbers as scipy's filters take them: booleans, signed and unsigned
// integers, floats.
bool holds_real_numbers(const py::array& arr);

}  // namespace zyvra::glue
