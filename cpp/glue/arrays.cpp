/*
 * Moves numbers and bytes between Python objects and C++ memory. Arrays of a suitable type and
 * layout are read straight from numpy's array structure, flat lists and tuples of plain numbers
 * through the C API, and the remaining inputs go to numpy, whose errors then reach the caller.
 * Float64View and ByteView expose existing memory where they can; the float32 functions convert
 * and limit in one pass. Python references are created and read throughout, so the caller must
 * hold the GIL.
 */
#include "arrays.hpp"

#include "convert.hpp"
#include "numbers.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "callables.hpp"

namespace zyvra::glue {

namespace {

using npy = internals::NumpyApi;

const npy& api() { return internals::numpy_api(); }

// numpy's descriptor for a builtin type number: a lasting singleton, looked up once.
PyObject* builtin_descr(int typenum) {
    PyObject* d = api().PyArray_DescrFromType_(typenum);
    if (!d) throw py::error_already_set();
    return d;  // the reference is kept for the life of the process
}

template <typename T>
PyObject* descr_of() {
    // Looked up on the first call for each T and kept, so callers get a borrowed pointer.
    static PyObject* const d = builtin_descr(internals::numpy_type_num<T>);
    return d;
}

py::array new_from_descr(PyObject* descr, int nd, const Py_intptr_t* dims) {
    for (int k = 0; k < nd; ++k)
        if (dims[k] < 0) {
            PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
            throw py::error_already_set();
        }
    Py_INCREF(descr);  // NewFromDescr steals a reference to the descriptor
    // Null strides and data make numpy allocate C-ordered memory that is not initialised; the
    // caller has to fill it.
    PyObject* a = api().PyArray_NewFromDescr_(api().PyArray_Type_, descr, nd,
                                              const_cast<Py_intptr_t*>(dims), nullptr, nullptr,
                                              0, nullptr);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(a);
}

constexpr std::size_t kMaxDims = 64;  // numpy's limit (NPY_MAXDIMS in numpy 2)

}  // namespace

// ---- float64 in ------------------------------------------------------------------------

bool is_ndarray(py::handle x) { return api().PyArray_Check_(x.ptr()); }

// Reads the array structure without a check, so the argument must be an ndarray.
int dtype_num(py::handle array) {
    return internals::descr_fields(internals::array_fields(array.ptr()))->type_num;
}

bool Float64View::readable_in_place(py::handle x) {
    if (!is_ndarray(x)) return false;
    const auto* arr = internals::array_fields(x.ptr());
    const auto* d = internals::descr_fields(arr);
#if PY_LITTLE_ENDIAN
    // Only the mark of the opposite order disqualifies; numpy's native and not-applicable marks
    // pass.
    const bool native = d->byteorder != '>';
#else
    const bool native = d->byteorder != '<';
#endif
    // Aligned float64 storage has every stride a whole number of elements.
    return d->type_num == npy::NPY_DOUBLE_ && native && (arr->flags & npy::NPY_ARRAY_ALIGNED_);
}

py::object asarray_float64(py::handle x) { return as_float64(x); }

py::object numeric_window_conversion(py::handle x) { return numeric_window(x); }

// A null convert selects asarray_float64. in_place_ is set only when x itself is viewed, which
// tells callers whether the data is shared with the Python object.
Float64View::Float64View(py::handle x, Converter convert) {
    if (readable_in_place(x)) {
        take(py::reinterpret_borrow<py::object>(x));
        in_place_ = true;
        return;
    }
    py::object converted = convert ? convert(x) : asarray_float64(x);
    if (!readable_in_place(converted)) {
        // A conversion that kept an odd layout (byte-swapped, unaligned): one more copy.
        Py_INCREF(descr_of<double>());  // FromAny steals a reference to the descriptor
        // Asking for the native descriptor and alignment yields an array that take() can read
        // directly.
        converted = py::reinterpret_steal<py::object>(api().PyArray_FromAny_(
            converted.ptr(), descr_of<double>(), 0, 0,
            npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_FORCECAST_ | npy::NPY_ARRAY_ENSUREARRAY_,
            nullptr));
        if (!converted) throw py::error_already_set();
    }
    take(std::move(converted));
}

void Float64View::take(py::object array) {
    // This reference keeps the array alive; the pointers cached below belong to the array and are
    // valid only as long as it is held.
    array_ = std::move(array);
    const auto* arr = internals::array_fields(array_.ptr());
    data_ = reinterpret_cast<const double*>(arr->data);
    ndim_ = arr->nd;
    dims_ = arr->dimensions;
    strides_ = arr->strides;
}

std::size_t Float64View::size() const {
    // Starting from 1 gives a zero-dimensional array its one value.
    std::size_t n = 1;
    for (int k = 0; k < ndim_; ++k) n *= static_cast<std::size_t>(dims_[k]);
    return n;
}

bool Float64View::c_contiguous() const {
    py::ssize_t expect = sizeof(double);
    for (int k = ndim_; k-- > 0;) {
        // The stride of an axis of length 1 moves nothing, so its value is ignored. For shape (2,
        // 3) the other strides must be 24 and 8 bytes.
        if (dims_[k] == 1) continue;
        if (dims_[k] == 0) return true;
        if (strides_[k] != expect) return false;
        expect *= dims_[k];
    }
    return true;
}

// out must have room for size() values, which arrive in C order whatever the strides are.
void Float64View::copy_to(double* out) const {
    const std::size_t n = size();
    if (n == 0) return;
    if (c_contiguous()) {
        std::memcpy(out, data_, n * sizeof(double));
        return;
    }
    if (ndim_ == 1) {
        // Signed, because a reversed array has a negative stride and data_ then points at its last
        // element in memory.
        const std::ptrdiff_t s = stride(0);
        for (std::size_t i = 0; i < n; ++i) out[i] = data_[static_cast<std::ptrdiff_t>(i) * s];
        return;
    }
    // Any number of axes: walk the index like an odometer, last axis fastest.
    std::array<py::ssize_t, kMaxDims> idx{};
    // strides_ counts bytes, so offsets are taken from a char pointer.
    const char* base = reinterpret_cast<const char*>(data_);
    for (std::size_t i = 0; i < n; ++i) {
        py::ssize_t off = 0;
        for (int k = 0; k < ndim_; ++k) off += idx[static_cast<std::size_t>(k)] * strides_[k];
        std::memcpy(out + i, base + off, sizeof(double));
        for (int k = ndim_; k-- > 0;) {
            // Stops at the first axis that does not overflow; an axis that does goes back to 0 and
            // carries. Shape (2, 3) runs 0,0 then 0,1 then 0,2 then 1,0.
            if (++idx[static_cast<std::size_t>(k)] < dims_[k]) break;
            idx[static_cast<std::size_t>(k)] = 0;
        }
    }
}

// Returns the number of values read, or 0 when x is not a flat list or tuple of plain numbers that
// fits. After 0, out may already hold some values and must be ignored.
std::size_t read_number_list(py::handle x, std::span<double> out) {
    PyObject* seq = x.ptr();
    // Exact types only: a subclass may define its own iteration, which direct access to the items
    // would bypass.
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return 0;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n <= 0 || static_cast<std::size_t>(n) > out.size()) return 0;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = items[i];
        double d;
        // Accepts subclasses of float too, numpy.float64 among them.
        if (PyFloat_Check(v)) {
            d = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_CheckExact(v) || PyBool_Check(v)) {
            d = PyLong_AsDouble(v);  // rounded as float(v) rounds; too large: numpy decides
            // -1.0 is both a valid result and the error mark, so the error state decides. It is
            // cleared because the caller takes another route.
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
        } else {
            return 0;
        }
        out[static_cast<std::size_t>(i)] = d;
    }
    return static_cast<std::size_t>(n);
}

