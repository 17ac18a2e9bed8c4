// The windowed filter classes are plain Python classes whose design and delay-line state live
// in the instance __dict__ (callers read, replace and deep-copy them); filter_data reads b, a
// and z afresh at every call and stores the final state as a new array.
//
// A WindowFilter chain runs members of this module's own classes directly in C++ (chunks
// stay in C++ buffers between them); any other member, or one whose filter_data has been
// overridden, is called through Python, so the chain behaves exactly as calling each
// member's filter_data in turn.
#include "sliding_filters.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/filter_design.hpp>
#include <zyvra/dsp/filtfilt.hpp>
#include <zyvra/dsp/lfilter.hpp>
#include <zyvra/dsp/window_filter.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "casters.hpp"
#include "convert.hpp"
#include "fastcall.hpp"
#include "numbers.hpp"
#include "plain_class.hpp"
#include "pyrules.hpp"

namespace zyvra::sliding_filters {

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;

namespace {

enum class Kind { notch, lowpass, lowpass_zero_phase, highpass, bandpass, dc_blocker, chain };

// Classes of this module whose filter_data may run without a Python call: while such a class
// is still plain (its filter_data its own, none of b, a, z defined on it), an instance's b, a
// and z are read from and stored to its __dict__ directly.
struct Native {
    gl::PlainClass cls;
    Kind kind;
};

std::deque<Native>& natives() {
    // Entries hold strong references for the life of the process: a second module
    // initialisation adds its own classes beside the first ones.
    static std::deque<Native> list;
    return list;
}

// Attribute names read on every filtering call.
struct Names {
    gl::Name b{"b"}, a{"a"}, z{"z"}, filters{"filters"}, filter_data{"filter_data"};
};

const Names& names() {
    static constinit const Names n;
    return n;
}

// ---- conversions -----------------------------------------------------------------------

// np.asarray(x) as float64, for the numeric types lfilter accepts. Complex data is refused:
// the filters are defined for real signals.
py::object real_array(py::handle x) {
    py::array arr = gl::as_array(x);
    if (arr.dtype().kind() == 'c')
        throw py::type_error("the windowed filters take real numbers only");
    if (!gl::holds_real_numbers(arr)) {
        throw zyvra::NotImplementedError("input type '" + std::string(py::str(arr.dtype())) +
                                         "' not supported\n");
    }
    return gl::as_float64(arr);
}

// real_array for a step that keeps the input's shape (the DC blocker's lfilter runs along the
// last axis as given): an input without axes is refused for that first, whatever its values,
// as lfilter refuses it.
py::object real_array_with_axis(py::handle x) {
    py::array arr = gl::as_array(x);
    dsp::require_last_axis(static_cast<std::size_t>(arr.ndim()));
    return real_array(arr);
}

// Values read as float64: in place when the layout allows, else converted by real_array.
gl::Float64View real_view(py::handle x) { return gl::Float64View(x, &real_array); }

// Filter coefficients as lfilter reads them (np.atleast_1d, non-empty, one dimension), as one
// contiguous run. Short lists of numbers (the DC blocker's) are read without numpy.
class Coefficients {
public:
    Coefficients() = default;
    // values_ may point into this object.
    Coefficients(const Coefficients&) = delete;
    Coefficients& operator=(const Coefficients&) = delete;

    // Reads `value` without running Python code, or returns false (nothing read).
    bool read_quietly(py::handle value) {
        const std::size_t n = gl::read_number_list(value, small_);
        if (n) {
            values_ = {small_.data(), n};
            return true;
        }
        if (!gl::Float64View::readable_in_place(value)) return false;
        take(gl::Float64View(value));
        return true;
    }

    void read(py::handle value, const char* name) {
        if (read_quietly(value)) {
            if (!values_.empty()) return;
        } else {
            take(real_view(value));
        }
        if (values_.empty()) {
            const std::string shape = std::string(py::str(view_->array().attr("shape")));
            throw py::value_error(std::string("Parameter ") + name +
                                  " is not a non-empty 1d array, since " + name + ".shape=" +
                                  shape + "!");
        }
    }

    std::span<const double> values() const { return values_; }

private:
    void take(gl::Float64View v) {
        view_.emplace(std::move(v));
        const gl::Float64View& w = *view_;
        values_ = {};
        if (w.ndim() > 1 || w.size() == 0) return;  // refused by read()
        if (w.c_contiguous()) {
            values_ = w.span();
            return;
        }
        copy_.resize(w.size());
        w.copy_to(copy_.data());
        values_ = copy_;
    }

