// Binding of the windowed filter classes, shared by the two editions of the module
// (zyvratoolkit.utils.SlidingFilters and zyvratoolkit.utils.SlidingFilters_focus), which
// differ only in which classes take a starting level and whether the zero-phase low-pass
// exists. The classes are plain Python classes whose design and delay-line state live in
// the instance __dict__ (callers read, replace and deep-copy them); filter_data reads b, a
// and z afresh at every call and stores the final state as a new array.
//
// A WindowFilter chain runs members of this module's own classes directly in C++ (chunks
// stay in C++ buffers between them); any other member, or one whose filter_data has been
// overridden, is called through Python, so the chain behaves exactly as calling each
// member's filter_data in turn.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zyvra/dsp/filter_design.hpp>
#include <zyvra/dsp/filtfilt.hpp>
#include <zyvra/dsp/lfilter.hpp>
#include <zyvra/dsp/window_filter.hpp>

#include "glue.hpp"

namespace zyvra::sliding {

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;

// What one edition offers.
struct Edition {
    bool has_zero_phase_lowpass;  // WindowButterLowpassFltFilter
    bool notch_accepts_scale;     // the notch takes (and ignores) a scale
    bool dc_takes_scale;          // the DC blocker starts from a given level
};

enum class Kind { notch, lowpass, lowpass_zero_phase, highpass, bandpass, dc_blocker, chain };

// Classes of this module whose filter_data may run without a Python call.
struct Native {
    PyObject* cls;
    PyObject* filter_data;  // the class attribute as bound at module load
    Kind kind;
    unsigned int plain_version = 0;  // class version last found plain (see class_is_plain)
};

inline std::vector<Native>& natives() {
    // Entries hold strong references for the life of the process: a second module
    // initialisation adds its own classes beside the first ones.
    static std::vector<Native> list;
    return list;
}

// Attribute names read on every filtering call, interned once (never freed).
struct Names {
    py::handle b, a, z, filters, filter_data;
};

inline const Names& names() {
    static const Names n{PyUnicode_InternFromString("b"), PyUnicode_InternFromString("a"),
                         PyUnicode_InternFromString("z"), PyUnicode_InternFromString("filters"),
                         PyUnicode_InternFromString("filter_data")};
    return n;
}

// ---- conversions -----------------------------------------------------------------------

[[noreturn]] inline void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

inline py::object np_asarray(py::handle x) {
    static PyObject* fn = py::object(py::module_::import("numpy").attr("asarray")).release().ptr();
    return py::reinterpret_borrow<py::object>(fn)(x);
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Native-endian, aligned, C-contiguous float64: usable in place. (Cheaper than array_t's
// check, which asks numpy's casting machinery whether the dtypes are equivalent.)
inline bool is_plain_doubles(py::handle x) {
    const auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(x.ptr())) return false;
    const auto* arr = py::detail::array_proxy(x.ptr());
    const auto* d = py::detail::array_descriptor_proxy(arr->descr);
    constexpr int need = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_;
#if PY_LITTLE_ENDIAN
    const bool native = d->byteorder != '>';
#else
    const bool native = d->byteorder != '<';
#endif
    return d->type_num == py::detail::npy_api::NPY_DOUBLE_ && native &&
           (arr->flags & need) == need;
}

// np.asarray(x) as C-ordered float64, for the numeric types lfilter accepts. Complex data
// is refused: the filters are defined for real signals.
inline Doubles real_array(py::handle x) {
    if (is_plain_doubles(x)) return py::reinterpret_borrow<Doubles>(x);
    py::array arr = py::reinterpret_borrow<py::array>(
        py::isinstance<py::array>(x) ? py::reinterpret_borrow<py::object>(x) : np_asarray(x));
    const char kind = arr.dtype().kind();
    if (kind == 'c') raise(PyExc_TypeError, "the windowed filters take real numbers only");
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        raise(PyExc_NotImplementedError,
              "input type '" + std::string(py::str(arr.dtype())) + "' not supported");
    return Doubles::ensure(arr);
}

// Filter coefficients as lfilter reads them (np.atleast_1d, non-empty, one dimension).
struct Coefficients {
    Doubles holder;
    std::span<const double> values;
};

inline Coefficients coefficients(py::handle value, const char* name) {
    Doubles arr = real_array(value);
    if (arr.ndim() == 0) arr = Doubles::ensure(arr.reshape({py::ssize_t(1)}));
    if (arr.ndim() != 1 || arr.size() == 0)
        raise(PyExc_ValueError, std::string("Parameter ") + name +
                                    " is not a non-empty 1d array, since " + name + ".shape=" +
                                    std::string(py::str(arr.attr("shape"))) + "!");
    return {arr, {arr.data(), static_cast<std::size_t>(arr.size())}};
}

inline double to_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)); }

