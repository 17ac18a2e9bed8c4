/*
 * Applies Python's and numpy's rules for arguments from C++, and builds results in their types.
 * The rate readers take real numbers directly and hand any other object to a RateStep, which does
 * the arithmetic on it for the sake of the error; if none comes, real_value reads the number.
 * Array arguments become contiguous float64 runs, either in place or in copies owned by the object
 * that exposes them. elementwise, in the header, loops over the runs that broadcast_operands
 * prepares.
 */
#include "pyrules.hpp"

#include <cstdint>
#include <limits>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/filter_design.hpp>

#include "callables.hpp"
#include "numbers.hpp"

namespace zyvra::glue {

namespace {

constinit Lazy np_float64("numpy.float64");
constinit Lazy np_broadcast_arrays("numpy.broadcast_arrays");
constinit Lazy np_int64("numpy.int64");
constinit Lazy np_isscalar("numpy.isscalar");
constinit Lazy py_abs("builtins.abs");

std::vector<py::ssize_t> shape_of(const Float64View& v) {
    std::vector<py::ssize_t> s(v.ndim());
    for (std::size_t k = 0; k < v.ndim(); ++k) s[k] = static_cast<py::ssize_t>(v.shape(k));
    return s;
}

}  // namespace

py::object float64_scalar(double value) {
    // Checked at the first call, under the GIL (no guarded static: finding the type may import
    // numpy, which lets other threads run): numpy's float64 derives from float and adds nothing
    // to its layout, so the value goes where a float keeps its own. Otherwise the type is
    // called.
    static constinit PyTypeObject* type = nullptr;
    static constinit bool checked = false;
    if (!checked) {
        auto* t = reinterpret_cast<PyTypeObject*>(np_float64.get().ptr());
        const bool float_layout =
            PyType_Check(reinterpret_cast<PyObject*>(t)) && PyType_IsSubtype(t, &PyFloat_Type) &&
            t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject)) &&
            t->tp_itemsize == 0 && t->tp_alloc != nullptr;
        // A null type together with checked set records that the layout did not match, so later
        // calls go straight to calling the type.
        type = float_layout ? t : nullptr;
        checked = true;
    }
    if (!type) return np_float64(value);
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    // tp_alloc bypasses float's constructor, so the value must be stored by hand before the object
    // is handed out.
    reinterpret_cast<PyFloatObject*>(obj)->ob_fval = value;
    return py::reinterpret_steal<py::object>(obj);
}

std::optional<double> float64_operand(py::handle x) {
    if (is_python_number(x)) return exact_double(x);
    // The type is compared by identity, so a subclass of float64 returns nothing. float32 does not
    // derive from float and lacks the layout this macro reads.
    if (py::type::handle_of(x).is(np_float64.get())) return PyFloat_AS_DOUBLE(x.ptr());
    return std::nullopt;
}