// Appends to out and leaves earlier contents alone. A single float among the items makes the kind
// float64, otherwise it is int64.
NumberListKind read_numbers(py::handle x, std::vector<double>& out) {
    PyObject* seq = x.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return NumberListKind::none;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n <= 0) return NumberListKind::none;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const std::size_t first = out.size();
    bool any_float = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = items[i];
        if (PyFloat_Check(v)) any_float = true;
        const std::optional<double> d = exact_double(v);
        if (!d) {
            // Drops the values added so far, so a refused list leaves out with the contents it
            // had.
            out.resize(first);
            return NumberListKind::none;
        }
        out.push_back(*d);
    }
    return any_float ? NumberListKind::float64 : NumberListKind::int64;
}

// ---- new arrays out --------------------------------------------------------------------

template <typename T>
py::array new_array(std::span<const py::ssize_t> shape) {
    if (shape.size() > kMaxDims) {
        PyErr_SetString(PyExc_ValueError, "too many dimensions");
        throw py::error_already_set();
    }
    // Left uninitialised on purpose: only the first shape.size() entries are filled and read.
    std::array<Py_intptr_t, kMaxDims> dims;
    std::copy(shape.begin(), shape.end(), dims.begin());
    return new_from_descr(descr_of<T>(), static_cast<int>(shape.size()), dims.data());
}