// The Butterworth order as scipy takes it: an integer, or a float with an integral value.
inline int to_order(py::handle v) {
    const char* msg = "Filter order must be a nonnegative integer";
    if (PyIndex_Check(v.ptr())) {
        const Py_ssize_t n = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (n < 0 || n > INT_MAX) raise(PyExc_ValueError, msg);
        return static_cast<int>(n);
    }
    double d = 0;
    try {
        d = to_double(v);
    } catch (py::error_already_set&) {
        raise(PyExc_ValueError, msg);
    }
    if (!std::isfinite(d) || d < 0 || d > INT_MAX || d != std::floor(d))
        raise(PyExc_ValueError, msg);
    return static_cast<int>(d);
}

// A numpy shape, kept without allocating (numpy arrays have at most 64 dimensions). Only the
// dimensions in use are ever written or copied.
class Shape {
public:
    Shape() = default;
    Shape(const Shape& o) : n_(o.n_) { std::copy(o.begin(), o.end(), dims_.begin()); }
    Shape& operator=(const Shape& o) {
        n_ = o.n_;
        std::copy(o.begin(), o.end(), dims_.begin());
        return *this;
    }

    void push_back(std::size_t v) { dims_.at(n_++) = v; }
    void assign(std::size_t count, std::size_t v) {
        n_ = 0;
        while (n_ < count) push_back(v);
    }
    std::size_t size() const { return n_; }
    std::size_t operator[](std::size_t k) const { return dims_[k]; }
    const std::size_t* begin() const { return dims_.data(); }
    const std::size_t* end() const { return dims_.data() + n_; }
    operator std::span<const std::size_t>() const { return {dims_.data(), n_}; }

private:
    std::array<std::size_t, 64> dims_;
    std::size_t n_ = 0;
};

// A fresh C-ordered float64 array (uninitialised). Straight through numpy's C API: this runs
// several times per filtered window.
inline py::array new_doubles(std::span<const std::size_t> shape) {
    const auto& api = py::detail::npy_api::get();
    std::array<Py_intptr_t, 64> dims;
    if (shape.size() > dims.size()) raise(PyExc_ValueError, "too many dimensions");
    std::copy(shape.begin(), shape.end(), dims.begin());
    // numpy's float64 descriptor is a lasting singleton; NewFromDescr takes a reference to it.
    static PyObject* const descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    Py_INCREF(descr);
    PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr,
                                              static_cast<int>(shape.size()), dims.data(),
                                              nullptr, nullptr, 0, nullptr);
    if (!arr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(arr);
}

inline py::array new_doubles(std::size_t n) {
    const std::size_t shape[1] = {n};
    return new_doubles(shape);
}

inline double* doubles_of(py::handle arr) {
    return reinterpret_cast<double*>(py::detail::array_proxy(arr.ptr())->data);
}

// A chunk between filters: numpy storage borrowed from the caller, or an array this call
// made, which nobody else has seen yet, so the next filter may write into it in place.
// (Plain handles here: a default-constructed array_t would allocate an empty array.)
struct Chunk {
    py::object holder;  // the borrowed array, or ours
    double* values = nullptr;
    Shape shape;  // the chunk's shape (ours may still have an older one)
    bool owned = false;
    bool float32 = false;  // the caller's data was float32 (filtfilt pads it in float32)

    std::size_t size() const {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        return n;
    }
    std::span<const double> data() const { return {values, size()}; }

    // Where the next step writes: in place when the chunk is ours, else a new array of the
    // chunk's shape (which becomes the chunk once the step has succeeded).
    double* output(py::object& fresh) const {
        if (owned) return values;
        fresh = new_doubles(shape);
        return doubles_of(fresh);
    }
    void take(py::object fresh) {
        if (fresh) {
            holder = std::move(fresh);
            values = doubles_of(holder);
            owned = true;
        }
        float32 = false;
    }
};

inline Chunk chunk_from(py::handle x) {
    Chunk c;
    if (py::isinstance<py::array>(x)) {
        const auto* d = py::detail::array_descriptor_proxy(py::detail::array_proxy(x.ptr())->descr);
        c.float32 = d->type_num == py::detail::npy_api::NPY_FLOAT_;
    }
    Doubles arr = real_array(x);
    c.values = const_cast<double*>(arr.data());  // read only: never written while borrowed
    for (py::ssize_t k = 0; k < arr.ndim(); ++k)
        c.shape.push_back(static_cast<std::size_t>(arr.shape(k)));
    c.holder = std::move(arr);
    return c;
}