    std::array<double, 32> small_;
    std::optional<gl::Float64View> view_;
    std::vector<double> copy_;
    std::span<const double> values_;
};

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

// Outputs and states are new arrays of the caller's own, as numpy's are: nothing here keeps a
// reference to them, so a caller that drops one frees it and may resize one in place.
py::array new_doubles(std::span<const std::size_t> shape) { return gl::new_array<double>(shape); }

py::array new_state(std::size_t n) {
    const std::size_t shape[1] = {n};
    return gl::new_array<double>(std::span<const std::size_t>(shape));
}

double* doubles_of(py::handle arr) { return gl::data_of<double>(arr); }

// A chunk between filters: numpy storage borrowed from the caller (read in place, a column of
// a samples-by-channels window included), or an array this call made, which nobody else has
// seen yet, so the next filter may write into it in place.
struct Chunk {
    py::object holder;  // the borrowed array, or ours
    double* values = nullptr;
    std::ptrdiff_t stride = 1;  // between samples of a borrowed one-dimensional chunk
    Shape shape;  // the chunk's shape (ours may still have an older one)
    bool owned = false;
    bool float32 = false;  // the caller's data was float32 (filtfilt pads it in float32)

    std::size_t size() const {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        return n;
    }
    // The values as one contiguous run (see make_contiguous).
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
            stride = 1;
        }
        float32 = false;
    }
};

// A borrowed strided chunk copied into an array of ours, for the steps that read one
// contiguous run.
void make_contiguous(Chunk& c) {
    if (c.stride == 1) return;
    py::object fresh = new_doubles(c.shape);
    double* out = doubles_of(fresh);
    const std::size_t n = c.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = c.values[static_cast<std::ptrdiff_t>(i) * c.stride];
    c.take(std::move(fresh));
}

// `keeps_shape`: the first step filters x in its own shape, along its last axis.
Chunk chunk_from(py::handle x, bool keeps_shape) {
    Chunk c;
    const bool float32 = gl::is_array_of<float>(x);
    gl::Float64View v(x, keeps_shape ? &real_array_with_axis : &real_array);
    for (std::size_t k = 0; k < v.ndim(); ++k) c.shape.push_back(v.shape(k));
    if (v.ndim() == 1 || v.c_contiguous()) {
        c.values = const_cast<double*>(v.data());  // read only: never written while borrowed
        c.stride = v.ndim() == 1 ? v.stride(0) : 1;
        if (c.size() <= 1) c.stride = 1;
        c.holder = v.array();
        c.float32 = float32;
        return c;
    }
    // Several axes out of row-major order: one copy, which is then ours.
    py::object fresh = new_doubles(c.shape);
    v.copy_to(doubles_of(fresh));
    c.take(std::move(fresh));
    c.float32 = float32;
    return c;
}

// The chunk as a new array of its shape: ours as it is (given the chunk's shape in place when
// a step flattened it: a reshaped view would not own its data), a borrowed one copied.
py::object chunk_to_array(const Chunk& c) {
    if (c.owned) {
        py::array arr = py::reinterpret_borrow<py::array>(c.holder);
        bool same = static_cast<std::size_t>(arr.ndim()) == c.shape.size();
        for (std::size_t k = 0; same && k < c.shape.size(); ++k)
            same = static_cast<std::size_t>(arr.shape(static_cast<py::ssize_t>(k))) == c.shape[k];
        if (same) return c.holder;
        // Nobody else has seen it, and the number of values is unchanged: no reference check,
        // no reallocation.
        std::vector<py::ssize_t> shape(c.shape.begin(), c.shape.end());
        arr.resize(shape, false);
        return c.holder;
    }
    py::array out = new_doubles(c.shape);
    double* o = doubles_of(out);
    const std::size_t n = c.size();
    for (std::size_t i = 0; i < n; ++i) o[i] = c.values[static_cast<std::ptrdiff_t>(i) * c.stride];
    return out;
}

// Below this many multiply-adds the GIL round trip costs more than the filtering.
constexpr std::size_t kReleaseGilWork = std::size_t(1) << 16;

// ---- instance state -----------------------------------------------------------------------