template <typename T>
py::array new_array(std::span<const std::size_t> shape) {
    if (shape.size() > kMaxDims) {
        PyErr_SetString(PyExc_ValueError, "too many dimensions");
        throw py::error_already_set();
    }
    std::array<Py_intptr_t, kMaxDims> dims;
    // A length too large for the signed type turns negative here and is refused by new_from_descr.
    for (std::size_t k = 0; k < shape.size(); ++k) dims[k] = static_cast<Py_intptr_t>(shape[k]);
    return new_from_descr(descr_of<T>(), static_cast<int>(shape.size()), dims.data());
}

// The templates are defined in a source file, so an element type used elsewhere must be
// instantiated in this list or linking fails.
#define ZYVRA_NEW_ARRAY(T)                                                  \
    template py::array new_array<T>(std::span<const py::ssize_t> shape); \
    template py::array new_array<T>(std::span<const std::size_t> shape);
ZYVRA_NEW_ARRAY(double)
ZYVRA_NEW_ARRAY(float)
ZYVRA_NEW_ARRAY(std::int64_t)
ZYVRA_NEW_ARRAY(std::int32_t)
ZYVRA_NEW_ARRAY(std::uint8_t)
ZYVRA_NEW_ARRAY(bool)
#undef ZYVRA_NEW_ARRAY

py::array array_of(std::span<const double> values) {
    const std::size_t n[1] = {values.size()};
    py::array out = new_array<double>(std::span<const std::size_t>(n));
    if (!values.empty()) std::memcpy(data_of<double>(out), values.data(), values.size_bytes());
    return out;
}

// ---- float32 out -----------------------------------------------------------------------

namespace {

inline float limited(float v, Float32Limits l) {
    // numpy.clip's order of tests: NaN fails both and stays, -0.0 is not below 0.
    if (v < l.lo) return l.lo;
    if (v > l.hi) return l.hi;
    return v;
}

// Python ints up to 2**53 become doubles exactly, so the one rounding to float32 is numpy's.
constexpr long long kExactIntLimit = 1LL << 53;

// The values of a flat list or tuple of Python numbers as doubles; false (and nothing read)
// for anything else.
bool read_python_numbers(PyObject* seq, std::vector<double>& out) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n == 0) return false;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    // Resized before the items are checked, so after a false return the contents must not be used.
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = items[i];
        double d;
        if (PyFloat_Check(v)) {
            d = PyFloat_AS_DOUBLE(v);
        } else if (PyBool_Check(v)) {
            // Bools need their own branch: bool is a subclass of int, which the exact test below
            // does not accept.
            d = v == Py_True ? 1.0 : 0.0;
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long k = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow != 0 || (k == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            // 2**53 + 1 has no exact double; it would be rounded once here and again to float32,
            // so numpy gets it instead.
            if (k > kExactIntLimit || k < -kExactIntLimit) return false;
            d = static_cast<double>(k);
        } else {
            return false;
        }
        out[static_cast<std::size_t>(i)] = d;
    }
    return true;
}