// The chunk as a new array of its shape: ours as it is (reshaped when a step flattened it),
// a borrowed one copied.
inline py::object chunk_to_array(const Chunk& c) {
    if (c.owned) {
        const auto* arr = py::detail::array_proxy(c.holder.ptr());
        bool same = static_cast<std::size_t>(arr->nd) == c.shape.size();
        for (std::size_t k = 0; same && k < c.shape.size(); ++k)
            same = static_cast<std::size_t>(arr->dimensions[k]) == c.shape[k];
        if (same) return c.holder;
        std::vector<py::ssize_t> shape(c.shape.begin(), c.shape.end());
        return py::reinterpret_borrow<py::array>(c.holder).reshape(shape);
    }
    py::array out = new_doubles(c.shape);
    auto d = c.data();
    if (!d.empty()) std::memcpy(doubles_of(out), d.data(), d.size() * sizeof(double));
    return out;
}

// Below this many multiply-adds the GIL round trip costs more than the filtering.
constexpr std::size_t kReleaseGilWork = std::size_t(1) << 16;

// ---- instance state -----------------------------------------------------------------------

// The registered class of `obj` when it is exactly one of this module's classes.
inline Native* native_class(py::handle obj) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    for (Native& n : natives())
        if (reinterpret_cast<PyObject*>(tp) == n.cls) return &n;
    return nullptr;
}

// Whether the class is as this module made it in what filtering relies on: attribute access is
// the generic one, filter_data is still its own and it defines none of b, a, z (so an instance's
// attributes of those names are found in, and stored to, its __dict__). Checked once per version
// of the class: the interpreter gives a class a new version tag whenever its attributes change.
inline bool class_is_plain(Native& n, PyTypeObject* tp) {
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr)
        return false;
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    const bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag;
    if (tagged && n.plain_version == tp->tp_version_tag) return true;
#endif
    PyObject* f = PyDict_GetItemWithError(tp->tp_dict, names().filter_data.ptr());
    if (!f && PyErr_Occurred()) throw py::error_already_set();
    if (f != n.filter_data) return false;
    for (py::handle key : {names().b, names().a, names().z}) {
        if (PyDict_GetItemWithError(tp->tp_dict, key.ptr())) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (tagged) n.plain_version = tp->tp_version_tag;
#endif
    return true;
}

inline py::object instance_dict(py::handle obj) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

// Reads and writes of a filter's b, a and z. For an instance of one of this module's classes
// that is still plain (see class_is_plain), they go straight to the instance __dict__, exactly
// where getattr and setattr would find and put them; otherwise through getattr and setattr.
struct Attrs {
    py::handle self;
    py::object dict;

    Attrs(py::handle obj, py::object d) : self(obj), dict(std::move(d)) {}

    explicit Attrs(py::handle obj) : self(obj) {
        Native* n = native_class(obj);
        if (n && class_is_plain(*n, Py_TYPE(obj.ptr()))) dict = instance_dict(obj);
    }

    py::object get(py::handle key) const {
        if (dict) {
            PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
            if (v) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return self.attr(key);  // a class attribute, or AttributeError
    }

    void set(py::handle key, py::handle value) const {
        if (dict) {
            if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0)
                throw py::error_already_set();
        } else {
            self.attr(key) = value;
        }
    }
};

// ---- one filter's step ---------------------------------------------------------------

// A stateful filter's step once its b, a and z have been read (lfilter's checks done).
struct StepInputs {
    Coefficients b, a;
    Doubles z;
    std::size_t order;

    // One signal with a state of the right length: the common case, no layout needed.
    bool single_signal(const Chunk& c) const {
        return c.shape.size() == 1 && z.ndim() == 1 &&
               static_cast<std::size_t>(z.shape(0)) == order;
    }
};

inline StepInputs read_step(const Attrs& self, Chunk& c, bool flatten) {
    const Names& k = names();
    Coefficients b = coefficients(self.get(k.b), "b");
    Coefficients a = coefficients(self.get(k.a), "a");
    if (flatten) c.shape.assign(1, c.size());
    Doubles z = real_array(self.get(k.z));
    const std::size_t order = dsp::lfilter_state_size(b.values, a.values);
    return {std::move(b), std::move(a), std::move(z), order};
}

// A new 1-D state array holding a copy of the current state.
inline py::array state_copy(const StepInputs& in) {
    py::array zf = new_doubles(in.order);
    std::copy(in.z.data(), in.z.data() + in.order, doubles_of(zf));
    return zf;
}

