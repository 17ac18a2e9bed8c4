// Array-likes to numpy arrays, with numpy's own conversions and errors. pybind11's
// array::ensure and array_t::ensure clear the error of a failed conversion (a ragged list, a
// text that is no number), which left callers raising a pybind11 internal error instead;
// every module converts its array input here.
#pragma once

#include <pybind11/numpy.h>

namespace zyvra::glue {

namespace py = pybind11;

// A C-ordered array of T, as the conversions below make it.
template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

using Float64Array = CArray<double>;

namespace detail {
// numpy.asarray(obj, dtype) with `flags` (a new reference; numpy's error raised).
PyObject* from_any(py::handle obj, py::dtype dtype, int flags);
}  // namespace detail

// np.asarray(obj): obj itself when it is already a plain ndarray; numpy's errors otherwise
// (ValueError for ragged nesting, MemoryError, ...).
py::array as_array(py::handle obj);

// np.asarray(obj, dtype=np.float64), C-ordered: no copy for such an array; otherwise numpy's
// conversions and errors (ValueError "could not convert string to float: 'abc'", None read as
// nan, ComplexWarning when the imaginary part is dropped).
Float64Array as_float64(py::handle obj);

// as_float64 of a window of samples that numpy's arithmetic works on next (x * -1,
// x - np.mean(x), a filter's products with its float64 state). as_float64 reads None as nan,
// which would go on to poison every filter state it reaches, and takes datetimes, timedeltas
// and one-field records as numbers; here whatever numpy's subtraction of a float refuses (None,
// text, datetime64 and timedelta64 values, records, objects such as Decimal) is refused with
// that subtraction's TypeError, before the caller has moved any state. A numeric array
// (booleans, integers, floats, complex) pays one dtype check; only object, text and non-array
// input is looked at element by element.
Float64Array numeric_window(py::handle obj);

// np.ascontiguousarray(obj, dtype=T) with numpy's casting rules and errors: no copy for a
// C-ordered array of T (complex128, float32 and the like, where as_float64 does not fit).
template <typename T>
CArray<T> as_c_array(py::handle obj) {
    return py::reinterpret_steal<CArray<T>>(detail::from_any(
        obj, py::dtype::of<T>(), py::array::c_style | py::array::forcecast));
}

// True for arrays of real numbers as scipy's filters take them: booleans, signed and unsigned
// integers, floats.
bool holds_real_numbers(const py::array& arr);

}  // namespace zyvra::glue
