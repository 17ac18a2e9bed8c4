// numpy arrays and byte buffers at the boundary, without the copies the generic binding path
// makes: float64 data read in place whenever numpy's layout allows it (strided views
// included), new arrays made straight through numpy's C API, and a read-only byte view of
// bytes, bytearray, memoryview and uint8 arrays. These run on the per-chunk and per-packet
// paths, so none of them calls into Python unless the input has to be converted.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "pybind_internals.hpp"

namespace zyvra::glue {

namespace py = pybind11;

// ---- float64 in ------------------------------------------------------------------------

// A read-only float64 view of an array-like. A numpy float64 array in native byte order and
// aligned is read where it lies, whatever its strides; anything else is converted once (by
// default with as_float64 of convert.hpp: numpy.asarray(x, dtype=float64), so a bad input
// raises numpy's own error) and the view holds the converted array.
class Float64View {
public:
    // The conversion used when x cannot be read in place; it must return a numpy float64
    // array (or raise). Modules with their own rules for odd inputs pass their own.
    using Converter = py::object (*)(py::handle x);

    explicit Float64View(py::handle x, Converter convert = nullptr);

    // Whether x is a numpy float64 array this view would read in place (no Python call).
    static bool readable_in_place(py::handle x);

    const double* data() const { return data_; }
    std::size_t ndim() const { return static_cast<std::size_t>(ndim_); }
    std::size_t shape(std::size_t k) const { return static_cast<std::size_t>(dims_[k]); }
    // Stride of axis k counted in elements (negative for reversed views).
    std::ptrdiff_t stride(std::size_t k) const { return strides_[k] / ptrdiff_t(sizeof(double)); }
    std::size_t size() const;
    bool c_contiguous() const;
    // The array read: the caller's own or the converted one.
    const py::object& array() const { return array_; }
    // Whether the data is the caller's own storage (nothing was converted).
    bool in_place() const { return in_place_; }

    // The values as one contiguous run; only for a C-contiguous view.
    std::span<const double> span() const { return {data_, size()}; }
    // Copies the values in row-major order into out (size() values).
    void copy_to(double* out) const;

private:
    void take(py::object array);