// The registered class of `obj` when it is exactly one of this module's classes.
Native* native_class(py::handle obj) {
    for (Native& n : natives())
        if (n.cls.is_class_of(obj)) return &n;
    return nullptr;
}

// Reads and writes of a filter's b, a and z: straight to the instance __dict__ for an instance
// of one of this module's classes that is still plain, through getattr and setattr otherwise.
gl::InstanceState attrs_of(py::handle obj) {
    Native* n = native_class(obj);
    return gl::InstanceState(obj, n ? &n->cls : nullptr);
}

using Attrs = gl::InstanceState;

// ---- one filter's step ---------------------------------------------------------------

// A stateful filter's step once its b, a and z have been read (lfilter's checks done).
// Filled in place: its coefficients may point into it.
struct StepInputs {
    Coefficients b, a;
    std::optional<gl::Float64View> z;
    std::size_t order = 0;

    // One signal with a state of the right length: the common case, no layout needed.
    bool single_signal(const Chunk& c) const {
        return c.shape.size() == 1 && z->ndim() == 1 && z->shape(0) == order;
    }
};

void read_step(StepInputs& in, const Attrs& self, Chunk& c, bool flatten) {
    const Names& k = names();
    in.b.read(self.get(k.b), "b");
    in.a.read(self.get(k.a), "a");
    if (flatten) c.shape.assign(1, c.size());
    in.z.emplace(real_view(self.get(k.z)));
    in.order = dsp::lfilter_state_size(in.b.values(), in.a.values());
}

// A new 1-D state array holding a copy of the current state.
py::array state_copy(const StepInputs& in) {
    py::array zf = new_state(in.order);
    in.z->copy_to(doubles_of(zf));
    return zf;
}

// lfilter(b, a, x, zi=z) with the instance's current b, a and z; z is replaced by the final
// state only when the filtering succeeded.
void apply_step(const Attrs& self, Chunk& c, const StepInputs& in) {
    py::object fresh;
    py::object zf;  // (a default-constructed py::array would allocate an empty array)
    const std::size_t n = c.size();
    const bool big = n * (in.order + 1) >= kReleaseGilWork;
    if (in.single_signal(c)) {
        const dsp::LinearFilter filter(in.b.values(), in.a.values());
        zf = state_copy(in);
        double* zs = doubles_of(zf);
        double* y = c.output(fresh);
        if (big) {
            py::gil_scoped_release nogil;
            filter.run(c.values, c.stride, y, 1, n, zs);
        } else {
            filter.run(c.values, c.stride, y, 1, n, zs);
        }
    } else {
        // The shapes settled and the outputs made here; one core call writes y and zf.
        make_contiguous(c);
        const gl::Float64View& z = *in.z;
        std::vector<std::size_t> z_shape;
        std::vector<std::ptrdiff_t> z_strides;
        for (std::size_t i = 0; i < z.ndim(); ++i) {
            z_shape.push_back(z.shape(i));
            z_strides.push_back(z.stride(i));
        }
        const dsp::StateLayout layout = dsp::state_layout(c.shape, z_shape, in.order);
        zf = new_doubles(layout.shape);
        const std::span<double> zs(doubles_of(zf), layout.rows * layout.order);
        const auto x = c.data();
        const std::span<double> y(c.output(fresh), x.size());
        const dsp::StateView zi{z.data(), z_shape, z_strides};
        auto run = [&] {
            dsp::window_lfilter(in.b.values(), in.a.values(), x, y, zi, layout, zs);
        };
        if (big) {
            py::gil_scoped_release nogil;
            run();
        } else {
            run();
        }
    }
    self.set(names().z, zf);
    c.take(std::move(fresh));
}

void step_stateful(const Attrs& self, Chunk& c, bool flatten) {
    StepInputs in;
    read_step(in, self, c, flatten);
    apply_step(self, c, in);
}

