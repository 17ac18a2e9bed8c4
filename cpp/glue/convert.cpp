#include "convert.hpp"

#include "callables.hpp"
#include "numbers.hpp"
#include "pybind_internals.hpp"

namespace zyvra::glue {

namespace {

constinit Lazy np_subtract("numpy.subtract");

// The dtype kinds numpy's arithmetic computes with.
bool numeric_kind(char kind) {
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

// Whether every element of an object array is a real number (is_real_number): what needs no
// trial of numpy's arithmetic.
bool all_real_numbers(const py::array& objects) {
    const auto flat = py::reinterpret_steal<py::array>(
        detail::from_any(objects, py::dtype("O"), py::array::c_style));
    auto* const* items = static_cast<PyObject* const*>(flat.data());
    for (py::ssize_t i = 0, n = flat.size(); i < n; ++i)
        if (!is_real_number(items[i])) return false;
    return true;
}

PyObject* from_descr(py::handle obj, PyObject* descr, int flags) {
    const auto& api = internals::numpy_api();
    // PyArray_FromAny steals the descriptor reference (a null one means "keep the dtype").
    PyObject* arr = api.PyArray_FromAny_(
        obj.ptr(), descr, 0, 0, internals::NumpyApi::NPY_ARRAY_ENSUREARRAY_ | flags, nullptr);
    if (!arr) throw py::error_already_set();
    return arr;
}

}  // namespace

PyObject* detail::from_any(py::handle obj, py::dtype dtype, int flags) {
    return from_descr(obj, dtype.release().ptr(), flags);
}

py::array as_array(py::handle obj) {
    return py::reinterpret_steal<py::array>(from_descr(obj, nullptr, 0));
}

Float64Array as_float64(py::handle obj) { return as_c_array<double>(obj); }

Float64Array numeric_window(py::handle obj) {
    if (py::isinstance<py::array>(obj) &&
        numeric_kind(py::reinterpret_borrow<py::array>(obj).dtype().kind()))
        return as_float64(obj);
    const py::array arr = as_array(obj);
    const char kind = arr.dtype().kind();
    if (numeric_kind(kind) || (kind == 'O' && all_real_numbers(arr))) return as_float64(arr);
    // Everything else is a number only if numpy's arithmetic with a float takes it. It refuses
    // None, text, datetimes, timedeltas, records and objects such as Decimal (whose arithmetic
    // refuses floats), all of which the float64 conversion alone would let through or read as
    // nan, with this TypeError.
    np_subtract(arr, 0.0);
    // What subtracts a float (Fraction, complex numbers) converts as numpy converts it.
    return as_float64(arr);
}

bool holds_real_numbers(const py::array& arr) {
    const char kind = arr.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

}  // namespace zyvra::glue