bool native_order(const internals::DescrFields* d) {
#if PY_LITTLE_ENDIAN
    return d->byteorder != '>';
#else
    return d->byteorder != '<';
#endif
}

template <typename T>
void copy_as_float32(const internals::ArrayFields* a, float* out, Float32Limits l) {
    std::size_t n = 1;
    bool contiguous = true;
    py::ssize_t expect = sizeof(T);
    for (int k = a->nd; k-- > 0;) {
        n *= static_cast<std::size_t>(a->dimensions[k]);
        // Compares strides with those of a packed C-ordered array, from the last axis outwards. A
        // mismatch only selects the slower walk below.
        if (a->dimensions[k] != 1 && a->strides[k] != expect) contiguous = false;
        expect *= a->dimensions[k];
    }
    if (n == 0) return;
    if (contiguous) {
        const T* src = reinterpret_cast<const T*>(a->data);
        // The limits apply after rounding to float, so a double slightly above hi may already have
        // become hi.
        for (std::size_t i = 0; i < n; ++i) out[i] = limited(static_cast<float>(src[i]), l);
        return;
    }
    // Any strides: walk the index like an odometer, last axis fastest.
    std::array<py::ssize_t, kMaxDims> idx{};
    const int nd = a->nd;
    for (std::size_t i = 0; i < n; ++i) {
        py::ssize_t off = 0;
        for (int k = 0; k < nd; ++k) off += idx[static_cast<std::size_t>(k)] * a->strides[k];
        T v;
        std::memcpy(&v, a->data + off, sizeof(T));
        out[i] = limited(static_cast<float>(v), l);
        for (int k = nd; k-- > 0;) {
            if (++idx[static_cast<std::size_t>(k)] < a->dimensions[k]) break;
            idx[static_cast<std::size_t>(k)] = 0;
        }
    }
}

using Float32Copy = void (*)(const internals::ArrayFields*, float*, Float32Limits);

// The one-pass reader of an array's element type; null for types numpy must convert.
Float32Copy float32_copier(py::handle x) {
    if (!is_ndarray(x)) return nullptr;
    const auto* a = internals::array_fields(x.ptr());
    const auto* d = internals::descr_fields(a);
    if (!native_order(d) || !(a->flags & npy::NPY_ARRAY_ALIGNED_)) return nullptr;
    // numpy's type numbers follow the C types, so long and long long need separate cases even
    // where they have the same size.
    switch (d->type_num) {
        case npy::NPY_BOOL_: return &copy_as_float32<bool>;
        case npy::NPY_BYTE_: return &copy_as_float32<signed char>;
        case npy::NPY_UBYTE_: return &copy_as_float32<unsigned char>;
        case npy::NPY_SHORT_: return &copy_as_float32<short>;
        case npy::NPY_USHORT_: return &copy_as_float32<unsigned short>;
        case npy::NPY_INT_: return &copy_as_float32<int>;
        case npy::NPY_UINT_: return &copy_as_float32<unsigned int>;
        case npy::NPY_LONG_: return &copy_as_float32<long>;
        case npy::NPY_ULONG_: return &copy_as_float32<unsigned long>;
        case npy::NPY_LONGLONG_: return &copy_as_float32<long long>;
        case npy::NPY_ULONGLONG_: return &copy_as_float32<unsigned long long>;
        case npy::NPY_FLOAT_: return &copy_as_float32<float>;
        case npy::NPY_DOUBLE_: return &copy_as_float32<double>;
        default: return nullptr;
    }
}