// The step of a filter that follows another in a chain, read ahead of time: only when that
// can neither run Python code nor fail, so that reading it early changes nothing. That is when
// b, a and z sit in the instance __dict__ as float64 arrays or short lists of numbers (b and a
// one-dimensional and non-empty, a[0] != 0) and z is the state of one signal of n samples.
bool read_step_ahead(StepInputs& in, const Attrs& self, std::size_t n) {
    if (!self.direct()) return false;
    const Names& k = names();
    py::handle v[3];
    const py::handle keys[3] = {k.b, k.a, k.z};
    for (int i = 0; i < 3; ++i) {
        v[i] = self.peek(keys[i]);
        if (!v[i]) return false;
    }
    if (!gl::Float64View::readable_in_place(v[2])) return false;
    if (!in.b.read_quietly(v[0]) || !in.a.read_quietly(v[1])) return false;
    if (in.b.values().empty() || in.a.values().empty() || in.a.values()[0] == 0.0) return false;
    in.z.emplace(v[2]);
    in.order = dsp::lfilter_state_size(in.b.values(), in.a.values());
    Chunk one;
    one.shape.assign(1, n);
    return in.single_signal(one);
}

// filtfilt(b, a, x) on the flattened chunk; nothing is carried between calls.
void step_zero_phase(const Attrs& self, Chunk& c) {
    Coefficients b, a;
    b.read(self.get(names().b), "b");
    a.read(self.get(names().a), "a");
    make_contiguous(c);
    c.shape.assign(1, c.size());
    dsp::FiltfiltOptions opt;
    opt.float32_input = c.float32;
    const std::vector<double> y = dsp::filtfilt(b.values(), a.values(), c.data(), opt);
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

Member native_of(py::handle m) {
    Native* n = native_class(m);
    if (!n || !n->cls.plain()) return {};
    py::object d = gl::InstanceState::dict_of(m);
    if (Attrs(m, d).owns(names().filter_data)) return {};
    return {n, std::move(d)};
}

// A chain's running value: a Python object, or a chunk held in C++ between native members.
struct Flow {
    py::object obj;
    Chunk chunk;
    bool in_cpp = false;
};

void run_members(py::handle chain, Flow& f);

bool is_stateful(Kind k) {
    return k != Kind::chain && k != Kind::lowpass_zero_phase;
}

void enter_cpp(Flow& f, Kind first) {
    if (!f.in_cpp) {
        f.chunk = chunk_from(f.obj, first == Kind::dc_blocker);
        f.in_cpp = true;
        f.obj = py::object();
    }
}

void run_native(const Member& member, py::handle m, Flow& f) {
    const Native& n = *member.native;
    if (n.kind == Kind::chain) {
        // A chain that holds itself recurses without end: RecursionError, as in Python.
        const gl::RecursionGuard guard(" in WindowFilter.filter_data");
        run_members(m, f);
        return;
    }
    enter_cpp(f, n.kind);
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

// Runs the stateful member seq[i] of this module and, when the members after it are stateful
// members of this module too that filter the same single signal (and can be read ahead, see
// read_step_ahead), as many of them as the fusion plan puts in one pass with it
// (dsp::lfilter_cascade): same numbers and the same state updates as one after the other.
// Returns how many members ran.
std::size_t run_stateful_pass(const Member& first, const gl::SequenceView& seq, std::size_t i,
                              Flow& f) {
    constexpr std::size_t kMax = dsp::kFusionLookahead;
    enter_cpp(f, first.native->kind);
    Chunk& c = f.chunk;
    py::handle objs[kMax] = {seq[i]};
    std::optional<Attrs> attrs[kMax];
    StepInputs ins[kMax];
    attrs[0].emplace(objs[0], first.dict);
    read_step(ins[0], *attrs[0], c, first.native->kind != Kind::dc_blocker);
    std::size_t run = 1;
    if (ins[0].single_signal(c)) {
        for (; run < kMax && i + run < seq.size(); ++run) {
            py::handle next = seq[i + run];
            // A filter met twice in one pass would be read before its first run.
            if (std::find_if(objs, objs + run, [&](py::handle o) { return o.is(next); }) !=
                objs + run)
                break;
            Member m = native_of(next);
            if (!m.native || !is_stateful(m.native->kind)) break;
            attrs[run].emplace(next, std::move(m.dict));
            if (!read_step_ahead(ins[run], *attrs[run], c.size())) break;
            objs[run] = next;
        }
    }
    const std::size_t pass = dsp::fused_pass_length(run);
    if (pass == 1) {
        apply_step(*attrs[0], c, ins[0]);
        return 1;
    }
    std::optional<dsp::LinearFilter> filters[kMax];
    const dsp::LinearFilter* fp[kMax];
    py::object states[kMax];  // (default-constructed py::arrays would allocate)
    double* zp[kMax];
    std::size_t work = 0;
    for (std::size_t k = 0; k < pass; ++k) {
        filters[k].emplace(ins[k].b.values(), ins[k].a.values());
        fp[k] = &*filters[k];
        states[k] = state_copy(ins[k]);
        zp[k] = doubles_of(states[k]);
        work += ins[k].order + 1;
    }
    py::object fresh;
    const std::size_t n = c.size();
    double* y = c.output(fresh);
    const auto run_pass = [&] {
        dsp::lfilter_cascade({fp, pass}, {zp, pass}, c.values, c.stride, y, n);
    };
    if (n * work >= kReleaseGilWork) {
        py::gil_scoped_release nogil;
        run_pass();
    } else {
        run_pass();
    }
    for (std::size_t k = 0; k < pass; ++k) attrs[k]->set(names().z, states[k]);
    c.take(std::move(fresh));
    return pass;
}

void run_members(py::handle chain, Flow& f) {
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
    const std::optional<gl::SequenceView> seq = gl::SequenceView::of(filters);
    if (!seq) {
        for (py::handle m : filters) run_one(m, native_of(m));
        return;
    }
    // A list or tuple: a stateful member may take the next ones along (the length is read
    // afresh at each step, as iterating over a list does).
    for (std::size_t i = 0; i < seq->size(); ++i) {
        py::object m = py::reinterpret_borrow<py::object>((*seq)[i]);
        const Member member = native_of(m);
        if (member.native && is_stateful(member.native->kind)) {
            i += run_stateful_pass(member, *seq, i, f) - 1;
            continue;
        }
        run_one(m, member);
    }
}

py::object finish(Flow& f) { return f.in_cpp ? chunk_to_array(f.chunk) : f.obj; }

// ---- windows through several chains at once -------------------------------------------

// The most windows and filters one joint pass takes (more run one chain after the other).
constexpr std::size_t kJointWindows = 8;
constexpr std::size_t kJointMembers = 8;

// A chain member of a joint pass, read ahead.
struct JointMember {
    std::optional<Attrs> attrs;
    StepInputs in;
    std::optional<dsp::LinearFilter> filter;
    py::object state;  // the final state, once filtered
};

// The chains of a joint pass whose member lists are one and the same: the windows given to
// them run as one signal, the delay lines carried from each to the next.
struct JointLane {
    std::size_t first = 0, count = 0;  // its members in the pass's list
    std::size_t segments = 0;
    dsp::LaneSegment segment[kJointWindows];
};

// Everything a joint pass reads and makes, in place (a pass is short: no heap).
struct JointPass {
    JointMember members[kJointMembers];
    py::handle objs[kJointMembers];
    std::size_t n_members = 0;
    JointLane lanes[kJointWindows];
    std::size_t n_lanes = 0;
    std::size_t lane_of[kJointWindows];
};

// The members of `chain` when it is one of this module's chains, still plain, holding a
// non-empty list or tuple of members, found without running Python code.
std::optional<gl::SequenceView> native_members(py::handle chain) {
    const Member c = native_of(chain);
    if (!c.native || c.native->kind != Kind::chain) return std::nullopt;
    const py::handle filters = Attrs(chain, c.dict).peek(names().filters);
    if (!filters) return std::nullopt;
    std::optional<gl::SequenceView> seq = gl::SequenceView::of(filters);
    if (!seq || seq->size() == 0) return std::nullopt;
    return seq;
}

// Reads job j of a joint pass (a window of n samples) into p: false (p then unusable,
// nothing changed) when the chain is not one of this module's chains of stateful members
// readable ahead (read_step_ahead), or a member of it serves another chain of the pass with
// other members.
bool plan_joint_window(JointPass& p, std::size_t j, py::handle chain, std::size_t n) {
    const std::optional<gl::SequenceView> seq = native_members(chain);
    if (!seq) return false;
    const std::size_t count = seq->size();
    for (std::size_t l = 0; l < p.n_lanes; ++l) {
        const JointLane& lane = p.lanes[l];
        bool same = lane.count == count;
        for (std::size_t i = 0; same && i < count; ++i)
            same = p.objs[lane.first + i].is((*seq)[i]);
        if (same) {
            p.lane_of[j] = l;
            return true;
        }
    }
    // A new lane: none of its members may be met anywhere else in the pass.
    if (p.n_members + count > kJointMembers) return false;
    JointLane& lane = p.lanes[p.n_lanes];
    lane.first = p.n_members;
    lane.count = count;
    for (std::size_t i = 0; i < count; ++i) {
        const py::handle obj = (*seq)[i];
        for (std::size_t k = 0; k < p.n_members; ++k)
            if (p.objs[k].is(obj)) return false;
        Member m = native_of(obj);
        if (!m.native || !is_stateful(m.native->kind)) return false;
        JointMember& jm = p.members[p.n_members];
        jm.attrs.emplace(obj, std::move(m.dict));
        if (!read_step_ahead(jm.in, *jm.attrs, n)) return false;
        p.objs[p.n_members++] = obj;
    }
    p.lane_of[j] = p.n_lanes++;
    return true;
}

// Plans every window of a joint pass (plan_joint_window); false when one is refused.
bool plan_joint(JointPass& p, std::span<const py::handle> chains,
                std::span<const dsp::LaneSegment> windows) {
    if (chains.size() > kJointWindows) return false;
    for (std::size_t j = 0; j < chains.size(); ++j) {
        // A chain met before has the same members now (no Python code ran since): its lane.
        std::size_t seen = 0;
        while (seen < j && !chains[seen].is(chains[j])) ++seen;
        if (seen < j) {
            p.lane_of[j] = p.lane_of[seen];
            continue;
        }
        if (!plan_joint_window(p, j, chains[j], windows[j].n)) return false;
    }
    return true;
}

// Runs a planned joint pass: window j (its output memory given) joins its lane, the lanes are
// filtered together and every member's final state stored as a new array. Cannot fail.
void run_joint(JointPass& p, std::span<const dsp::LaneSegment> windows) {
    const dsp::LinearFilter* filters[kJointMembers];
    double* states[kJointMembers];
    std::size_t work = 0;
    for (std::size_t k = 0; k < p.n_members; ++k) {
        JointMember& m = p.members[k];
        filters[k] = &m.filter.emplace(m.in.b.values(), m.in.a.values());
        m.state = state_copy(m.in);
        states[k] = doubles_of(m.state);
    }
    for (std::size_t j = 0; j < windows.size(); ++j) {
        JointLane& lane = p.lanes[p.lane_of[j]];
        lane.segment[lane.segments++] = windows[j];
        for (std::size_t i = 0; i < lane.count; ++i)
            work += windows[j].n * (p.members[lane.first + i].in.order + 1);
    }
    dsp::FilterLane plan[kJointWindows];
    for (std::size_t l = 0; l < p.n_lanes; ++l) {
        const JointLane& lane = p.lanes[l];
        plan[l] = {{filters + lane.first, lane.count},
                   {states + lane.first, lane.count},
                   {lane.segment, lane.segments}};
    }
    if (work >= kReleaseGilWork) {
        py::gil_scoped_release nogil;
        dsp::filter_lanes({plan, p.n_lanes});
    } else {
        dsp::filter_lanes({plan, p.n_lanes});
    }
    for (std::size_t k = 0; k < p.n_members; ++k) p.members[k].attrs->set(names().z, p.members[k].state);
}

// filter_in_turn in one joint pass when every window is a one-dimensional float64 array and
// plan_joint accepts the chains: the outputs as new arrays; nothing (and nothing read changed)
// otherwise.
std::optional<py::tuple> filter_jointly(std::span<const py::handle> chains,
                                        std::span<const py::handle> windows) {
    const std::size_t count = chains.size();
    if (count > kJointWindows) return std::nullopt;
    std::optional<gl::Float64View> views[kJointWindows];
    dsp::LaneSegment segs[kJointWindows];
    for (std::size_t j = 0; j < count; ++j) {
        if (!gl::Float64View::readable_in_place(windows[j])) return std::nullopt;
        const gl::Float64View& v = views[j].emplace(windows[j]);
        if (v.ndim() != 1) return std::nullopt;
        const std::size_t n = v.shape(0);
        segs[j] = {v.data(), n > 1 ? v.stride(0) : 1, nullptr, n};
    }
    JointPass p;
    if (!plan_joint(p, chains, {segs, count})) return std::nullopt;
    py::tuple out(count);
    for (std::size_t j = 0; j < count; ++j) {
        py::object y = new_doubles(std::span<const std::size_t>(&segs[j].n, 1));
        segs[j].y = doubles_of(y);
        out[j] = std::move(y);
    }
    run_joint(p, {segs, count});
    return out;
}

// chains[i].filter_data(windows[i]) for i = 0, 1, ... in turn, the outputs as a tuple.
py::object filter_in_turn(py::handle, const gl::FastArgs& args) {
    const std::optional<gl::SequenceView> chains = gl::SequenceView::of(args[0]);
    const std::optional<gl::SequenceView> windows = gl::SequenceView::of(args[1]);
    if (!chains || !windows) throw py::type_error("chains and windows must be lists or tuples");
    const std::size_t count = chains->size();
    if (windows->size() != count) throw py::value_error("as many windows as chains are needed");
    if (count <= kJointWindows) {
        py::handle ch[kJointWindows], wh[kJointWindows];
        for (std::size_t i = 0; i < count; ++i) {
            ch[i] = (*chains)[i];
            wh[i] = (*windows)[i];
        }
        if (std::optional<py::tuple> out = filter_jointly({ch, count}, {wh, count})) return *out;
    }
    // One after the other, each chain and window held: a filter_data may change the lists.
    std::vector<py::object> cs, ws;
    for (std::size_t i = 0; i < count; ++i) {
        cs.push_back(py::reinterpret_borrow<py::object>((*chains)[i]));
        ws.push_back(py::reinterpret_borrow<py::object>((*windows)[i]));
    }
    py::tuple result(count);
    for (std::size_t i = 0; i < count; ++i) result[i] = cs[i].attr(names().filter_data)(ws[i]);
    return result;
}

// The joint pass for another module's C++ code (JointFilterApi).
int filter_windows_jointly(const JointWindows& w) noexcept {
    try {
        if (w.count > kJointWindows) return 0;
        dsp::LaneSegment segs[kJointWindows];
        for (std::size_t j = 0; j < w.count; ++j)
            segs[j] = {w.windows[j], 1, w.outputs[j], w.lengths[j]};
        JointPass p;
        if (!plan_joint(p, {w.chains, w.count}, {segs, w.count})) return 0;
        run_joint(p, {segs, w.count});
        return 1;
    } catch (...) {
        gl::set_python_error(std::current_exception());
        return -1;
    }
}

constinit const JointFilterApi kJointApi{&filter_windows_jointly};

constexpr gl::FastMethod kFilterInTurn{
    "_filter_in_turn", {"chains", "windows"}, 2,
    "_filter_in_turn(chains, windows)\n\nThe outputs of chains[i].filter_data(windows[i]) for "
    "each i in turn, as a tuple; chains of this module's own filters run together."};

// ---- designs ----------------------------------------------------------------------------

// b, a set first, then z = lfilter_zi(b, a) (times scale when one is given).
void set_design(py::handle self, const dsp::TransferFunction& tf, py::handle scale) {
    self.attr("b") = gl::array_of(tf.b);
    self.attr("a") = gl::array_of(tf.a);
    const std::vector<double> zi = dsp::lfilter_zi_checked(tf.b, tf.a);
    py::object z = gl::array_of(zi);
    if (scale) z = z * py::reinterpret_borrow<py::object>(scale);
    self.attr("z") = z;
}

// The attributes are looked up in the order of the design call's arguments; then they are
// read as scipy's butter reads them: the frequencies, the rate (None: the frequencies are
// fractions of the Nyquist frequency), and the order once the design has checked the
// frequencies.
dsp::TransferFunction design_butter(py::handle self, dsp::BandType type) {
    const py::object order = self.attr("order");
    const bool band = type == dsp::BandType::bandpass;
    const py::object edges[2] = {self.attr(band ? "low" : "cut"),
                                 band ? self.attr("high") : py::object()};
    const py::object fs = self.attr("fs");
    double wn[2] = {gl::to_float(edges[0]), 0.0};
    if (band) wn[1] = gl::to_float(edges[1]);
    const std::optional<double> rate = gl::design_rate(fs, true);
    return dsp::butter([&order] { return gl::filter_order(order); },
                       std::span<const double>(wn, band ? 2 : 1), type, rate);
}

// iirnotch(w0, Q, fs) reads the rate first, then w0 and Q.
dsp::TransferFunction design_notch(py::handle self) {
    const py::object w0 = self.attr("w0");
    const py::object q = self.attr("Q");
    const double fs = *gl::design_rate(self.attr("fs"), false);
    const double f0 = gl::to_float(w0);
    const double quality = gl::to_float(q);
    return dsp::iirnotch(f0, quality, fs);
}

// b = [1, -1], a = [1, -1 * alpha] as Python lists; z from lfilter_zi of those lists.
void set_dc_design(py::handle self, py::handle scale) {
    py::object alpha = self.attr("alpha");
    py::list b, a;
    b.append(1);
    b.append(-1);
    a.append(1);
    a.append(py::int_(-1) * alpha);
    self.attr("b") = b;
    self.attr("a") = a;
    Coefficients cb, ca;
    cb.read(self.attr(names().b), "b");
    ca.read(self.attr(names().a), "a");
    const std::vector<double> zi = dsp::lfilter_zi_checked(cb.values(), ca.values());
    py::object z = gl::array_of(zi);
    if (scale) z = z * py::reinterpret_borrow<py::object>(scale);
    self.attr("z") = z;
}

// ---- documentation ----------------------------------------------------------------------

std::string init_doc(const std::string& cls, const std::string& args,
                            const std::string& described) {
    return cls + ".__init__(self" + (args.empty() ? "" : ", " + args) + ")\n\nArguments:\n" +
           described;
}

std::string filter_doc(const std::string& cls, const std::string& summary,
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

std::string reinit_doc(const std::string& cls, bool scale, const std::string& summary) {
    return cls + ".initialize_filter_params(self" + (scale ? ", scale=1" : "") + ")\n\n" +
           summary;
}

// ---- classes ----------------------------------------------------------------------------

void register_native(py::object cls, Kind kind) {
    natives().push_back({gl::PlainClass(cls, {"filter_data"}, {"b", "a", "z"}), kind});
}

// filter_data runs for every window of every channel: a fast-call method descriptor taking x
// (also by keyword), which the interpreter calls with self without making a bound method.
constexpr gl::FastMethod kFilterData{"filter_data", {"x"}, 1, ""};

using FilterBody = py::object (*)(py::handle self, py::handle x);

template <FilterBody Body>
py::object with_x(py::handle self, const gl::FastArgs& args) {
    return Body(self, args[0]);
}

template <FilterBody Body>
void def_filter_data(py::object cls, const std::string& doc) {
    gl::def_fast_descriptor<kFilterData, with_x<Body>>(cls, doc);
}

template <typename Step>
py::object filter_window(py::handle self, py::handle x, Step step, bool keeps_shape = false) {
    Chunk c = chunk_from(x, keeps_shape);
    step(attrs_of(self), c);
    return chunk_to_array(c);
}

py::object filter_flattened(py::handle self, py::handle x) {
    return filter_window(self, x, [](const Attrs& a, Chunk& c) { step_stateful(a, c, true); });
}

py::object filter_shaped(py::handle self, py::handle x) {
    return filter_window(
        self, x, [](const Attrs& a, Chunk& c) { step_stateful(a, c, false); }, true);
}

py::object filter_zero_phase(py::handle self, py::handle x) {
    return filter_window(self, x, [](const Attrs& a, Chunk& c) { step_zero_phase(a, c); });
}

py::object filter_chain(py::handle self, py::handle x) {
    Flow f;
    f.obj = py::reinterpret_borrow<py::object>(x);
    run_members(self, f);
    return finish(f);
}

void stateful_filter_data(py::object cls, const std::string& name, bool flatten) {
    const std::string doc = filter_doc(
        name, kStatefulSummary,
        flatten ? kFlatOutput : "filtered data: float array of the input's shape");
    if (flatten)
        def_filter_data<filter_flattened>(cls, doc);
    else
        def_filter_data<filter_shaped>(cls, doc);
}

void def_notch(py::module_& m, const Edition& ed) {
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

void def_butter(py::module_& m, const char* name, const char* doc, dsp::BandType type,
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

void def_dc_blocker(py::module_& m, const Edition& ed) {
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

void def_chain(py::module_& m) {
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
            const bool one = scale.equal(py::int_(1));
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

}  // namespace

void define_module(py::module_& m, const Edition& ed) {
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
    gl::def_fast_function<kFilterInTurn, filter_in_turn>(m);
    gl::bind(m, "_joint_filter",
             py::capsule(static_cast<const void*>(&kJointApi), kJointApiName));
}

}  // namespace zyvra::sliding_filters