// lfilter(b, a, x, zi=z) with the instance's current b, a and z; z is replaced by the final
// state only when the filtering succeeded.
inline void apply_step(const Attrs& self, Chunk& c, const StepInputs& in) {
    const auto x = c.data();
    py::object fresh;
    py::array zf;
    const bool big = x.size() * (in.order + 1) >= kReleaseGilWork;
    if (in.single_signal(c)) {
        const dsp::LinearFilter filter(in.b.values, in.a.values);
        zf = state_copy(in);
        double* zs = doubles_of(zf);
        double* y = c.output(fresh);
        if (big) {
            py::gil_scoped_release nogil;
            filter.run(x.data(), 1, y, 1, x.size(), zs);
        } else {
            filter.run(x.data(), 1, y, 1, x.size(), zs);
        }
    } else {
        const Doubles& z = in.z;
        std::vector<std::size_t> z_shape;
        for (py::ssize_t i = 0; i < z.ndim(); ++i)
            z_shape.push_back(static_cast<std::size_t>(z.shape(i)));
        const dsp::StateLayout layout = dsp::state_layout(c.shape, z_shape, in.order);
        zf = new_doubles(layout.shape);
        std::span<double> zs(doubles_of(zf), layout.rows * layout.order);
        dsp::broadcast_state({z.data(), static_cast<std::size_t>(z.size())}, z_shape, layout,
                             zs);
        std::span<double> y(c.output(fresh), x.size());
        if (big) {
            py::gil_scoped_release nogil;
            dsp::window_lfilter(in.b.values, in.a.values, x, y, zs, layout);
        } else {
            dsp::window_lfilter(in.b.values, in.a.values, x, y, zs, layout);
        }
    }
    self.set(names().z, zf);
    c.take(std::move(fresh));
}

inline void step_stateful(const Attrs& self, Chunk& c, bool flatten) {
    apply_step(self, c, read_step(self, c, flatten));
}

// The step of the filter that follows another in a chain, read ahead of time: only when that
// can neither run Python code nor fail, so that reading it early changes nothing. That is when
// b, a and z sit in the instance __dict__ as plain float64 arrays (b and a one-dimensional and
// non-empty, a[0] != 0) and z is one signal's state of the right length.
inline std::optional<StepInputs> read_step_ahead(const Attrs& self, std::size_t n) {
    if (!self.dict) return std::nullopt;
    const Names& k = names();
    PyObject* v[3];
    const py::handle keys[3] = {k.b, k.a, k.z};
    for (int i = 0; i < 3; ++i) {
        v[i] = PyDict_GetItemWithError(self.dict.ptr(), keys[i].ptr());
        if (!v[i]) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        if (!is_plain_doubles(v[i])) return std::nullopt;
    }
    auto b = py::reinterpret_borrow<Doubles>(v[0]);
    auto a = py::reinterpret_borrow<Doubles>(v[1]);
    auto z = py::reinterpret_borrow<Doubles>(v[2]);
    if (b.ndim() != 1 || a.ndim() != 1 || b.size() == 0 || a.size() == 0 || a.data()[0] == 0.0)
        return std::nullopt;
    StepInputs in{{b, {b.data(), static_cast<std::size_t>(b.size())}},
                  {a, {a.data(), static_cast<std::size_t>(a.size())}},
                  z,
                  0};
    in.order = dsp::lfilter_state_size(in.b.values, in.a.values);
    Chunk one;
    one.shape.assign(1, n);
    if (!in.single_signal(one)) return std::nullopt;
    return in;
}

// filtfilt(b, a, x) on the flattened chunk; nothing is carried between calls.
inline void step_zero_phase(const Attrs& self, Chunk& c) {
    Coefficients b = coefficients(self.get(names().b), "b");
    Coefficients a = coefficients(self.get(names().a), "a");
    c.shape.assign(1, c.size());
    dsp::FiltfiltOptions opt;
    opt.float32_input = c.float32;
    const std::vector<double> y = dsp::filtfilt(b.values, a.values, c.data(), opt);
    py::object out = new_doubles(c.shape);
    if (!y.empty()) std::memcpy(doubles_of(out), y.data(), y.size() * sizeof(double));
    c.owned = false;
    c.take(std::move(out));
}

// A chain member that can run in C++: an instance of one of this module's classes, still
// plain, whose filter_data is not shadowed on the instance.
struct Member {
    const Native* native = nullptr;
    py::object dict;  // the instance __dict__
};

inline Member native_of(py::handle m) {
    Native* n = native_class(m);
    if (!n || !class_is_plain(*n, Py_TYPE(m.ptr()))) return {};
    py::object d = instance_dict(m);
    const int shadowed = PyDict_Contains(d.ptr(), names().filter_data.ptr());
    if (shadowed < 0) throw py::error_already_set();
    if (shadowed) return {};
    return {n, std::move(d)};
}

// A chain's running value: a Python object, or a chunk held in C++ between native members.
struct Flow {
    py::object obj;
    Chunk chunk;
    bool in_cpp = false;
};

inline void run_members(py::handle chain, Flow& f);