py::ssize_t count_of(std::span<const py::ssize_t> shape) {
    // An empty shape counts one value. A shape such as {-1, 3} gives a negative count that matches
    // no input, so float32_values leaves the inference to numpy's reshape.
    py::ssize_t n = 1;
    for (py::ssize_t d : shape) n *= d;
    return n;
}

py::tuple shape_tuple(std::span<const py::ssize_t> shape) {
    py::tuple t(shape.size());
    for (std::size_t k = 0; k < shape.size(); ++k) t[k] = py::int_(shape[k]);
    return t;
}

}  // namespace

// For a list this converts all the items and discards them, so the test costs about as much as the
// read itself.
bool float32_readable(py::handle x) {
    if (float32_copier(x)) return true;
    std::vector<double> values;
    return read_python_numbers(x.ptr(), values);
}

namespace {

// x read in one pass into the `count` floats that `target()` hands out (asked for only once x
// is known to hold exactly `count` values); false when x is not read in one pass or holds
// another number of values.
template <typename Target>
bool read_float32(py::handle x, py::ssize_t count, Float32Limits l, Target&& target) {
    if (Float32Copy copy = float32_copier(x)) {
        const auto* a = internals::array_fields(x.ptr());
        py::ssize_t n = 1;
        for (int k = 0; k < a->nd; ++k) n *= a->dimensions[k];
        if (n != count) return false;
        copy(a, target(), l);
        return true;
    }
    std::vector<double> values;
    // A flat list may fill a shape of several axes; only the count has to agree, and the values go
    // in C order.
    if (!read_python_numbers(x.ptr(), values) || static_cast<py::ssize_t>(values.size()) != count)
        return false;
    float* o = target();
    for (std::size_t i = 0; i < values.size(); ++i) o[i] = limited(static_cast<float>(values[i]), l);
    return true;
}

}  // namespace

// False means that nothing was written: the target is requested only after type and count have
// been accepted.
bool write_float32_values(py::handle x, std::span<float> out, Float32Limits l) {
    return read_float32(x, static_cast<py::ssize_t>(out.size()), l, [&] { return out.data(); });
}

py::array float32_values(py::handle x, std::span<const py::ssize_t> shape, Float32Limits l) {
    py::array out;
    // The array is allocated inside the callback, so an input that is refused costs no allocation.
    if (read_float32(x, count_of(shape), l, [&] {
            out = new_array<float>(shape);
            return data_of<float>(out);
        }))
        return out;
    // numpy converts (and raises), limits are applied to its fresh copy, and its reshape
    // raises for another number of values.
    py::array arr = py::reinterpret_steal<py::array>(
        lazy("numpy.array")(x, py::arg("dtype") = lazy("numpy.float32"), py::arg("order") = "C")
            .release());
    // With both limits infinite the clamp would change nothing, so the extra pass is skipped.
    if (l.lo != -std::numeric_limits<float>::infinity() ||
        l.hi != std::numeric_limits<float>::infinity()) {
        float* o = data_of<float>(arr);
        const auto n = static_cast<std::size_t>(arr.size());
        for (std::size_t i = 0; i < n; ++i) o[i] = limited(o[i], l);
    }
    return py::reinterpret_steal<py::array>(arr.attr("reshape")(shape_tuple(shape)).release());
}

// ---- written in place -------------------------------------------------------------------

