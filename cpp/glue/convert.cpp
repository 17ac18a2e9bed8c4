#include "convert.hpp"

#include "pybind_internals.hpp"

namespace zyvra::glue {

namespace {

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

bool holds_real_numbers(const py::array& arr) {
    const char kind = arr.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

}  // namespace zyvra::glue