inline bool is_stateful(Kind k) {
    return k != Kind::chain && k != Kind::lowpass_zero_phase;
}

inline void enter_cpp(Flow& f) {
    if (!f.in_cpp) {
        f.chunk = chunk_from(f.obj);
        f.in_cpp = true;
        f.obj = py::object();
    }
}

inline void run_native(const Member& member, py::handle m, Flow& f) {
    const Native& n = *member.native;
    if (n.kind == Kind::chain) {
        // A chain that holds itself recurses without end: RecursionError, as in Python.
        if (Py_EnterRecursiveCall(" in WindowFilter.filter_data")) throw py::error_already_set();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        run_members(m, f);
        return;
    }
    enter_cpp(f);
    const Attrs attrs(m, member.dict);
    switch (n.kind) {
        case Kind::lowpass_zero_phase:
            step_zero_phase(attrs, f.chunk);
            break;
        case Kind::dc_blocker:
            step_stateful(attrs, f.chunk, false);
            break;
        default:
            step_stateful(attrs, f.chunk, true);
    }
}

// Runs `first` (a stateful member of this module) and, when `second` is one too and both
// filter the same single signal, `second` with it in one pass (dsp::lfilter_cascade): same
// numbers and the same state updates as one after the other. Returns how many members ran.
inline int run_stateful_pair(const Member& m1, py::handle first, py::handle second, Flow& f) {
    enter_cpp(f);
    const Attrs a1(first, m1.dict);
    Chunk& c = f.chunk;
    const StepInputs in1 = read_step(a1, c, m1.native->kind != Kind::dc_blocker);
    std::optional<StepInputs> in2;
    std::optional<Attrs> a2;
    if (second && !second.is(first) && in1.single_signal(c)) {
        Member m2 = native_of(second);
        if (m2.native && is_stateful(m2.native->kind)) {
            a2.emplace(second, std::move(m2.dict));
            in2 = read_step_ahead(*a2, c.size());
        }
    }
    if (!in2) {
        apply_step(a1, c, in1);
        return 1;
    }
    const dsp::LinearFilter f1(in1.b.values, in1.a.values);
    const dsp::LinearFilter f2(in2->b.values, in2->a.values);
    py::array z1 = state_copy(in1);
    py::array z2 = state_copy(*in2);
    py::object fresh;
    const auto x = c.data();
    double* y = c.output(fresh);
    const auto run = [&] {
        dsp::lfilter_cascade(f1, doubles_of(z1), f2, doubles_of(z2), x.data(), y, x.size());
    };
    if (x.size() * (in1.order + in2->order + 2) >= kReleaseGilWork) {
        py::gil_scoped_release nogil;
        run();
    } else {
        run();
    }
    a1.set(names().z, z1);
    a2->set(names().z, z2);
    c.take(std::move(fresh));
    return 2;
}

inline void run_members(py::handle chain, Flow& f) {
    py::object filters = chain.attr(names().filters);
    auto run_one = [&](py::handle m, const Member& member) {
        if (member.native) {
            run_native(member, m, f);
            return;
        }
        if (f.in_cpp) {
            // Once handed to Python code the array is no longer private to this call.
            f.obj = chunk_to_array(f.chunk);
            f.chunk = Chunk();
            f.in_cpp = false;
        }
        f.obj = m.attr(names().filter_data)(f.obj);
    };
    PyObject* seq = filters.ptr();
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) {
        for (py::handle m : filters) run_one(m, native_of(m));
        return;
    }
    // A list or tuple: a stateful member may take the next one along (the length is read
    // afresh at each step, as iterating over a list does).
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        py::object m = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i));
        const Member member = native_of(m);
        if (member.native && is_stateful(member.native->kind)) {
            py::object next;
            if (i + 1 < PySequence_Fast_GET_SIZE(seq))
                next = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i + 1));
            i += run_stateful_pair(member, m, next, f) - 1;
            continue;
        }
        run_one(m, member);
    }
}

inline py::object finish(Flow& f) { return f.in_cpp ? chunk_to_array(f.chunk) : f.obj; }

// ---- designs ----------------------------------------------------------------------------

// b, a set first, then z = lfilter_zi(b, a) (times scale when one is given).
inline void set_design(py::handle self, const dsp::TransferFunction& tf, py::handle scale) {
    self.attr("b") = py::array_t<double>(static_cast<py::ssize_t>(tf.b.size()), tf.b.data());
    self.attr("a") = py::array_t<double>(static_cast<py::ssize_t>(tf.a.size()), tf.a.data());
    const std::vector<double> zi = dsp::lfilter_zi_checked(tf.b, tf.a);
    py::object z = py::array_t<double>(static_cast<py::ssize_t>(zi.size()), zi.data());
    if (scale) z = z * py::reinterpret_borrow<py::object>(scale);
    self.attr("z") = z;
}