template <typename T>
std::optional<std::span<T>> writable_run(py::handle x) {
    // Returns a span over the array's own memory, so the caller must keep the array alive. Other
    // arrays give nullopt and not a converted copy, because writes to a copy would not reach the
    // caller's array.
    if (!is_ndarray(x)) return std::nullopt;
    const auto* a = internals::array_fields(x.ptr());
    const auto* d = internals::descr_fields(a);
    constexpr int wanted =
        npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_WRITEABLE_;
    if (a->nd != 1 || d->type_num != internals::numpy_type_num<T> ||
        !native_order(d) || (a->flags & wanted) != wanted)
        return std::nullopt;
    return std::span<T>(reinterpret_cast<T*>(a->data), static_cast<std::size_t>(a->dimensions[0]));
}
template std::optional<std::span<float>> writable_run<float>(py::handle);
template std::optional<std::span<double>> writable_run<double>(py::handle);

// ---- bytes in --------------------------------------------------------------------------

ByteView::ByteView(py::handle obj) {
    // Cheapest route first: the array structure, then the buffer protocol, then a conversion by
    // numpy.
    if (try_uint8_array(obj)) return;
    if (try_buffer(obj)) return;
    // The reference is released into a static and kept for the life of the process, so no
    // destructor touches Python during shutdown.
    static PyObject* const contiguous =
        py::object(py::module_::import("numpy").attr("ascontiguousarray")).release().ptr();
    // dtype converts values and does not reinterpret memory: an int64 array of 1 and 2 becomes two
    // bytes. owned_ keeps the result alive while data_ points into it.
    owned_ = py::reinterpret_borrow<py::object>(contiguous)(obj, py::arg("dtype") = "uint8")
                 .attr("reshape")(-1);
    if (!try_uint8_array(owned_) && !try_buffer(owned_)) {
        PyErr_SetString(PyExc_TypeError, "a bytes-like object is required");
        throw py::error_already_set();
    }
}

ByteView::~ByteView() {
    // An export blocks its owner from resizing, as with a bytearray, so it must be released
    // exactly once.
    if (held_) PyBuffer_Release(&view_);
}

bool ByteView::has_buffer(py::handle obj) { return PyObject_CheckBuffer(obj.ptr()) != 0; }

// The link's queues hold 1-D uint8 arrays: read those straight from the array (no buffer
// export), the common case on the per-packet path.
bool ByteView::try_uint8_array(py::handle obj) {
    // Exact arrays only; subclasses go through the buffer protocol. No reference is taken, so obj
    // must stay alive as long as the view.
    if (Py_TYPE(obj.ptr()) != api().PyArray_Type_) return false;
    const auto* a = internals::array_fields(obj.ptr());
    const auto* d = internals::descr_fields(a);
    if (a->nd != 1 || d->type_num != npy::NPY_UBYTE_ || !(a->flags & npy::NPY_ARRAY_C_CONTIGUOUS_))
        return false;
    data_ = reinterpret_cast<const std::uint8_t*>(a->data);
    size_ = static_cast<std::size_t>(a->dimensions[0]);
    return true;
}

bool ByteView::try_buffer(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        // A failed request leaves an exception set; it is cleared because the constructor has
        // another route to try.
        PyErr_Clear();
        return false;
    }
    // An item size of 1 would also admit signed bytes and bools, hence the format test. A null
    // format means unsigned bytes.
    const bool bytes = view_.itemsize == 1 && view_.ndim == 1 &&
                       (view_.format == nullptr || std::strcmp(view_.format, "B") == 0);
    if (!bytes) {
        // Released here because held_ is still false and the destructor would skip it.
        PyBuffer_Release(&view_);
        return false;
    }
    held_ = true;
    data_ = static_cast<const std::uint8_t*>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len);
    return true;
}

py::array copy_bytes(py::handle obj) {
    // Must live until the copy is done, since it owns the export or the converted array that s
    // points into.
    ByteView v(obj);
    const auto s = v.span();
    py::array out = new_array<std::uint8_t>({static_cast<py::ssize_t>(s.size())});
    if (!s.empty()) std::memcpy(data_of<std::uint8_t>(out), s.data(), s.size());
    return out;
}

}  // namespace zyvra::glue