    py::object array_;
    const double* data_ = nullptr;
    int ndim_ = 0;
    const py::ssize_t* dims_ = nullptr;
    const py::ssize_t* strides_ = nullptr;
    bool in_place_ = false;
};

// numpy.asarray(x, dtype=float64) (convert.hpp's as_float64): the default conversion of
// Float64View.
py::object asarray_float64(py::handle x);

// convert.hpp's numeric_window as a Float64View conversion, for a window that numpy's
// arithmetic works on next: Float64View(x, numeric_window_conversion). A float64 array read in
// place pays nothing more; None, text and objects that are no numbers raise numpy's TypeError.
py::object numeric_window_conversion(py::handle x);

// Whether x is a numpy array (or a subclass of it).
bool is_ndarray(py::handle x);
// The numpy type number of an array's dtype (NPY_DOUBLE...); x must be an array.
int dtype_num(py::handle array);
// Whether x is a numpy array whose elements are Ts (any byte order).
template <typename T>
bool is_array_of(py::handle x) {
    return is_ndarray(x) && dtype_num(x) == internals::numpy_type_num<T>;
}

// The values of a non-empty list or tuple of at most out.size() Python floats, ints and bools,
// as numpy.asarray(x, dtype=float64) gives them, read without numpy and without running any
// Python code; 0 for anything else (the caller then converts through numpy). For short
// coefficient lists that would otherwise go through numpy on every call.
std::size_t read_number_list(py::handle x, std::span<double> out);

// What numpy.asarray makes of a non-empty list or tuple of Python ints and floats (bools and
// anything else excluded): `int64` when every item is an int, `float64` when at least one is a
// float; the values are appended to `out` as doubles. An int a double does not hold exactly
// (beyond 2**53) or any other input gives `none` and leaves `out` as it was; the caller then
// converts through numpy. Reads the items without running any Python code.
enum class NumberListKind { none, int64, float64 };
NumberListKind read_numbers(py::handle x, std::vector<double>& out);

// ---- new arrays out --------------------------------------------------------------------

// A new C-ordered numpy array of `shape` with elements of T (float64, int64, uint8...), left
// uninitialised. A negative extent raises numpy's ValueError.
template <typename T>
py::array new_array(std::span<const py::ssize_t> shape);
template <typename T>
py::array new_array(std::initializer_list<py::ssize_t> shape) {
    return new_array<T>(std::span<const py::ssize_t>(shape.begin(), shape.size()));
}
// The same from an unsigned shape (the core's sizes).
template <typename T>
py::array new_array(std::span<const std::size_t> shape);

// A new 1-D float64 array holding a copy of `values`.
py::array array_of(std::span<const double> values);

// The first element of an array's storage (the array must hold Ts).
template <typename T>
T* data_of(py::handle array) {
    return reinterpret_cast<T*>(internals::array_fields(array.ptr())->data);
}

// ---- float32 out -----------------------------------------------------------------------

// Limits applied to every value after its conversion to float32, as numpy.clip applies them:
// NaN stays NaN and a value inside the limits keeps its bits (-0.0 included).
struct Float32Limits {
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
};

// numpy.array(x, dtype=float32), limited to `limits` and reshaped to `shape`, as a new
// C-ordered array of the caller's own: what a model input takes. Values are read in row-major
// order, so x's own layout does not matter, only its number of values; another number raises
// numpy's reshape ValueError. Arrays of booleans, integers, float32 or float64 (native byte
// order, any strides) and flat lists or tuples of Python floats, ints and bools are read in one
// pass without numpy; anything else is converted by numpy first, with numpy's errors.
py::array float32_values(py::handle x, std::span<const py::ssize_t> shape,
                         Float32Limits limits = {});

// float32_values written into `out` (out.size() values, row-major) in place of a new array,
// for a caller that owns a float32 buffer already (a model's input tensor): true when x is read
// in one pass (float32_readable) and holds exactly out.size() values; false otherwise, with out
// untouched, and the caller then goes through float32_values for numpy's conversion and errors.
bool write_float32_values(py::handle x, std::span<float> out, Float32Limits limits = {});

// Whether float32_values reads x in one pass: numpy.array(x, dtype=float32) would then surely
// succeed and give exactly the values float32_values reads (numpy's overflow warning for
// float64 values beyond float32's range is not repeated).
bool float32_readable(py::handle x);

// ---- written in place -------------------------------------------------------------------

// The values of a 1-D numpy array of Ts (float or double) as a span its caller may write, when
// the array lies in native byte order, aligned, contiguous and writeable; nothing otherwise.
template <typename T>
std::optional<std::span<T>> writable_run(py::handle x);

// ---- bytes in --------------------------------------------------------------------------

// A read-only view of a packet's bytes: 1-D uint8 numpy arrays, bytes, bytearray and
// memoryviews of bytes are read in place; anything else (a list of byte values, say) is
// converted once with numpy.ascontiguousarray(x, dtype="uint8") and raises numpy's error when
// it cannot be.
class ByteView {
public:
    explicit ByteView(py::handle obj);
    ~ByteView();
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    std::span<const std::uint8_t> span() const { return {data_, size_}; }

    // Whether obj exports a buffer (bytes, bytearray, memoryview, arrays...).
    static bool has_buffer(py::handle obj);

private:
    bool try_uint8_array(py::handle obj);
    bool try_buffer(py::handle obj);

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    Py_buffer view_{};
    bool held_ = false;
    py::object owned_;
};

// A new 1-D uint8 array holding a copy of the bytes of obj (any input ByteView takes).
py::array copy_bytes(py::handle obj);

}  // namespace zyvra::glue