// fs None: the frequencies are fractions of the Nyquist frequency, as scipy's butter takes.
inline std::optional<double> sampling_rate(py::handle fs) {
    if (fs.is_none()) return std::nullopt;
    return to_double(fs);
}

inline dsp::TransferFunction design_butter(py::handle self, dsp::BandType type) {
    const int order = to_order(self.attr("order"));
    if (type == dsp::BandType::bandpass) {
        const double wn[2] = {to_double(self.attr("low")), to_double(self.attr("high"))};
        return dsp::butter(order, wn, type, sampling_rate(self.attr("fs")));
    }
    const double wn[1] = {to_double(self.attr("cut"))};
    return dsp::butter(order, wn, type, sampling_rate(self.attr("fs")));
}

inline dsp::TransferFunction design_notch(py::handle self) {
    const double w0 = to_double(self.attr("w0"));
    const double q = to_double(self.attr("Q"));
    py::object fs = self.attr("fs");
    if (fs.is_none()) raise(PyExc_ValueError, "Sampling frequency can not be none.");
    return dsp::iirnotch(w0, q, to_double(fs));
}

// b = [1, -1], a = [1, -1 * alpha] as Python lists; z from lfilter_zi of those lists.
inline void set_dc_design(py::handle self, py::handle scale) {
    py::object alpha = self.attr("alpha");
    py::list b, a;
    b.append(1);
    b.append(-1);
    a.append(1);
    a.append(py::int_(-1) * alpha);
    self.attr("b") = b;
    self.attr("a") = a;
    Coefficients cb = coefficients(self.attr(names().b), "b");
    Coefficients ca = coefficients(self.attr(names().a), "a");
    const std::vector<double> zi = dsp::lfilter_zi_checked(cb.values, ca.values);
    py::object z = py::array_t<double>(static_cast<py::ssize_t>(zi.size()), zi.data());
    if (scale) z = z * py::reinterpret_borrow<py::object>(scale);
    self.attr("z") = z;
}

// ---- documentation ----------------------------------------------------------------------

inline std::string init_doc(const std::string& cls, const std::string& args,
                            const std::string& described) {
    return cls + ".__init__(self" + (args.empty() ? "" : ", " + args) + ")\n\nArguments:\n" +
           described;
}

inline std::string filter_doc(const std::string& cls, const std::string& summary,
                              const std::string& output) {
    return cls + ".filter_data(self, x)\n\n" + summary +
           "\n\ninput:\n    x: window of signal data (array-like of numbers)\n"
           "output:\n    " +
           output + "\n";
}

const char* const kStatefulSummary =
    "Filters one window of data, continuing from the state the previous window left.";
const char* const kFlatOutput =
    "filtered data: 1-D float array, the window flattened in row-major order";

inline std::string reinit_doc(const std::string& cls, bool scale, const std::string& summary) {
    return cls + ".initialize_filter_params(self" + (scale ? ", scale=1" : "") + ")\n\n" +
           summary;
}

// ---- classes ----------------------------------------------------------------------------

inline void register_native(py::object cls, Kind kind) {
    py::object fd = cls.attr("__dict__")["filter_data"];
    natives().push_back({cls.release().ptr(), fd.release().ptr(), kind});
}

// filter_data runs for every window of every channel, so it is called without pybind11's
// general dispatcher: a vectorcall C function taking x (also by keyword), bound to the class as
// a method descriptor (like the methods of built-in types), which the interpreter calls with
// self without making a bound method first. C++ exceptions are translated by the module's
// registered translators, as pybind11 would.
using FilterBody = py::object (*)(py::handle self, py::handle x);