bool truth(py::handle x) {
    const int t = PyObject_IsTrue(x.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

double to_float(py::handle x) {
    // Exact floats only: a float subclass may define its own __float__, which PyNumber_Float
    // calls.
    if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
    PyObject* f = PyNumber_Float(x.ptr());
    if (!f) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

double as_number(py::handle x) {
    // float() would parse "2" or b"2" as 2.0, so text and bytes have to be refused before to_float
    // sees them.
    if (PyUnicode_Check(x.ptr()) || PyBytes_Check(x.ptr()))
        throw zyvra::TypeError(std::string("must be real number, not ") +
                               Py_TYPE(x.ptr())->tp_name);
    return to_float(x);
}

std::optional<double> design_rate(py::handle fs, bool allow_none) {
    if (fs.is_none()) {
        if (!allow_none) throw zyvra::ValueError("Sampling frequency can not be none.");
        return std::nullopt;
    }
    // numpy.isscalar accepts strings, so "125" passes here and to_float reads it as 125.0.
    if (!truth(np_isscalar(fs)))
        throw zyvra::ValueError("Sampling frequency fs must be a single scalar.");
    return to_float(fs);
}

// The quotients are discarded; the operators run for the exception they may raise. A type that
// supports both divisions, such as fractions.Fraction, comes through without one.
void one_over_rate(py::handle fs) { (void)(py::float_(1.0) / (py::int_(1) / fs)); }

void time_before_rate(py::handle fs) { (void)(py::float_(0.0) - py::int_(1) / fs); }

void band_design_rate(py::handle fs, double low, double high) {
    // The order-1 coefficients are discarded. The design runs before the division so that its
    // refusals of the rate or the edges are the ones the caller sees.
    const double edges[] = {low, high};
    (void)zyvra::dsp::butter(1, edges, zyvra::dsp::BandType::bandpass, design_rate(fs, true));
    one_over_rate(fs);
}

void halved_rate(py::handle fs) {
    (void)(fs / py::int_(2));
    one_over_rate(fs);
}

void epoch_samples_rate(py::handle fs) {
    (void)(fs * py::int_(30));
    one_over_rate(fs);
}

void count_over_rate(py::handle fs) { (void)(np_int64(1) / fs); }

void samples_times_rate(py::handle fs) {
    // For a scalar fs, numpy's refusal depends on the operand types and not on the length, so one
    // sample stands for a whole recording.
    py::array samples = new_array<double>({1});
    *data_of<double>(samples) = 1.0;
    (void)(samples * fs);
}

namespace {

// The value a real number stands for, as __float__ (or __index__) gives it.
double real_value(py::handle fs) {
    // Unlike to_float, this does not parse text: PyFloat_AsDouble raises TypeError for a string.
    const double r = PyFloat_AsDouble(fs.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

}  // namespace

int filter_order(py::handle order) {
    py::object n = py::reinterpret_borrow<py::object>(order);
    py::int_ as_int(n);
    // 2.5 becomes 2 and differs, -3 becomes 3 and differs, and "2" becomes 2, which is not equal
    // to the text; 4.0 equals 4 and passes.
    if (py_abs(as_int).not_equal(n)) return -1;
    if (as_int > py::int_(std::numeric_limits<int>::max())) {
        // scipy fails where numpy does, making an array of that many poles: too many to
        // index, too many bytes to address, or more than memory holds.
        constexpr auto most = std::numeric_limits<std::int64_t>::max();
        // The larger limit is tested first, since an order above it exceeds the next one too and
        // would get the wrong message.
        if (as_int > py::int_(most)) throw zyvra::ValueError("Maximum allowed size exceeded");
        // most / 8 is 2**60 - 1, so an order of 2**60 is refused here while 2**60 - 1 goes on to
        // the MemoryError.
        if (as_int > py::int_(most / 8))
            throw zyvra::ValueError(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
                "possible size.");
        // error_already_set picks up the pending Python error, so the error has to be set before
        // the throw.
        py::set_error(lazy("builtins.MemoryError"),
                      ("Unable to allocate the " + std::string(py::str(as_int)) +
                       " poles of a filter of that order")
                          .c_str());
        throw py::error_already_set();
    }
    // For ordinary numbers the tests above leave 0 to the largest int, so the narrowing keeps the
    // value.
    return static_cast<int>(as_index(as_int));
}

double rate_for_division(py::handle fs, RateStep first) {
    PyObject* o = fs.ptr();
    if (PyLong_Check(o)) {
        // A huge int overflows here but is no zero (float() then reports its size).
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v == 0 && overflow == 0) throw zyvra::ZeroDivisionError("division by zero");
    } else if (PyFloat_CheckExact(o) && PyFloat_AS_DOUBLE(o) == 0.0) {
        throw zyvra::ZeroDivisionError("float division by zero");
    } else if (!is_real_number(fs)) {
        first(fs);
    }
    // Also reached by an object that `first` accepted: Fraction(500, 2) survives one_over_rate and
    // is read as 250.0.
    return real_value(fs);
}

double rate_for_numpy(py::handle fs, RateStep first) {
    if (!is_real_number(fs)) first(fs);
    return real_value(fs);
}

py::object floor_divide(py::handle a, py::handle b) {
    PyObject* q = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!q) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(q);
}

OneChannel::OneChannel(py::handle x, const char* function, Float64View::Converter convert)
    : Float64Values(x, convert) {
    // The base class has already converted x, so a conversion error comes ahead of this one.
    if (view().ndim() != 1)
        throw zyvra::ValueError(std::string(function) +
                                " takes one channel: a 1-D array of samples, got " +
                                std::to_string(view().ndim()) + "-D");
}

// span_ points either into the array read by view_ or into copy_. Copying is deleted in the class,
// so no span can be left pointing into another object's buffer.
Float64Values::Float64Values(py::handle x, Float64View::Converter convert) : view_(x, convert) {
    if (view_.c_contiguous()) {
        span_ = view_.span();
    } else {
        copy_.resize(view_.size());
        view_.copy_to(copy_.data());
        span_ = copy_;
    }
}

namespace detail {

void set_tuple_item(py::tuple& t, std::size_t i, py::object item) {
    // The tuple steals the released reference, and the macro does not release what the slot held
    // before, so each slot may be filled only once.
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
}

// args must not be empty, because the common shape is taken from the first view.
Operands broadcast_operands(std::span<const py::object> args) {
    Operands ops;
    ops.views.reserve(args.size());
    bool same = true;
    for (const py::object& a : args) {
        ops.views.emplace_back(a);
        if (shape_of(ops.views.back()) != shape_of(ops.views.front())) same = false;
    }
    if (!same) {
        py::tuple all(args.size());
        for (std::size_t k = 0; k < args.size(); ++k) all[k] = args[k];
        // Shapes (3, 1) and (4,) both come back as (3, 4). The views are then rebuilt on the
        // broadcast arrays; a stretched operand repeats its values through strides, so it is
        // usually not contiguous and gets copied below.
        py::tuple b = np_broadcast_arrays(*all);
        ops.views.clear();
        for (std::size_t k = 0; k < args.size(); ++k) ops.views.emplace_back(b[k]);
    }
    ops.shape = shape_of(ops.views.front());
    ops.size = ops.views.front().size();
    // An operand read in place leaves its slot empty, so copies[k] always belongs to operand k.
    ops.copies.resize(args.size());
    for (std::size_t k = 0; k < args.size(); ++k) {
        const Float64View& v = ops.views[k];
        if (v.c_contiguous()) {
            ops.data.push_back(v.data());
        } else {
            ops.copies[k].resize(v.size());
            v.copy_to(ops.copies[k].data());
            ops.data.push_back(ops.copies[k].data());
        }
    }
    // Moving the struct carries the vectors' heap buffers along, so the pointers in data stay
    // valid; in a copy they would still point into the original's buffers.
    return ops;
}

py::array new_float64(const std::vector<py::ssize_t>& shape) {
    return new_array<double>(std::span<const py::ssize_t>(shape));
}

}  // namespace detail

void append(py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        // PyList_Append takes a reference of its own, so the caller keeps the one it holds.
        if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
    } else {
        list.attr("append")(item);
    }
}

void warn(py::handle category, const std::string& message, int stacklevel) {
    // This can run Python code, such as a replaced showwarning, so the GIL must be held;
    // HeardWarnings stores the core's warnings until issue() for that case.
    if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0)
        throw py::error_already_set();
}

void warn(zyvra::Warning w, int stacklevel) {
    warn(PyExc_RuntimeWarning, warning_text(w), stacklevel);
}

}  // namespace zyvra::glue