template <FilterBody Body>
PyObject* call_filter_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    bool ok = nargs + nkw == 1;
    if (ok && nkw == 1)
        ok = PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "x") == 0;
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, "filter_data() takes self and one argument, x");
        return nullptr;
    }
    try {
        return Body(self, args[0]).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

template <FilterBody Body>
void def_filter_data(py::object cls, const std::string& doc) {
    // Lives as long as the descriptor (module initialisation may run more than once).
    auto* def = new PyMethodDef{"filter_data",
                                reinterpret_cast<PyCFunction>(
                                    reinterpret_cast<void (*)()>(&call_filter_data<Body>)),
                                METH_FASTCALL | METH_KEYWORDS, (new std::string(doc))->c_str()};
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (!descr) throw py::error_already_set();
    cls.attr("filter_data") = py::reinterpret_steal<py::object>(descr);
}

template <typename Step>
py::object filter_window(py::handle self, py::handle x, Step step) {
    Chunk c = chunk_from(x);
    step(Attrs(self), c);
    return chunk_to_array(c);
}

inline py::object filter_flattened(py::handle self, py::handle x) {
    return filter_window(self, x, [](const Attrs& a, Chunk& c) { step_stateful(a, c, true); });
}

inline py::object filter_shaped(py::handle self, py::handle x) {
    return filter_window(self, x, [](const Attrs& a, Chunk& c) { step_stateful(a, c, false); });
}

inline py::object filter_zero_phase(py::handle self, py::handle x) {
    return filter_window(self, x, [](const Attrs& a, Chunk& c) { step_zero_phase(a, c); });
}

inline py::object filter_chain(py::handle self, py::handle x) {
    Flow f;
    f.obj = py::reinterpret_borrow<py::object>(x);
    run_members(self, f);
    return finish(f);
}

inline void stateful_filter_data(py::object cls, const std::string& name, bool flatten) {
    const std::string doc = filter_doc(
        name, kStatefulSummary,
        flatten ? kFlatOutput : "filtered data: float array of the input's shape");
    if (flatten)
        def_filter_data<filter_flattened>(cls, doc);
    else
        def_filter_data<filter_shaped>(cls, doc);
}

inline void def_notch(py::module_& m, const Edition& ed) {
    const std::string n = "WindowIIRNotchFilter";
    py::object cls = gl::make_class(m, n.c_str(), "Class for real time IIR notch filtering.");
    gl::def_method(
        cls, "__init__",
        [](py::object self, py::object w0, py::object Q, py::object fs) {
            self.attr("w0") = w0;
            self.attr("Q") = Q;
            self.attr("fs") = fs;
            self.attr("initialize_filter_params")();
        },
        init_doc(n, "w0, Q, fs",
                 "    w0: frequency to remove, in Hz\n"
                 "    Q: quality factor (the notch is w0 / Q wide at -3 dB)\n"
                 "    fs: sampling rate in samples per second\n")
            .c_str(),
        py::arg("w0"), py::arg("Q"), py::arg("fs"));
    const char* summary =
        "Designs the notch from w0, Q and fs and resets the state to the steady state for a "
        "constant input of 1.";
    if (ed.notch_accepts_scale) {
        gl::def_method(
            cls, "initialize_filter_params",
            [](py::object self, py::object) { set_design(self, design_notch(self), py::handle()); },
            reinit_doc(n, true, std::string(summary) + " scale is accepted and not used.")
                .c_str(),
            py::arg("scale") = 1);
    } else {
        gl::def_method(
            cls, "initialize_filter_params",
            [](py::object self) { set_design(self, design_notch(self), py::handle()); },
            reinit_doc(n, false, summary).c_str());
    }
    stateful_filter_data(cls, n, true);
    register_native(cls, Kind::notch);
}

inline void def_butter(py::module_& m, const char* name, const char* doc, dsp::BandType type,
                       Kind kind) {
    const std::string n = name;
    py::object cls = gl::make_class(m, name, doc);
    const char* fs_line = "    fs: sampling rate in samples per second\n";
    const char* order_line = "    order: Butterworth filter order (positive integer)\n";
    if (type == dsp::BandType::bandpass) {
        gl::def_method(
            cls, "__init__",
            [](py::object self, py::object order, py::object low, py::object high,
               py::object fs) {
                self.attr("order") = order;
                self.attr("low") = low;
                self.attr("high") = high;
                self.attr("fs") = fs;
                self.attr("initialize_filter_params")();
            },
            init_doc(n, "order, low, high, fs",
                     std::string(order_line) + "    low: lower edge of the pass band, in Hz\n" +
                         "    high: upper edge of the pass band, in Hz\n" + fs_line)
                .c_str(),
            py::arg("order"), py::arg("low"), py::arg("high"), py::arg("fs"));
    } else {
        gl::def_method(
            cls, "__init__",
            [](py::object self, py::object order, py::object cut, py::object fs) {
                self.attr("order") = order;
                self.attr("cut") = cut;
                self.attr("fs") = fs;
                self.attr("initialize_filter_params")();
            },
            init_doc(n, "order, cut, fs",
                     std::string(order_line) + "    cut: cut-off frequency in Hz\n" + fs_line)
                .c_str(),
            py::arg("order"), py::arg("cut"), py::arg("fs"));
    }
    if (kind == Kind::lowpass) {
        gl::def_method(
            cls, "initialize_filter_params",
            [type](py::object self, py::object scale) {
                set_design(self, design_butter(self, type), scale);
            },
            reinit_doc(n, true,
                       "Designs the filter from order, cut and fs and sets the state to the "
                       "steady state for a constant input equal to scale.")
                .c_str(),
            py::arg("scale") = 1);
    } else {
        gl::def_method(
            cls, "initialize_filter_params",
            [type](py::object self) { set_design(self, design_butter(self, type), py::handle()); },
            reinit_doc(n, false,
                       "Designs the filter from the current attributes and resets the state to "
                       "the steady state for a constant input of 1.")
                .c_str());
    }
    if (kind == Kind::lowpass_zero_phase) {
        def_filter_data<filter_zero_phase>(
            cls, filter_doc(n,
                            "Filters one window forward and backward (zero phase); "
                            "nothing is carried from window to window.",
                            kFlatOutput));
    } else {
        stateful_filter_data(cls, n, true);
    }
    register_native(cls, kind);
}

inline void def_dc_blocker(py::module_& m, const Edition& ed) {
    const std::string n = "DCBlockingFilter";
    py::object cls =
        gl::make_class(m, n.c_str(), "Class for window-based time DC Blocking filtering.");
    gl::def_method(
        cls, "__init__",
        [](py::object self, py::object alpha) {
            self.attr("alpha") = alpha;
            self.attr("initialize_filter_params")();
        },
        init_doc(n, "alpha=0.99",
                 "    alpha: pole of the blocker, y[n] = x[n] - x[n-1] + alpha * y[n-1]\n")
            .c_str(),
        py::arg("alpha") = 0.99);
    if (ed.dc_takes_scale) {
        gl::def_method(
            cls, "initialize_filter_params",
            [](py::object self, py::object scale) { set_dc_design(self, scale); },
            reinit_doc(n, true,
                       "Sets b, a from alpha and the state to the steady state for a constant "
                       "input equal to scale.")
                .c_str(),
            py::arg("scale") = 1);
    } else {
        gl::def_method(
            cls, "initialize_filter_params",
            [](py::object self) { set_dc_design(self, py::handle()); },
            reinit_doc(n, false,
                       "Sets b, a from alpha and the state to the steady state for a constant "
                       "input of 1.")
                .c_str());
    }
    stateful_filter_data(cls, n, false);
    register_native(cls, Kind::dc_blocker);
}

inline void def_chain(py::module_& m) {
    const std::string n = "WindowFilter";
    py::object cls = gl::make_class(
        m, n.c_str(),
        "Sliding window filtering class for de-noising slow wave data in deep sleep epochs.");
    gl::def_method(
        cls, "__init__",
        [](py::object self, py::object filters) { self.attr("filters") = filters; },
        init_doc(n, "filters",
                 "    filters: list of filter objects (each with initialize_filter_params and "
                 "filter_data), run in list order\n")
            .c_str(),
        py::arg("filters"));
    gl::def_method(
        cls, "initialize_filter_params",
        [](py::object self, py::object scale) {
            const int one = PyObject_RichCompareBool(scale.ptr(), py::int_(1).ptr(), Py_EQ);
            if (one < 0) throw py::error_already_set();
            for (py::handle member : self.attr("filters")) {
                py::object reinit = member.attr("initialize_filter_params");
                if (one)
                    reinit();
                else
                    reinit(scale);
            }
        },
        reinit_doc(n, true,
                   "Redesigns every member and resets its state; a scale other than 1 is "
                   "passed on to each member.")
            .c_str(),
        py::arg("scale") = 1);
    def_filter_data<filter_chain>(
        cls, filter_doc(n, "Runs the window through every member in list order.",
                        "the last member's output (x itself when there are no members)"));
    register_native(cls, Kind::chain);
}

inline void define_module(py::module_& m, const Edition& ed) {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const dsp::LinAlgError& e) {
            py::object err = py::module_::import("numpy.linalg").attr("LinAlgError");
            PyErr_SetString(err.ptr(), e.what());
        }
    });
    gl::bind(m, "np", gl::import("numpy"));
    gl::import("scipy.signal");
    gl::bind(m, "scipy", gl::import("scipy"));
    def_notch(m, ed);
    def_butter(m, "WindowButterLowpassFilter",
               "Class for real time Butterworth Lowpass filtering.", dsp::BandType::lowpass,
               Kind::lowpass);
    if (ed.has_zero_phase_lowpass)
        def_butter(m, "WindowButterLowpassFltFilter",
                   "Class for real time Butterworth Lowpass filtering.", dsp::BandType::lowpass,
                   Kind::lowpass_zero_phase);
    def_butter(m, "WindowButterHighpassFilter",
               "Class for real time Butterworth Highpass filtering.", dsp::BandType::highpass,
               Kind::highpass);
    def_butter(m, "WindowButterBandpassFilter",
               "Class for real time Butterworth Bandpass filtering.", dsp::BandType::bandpass,
               Kind::bandpass);
    def_dc_blocker(m, ed);
    def_chain(m);
}

}  // namespace zyvra::sliding
