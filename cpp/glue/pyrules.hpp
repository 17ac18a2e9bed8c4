// Python's everyday rules as a module function written in Python would apply them, each with
// the interpreter's (or numpy's) own errors: the truth of an object, float(x), the rate a
// function divides by (1 / fs), one channel of float64 samples, numpy's element-wise
// arithmetic over samples, and the warnings numpy issues. `a, b = value` is unpack.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>
#include <zyvra/core/warnings.hpp>

#include "arrays.hpp"

namespace zyvra::glue {

namespace py = pybind11;

// bool(x): an array of several values raises numpy's ValueError, an object whose __bool__
// fails raises its error.
bool truth(py::handle x);

// float(x): __float__, __index__, or the text of a number ("1e3"), with float()'s errors.
double to_float(py::handle x);

// A number as numpy's float64 arithmetic takes it (x * 2.0, x / y): ints, floats, numpy
// scalars and anything else with __float__ or __index__. Text and bytes are no numbers there:
// TypeError "must be real number, not str", as for None, a list and the like.
double as_number(py::handle x);

// x's value when numpy computes with x in float64 whatever its promotion rules (numpy 2's or
// numpy 1's), as long as the other operands are float64 too: an exact Python int (within
// 2**53) or float, or a numpy float64 scalar. Nothing for anything else (float32 and integer
// numpy numbers, bools, arrays, Decimal, text...), whose arithmetic the caller leaves to numpy.
// Raises nothing.
std::optional<double> float64_operand(py::handle x);

// fs as scipy's filter design reads it (its _validate_fs): None, where allowed, means
// frequencies given as fractions of the Nyquist frequency (nothing returned); None where a
// rate is required raises ValueError "Sampling frequency can not be none.", anything
// numpy.isscalar refuses (a list, an array) ValueError "Sampling frequency fs must be a
// single scalar.", and the rest is float(fs), with float()'s errors.
std::optional<double> design_rate(py::handle fs, bool allow_none);

// What a function computes first with its rate. The rate readers below run it on the caller's
// own value when that is no real number (is_real_number of numbers.hpp), so that text, None
// and the like are refused with the interpreter's or numpy's own error for that step, as the
// function written in Python refuses them; real numbers never reach it. A module whose first
// step is none of these passes its own (fs * 2 compared with 1 for a peak distance, say).
using RateStep = void (*)(py::handle fs);
// 1 / fs with Python's division, then the quotient meeting a float, as a frequency grid's
// 1.0 / (n * d) meets it: text and None are refused by the division, a Decimal (whose
// arithmetic refuses floats) by the float, with TypeError "unsupported operand type(s) for /:
// 'float' and 'decimal.Decimal'".
void one_over_rate(py::handle fs);
// t - n / fs, a float time less a count of samples divided by the rate (the start of a window
// that ends at t): as one_over_rate, but a Decimal is refused by the subtraction, with
// TypeError "unsupported operand type(s) for -: 'float' and 'decimal.Decimal'".
void time_before_rate(py::handle fs);
// A Butterworth band-pass designed with its edges in Hz (butter(order, [low, high], fs=fs)),
// then one_over_rate (the spectrum's frequency grid, fftfreq(n, 1 / fs), after the filter).
// The design reads fs first, as design_rate does: None asks it for edges as fractions of the
// Nyquist frequency, which it refuses for [low, high] with its own ValueError (whatever the
// order); text that float() reads ("125") and a Decimal pass the design and are refused by the
// division.
void band_design_rate(py::handle fs, double low, double high);
template <int Low, int High>
void band_designed_rate(py::handle fs) {
    band_design_rate(fs, Low, High);
}
// fs / 2, a Nyquist frequency, with Python's division, then one_over_rate (the band powers'
// frequency grid after it).
void halved_rate(py::handle fs);
// fs * 30, the samples of a 30-second epoch, with Python's arithmetic, then one_over_rate (the
// band powers of the epoch's windows).
void epoch_samples_rate(py::handle fs);
// np.int64(n) / fs: a count of samples divided by the rate, with numpy's division.
void count_over_rate(py::handle fs);
// samples * fs: float64 samples (np.diff(x)) scaled by the rate, with numpy's multiplication.
void samples_times_rate(py::handle fs);

// A filter order as scipy's Butterworth design checks it (`abs(int(N)) != N` refused): what
// int() refuses (None, a list) raises int()'s TypeError; an order the check refuses (text such
// as "2", a fraction, a negative number) comes back as -1, for the core's design to raise its
// ValueError "Filter order must be a nonnegative integer"; an order too large to design raises
// what numpy raises when scipy makes its poles. Otherwise int(N). Designs call it through
// dsp::OrderReader, so that each refusal comes where scipy's does, after the checks of the
// critical frequencies.
int filter_order(py::handle order);

// fs as the divisor of `1 / fs` when that division is the first thing computed with it: an
// int (bool included) zero raises ZeroDivisionError "division by zero" and a float zero
// "float division by zero", as Python's division does; a numpy zero scalar divides to inf
// with its own arithmetic, so it is returned (0.0) for the caller to go on. Anything but a
// real number runs `first`. Otherwise the value as a double.
double rate_for_division(py::handle fs, RateStep first = one_over_rate);

// fs where no Python division by it comes first: numpy or scipy computes with it first
// (np.int64(n) / fs, np.diff(x) * fs, a filter design's float(fs), int(fs * seconds) counted
// through numpy), or Python arithmetic that takes a zero (fs * 2, fs / 2). Every zero, int and
// float ones included, goes on as 0.0 for the caller (numpy divides it to inf with its
// RuntimeWarning, which the caller issues where it divides; a design refuses it with its own
// ValueError). Anything but a real number runs `first`, which raises the step's TypeError for
// text, None and whatever else that step refuses; what it takes is read as __float__ or
// __index__ reads it.
double rate_for_numpy(py::handle fs, RateStep first = count_over_rate);

// a // b with Python's arithmetic: ZeroDivisionError for a zero of either kind, TypeError
// for operands that do not divide (text).
py::object floor_divide(py::handle a, py::handle b);

// Every value of an array-like in row-major order as one contiguous float64 run:
// numpy.asarray(x, dtype=float64), read in place when the caller's array is float64 and
// C-contiguous, copied once otherwise; what numpy cannot convert raises numpy's error.
// `convert` is the Float64View conversion for what is not read in place (numpy.asarray by
// default; numeric_window_conversion for samples numpy's arithmetic works on next).
class Float64Values {
public:
    explicit Float64Values(py::handle x, Float64View::Converter convert = nullptr);
    Float64Values(const Float64Values&) = delete;
    Float64Values& operator=(const Float64Values&) = delete;

    std::span<const double> span() const { return span_; }
    std::size_t size() const { return span_.size(); }
    const double* data() const { return span_.data(); }
    // The float64 array read: the caller's own, or numpy's conversion of it.
    const py::object& array() const { return view_.array(); }
    const Float64View& view() const { return view_; }

private:
    Float64View view_;
    std::vector<double> copy_;
    std::span<const double> span_;
};

// One channel of samples: the Float64Values of a 1-D array-like. Anything but one dimension
// raises ValueError "<function> takes one channel: a 1-D array of samples, got N-D".
class OneChannel : public Float64Values {
public:
    OneChannel(py::handle x, const char* function, Float64View::Converter convert = nullptr);
};

// numpy.float64(value): a numpy float64 scalar, made directly (numpy's double scalar is laid
// out as a Python float, which it derives from) rather than through a call of the type.
py::object float64_scalar(double value);

namespace detail {
// Puts `item` at position i of a tuple just made (taking its reference over).
void set_tuple_item(py::tuple& t, std::size_t i, py::object item);
// Operands of an element-wise operation as float64 runs of one common shape (broadcast as
// numpy does, with numpy's error when they do not broadcast).
struct Operands {
    std::vector<Float64View> views;
    std::vector<std::vector<double>> copies;
    std::vector<const double*> data;
    std::vector<py::ssize_t> shape;
    std::size_t size = 0;
};
Operands broadcast_operands(std::span<const py::object> args);
// A new uninitialised float64 array of `shape`.
py::array new_float64(const std::vector<py::ssize_t>& shape);
}  // namespace detail

// f applied element by element to N operands, as a numpy ufunc over float64: operands of
// different shapes broadcast (numpy's error when they cannot), 0-d operands give a numpy
// float64 scalar, anything else a new float64 array of the broadcast shape.
template <std::size_t N, typename F>
py::object elementwise(const std::array<py::object, N>& args, F f) {
    detail::Operands ops = detail::broadcast_operands(args);
    auto at = [&](std::size_t i) {
        std::array<double, N> v{};
        for (std::size_t k = 0; k < N; ++k) v[k] = ops.data[k][i];
        return v;
    };
    if (ops.shape.empty()) return float64_scalar(std::apply(f, at(0)));
    py::array out = detail::new_float64(ops.shape);
    double* dst = data_of<double>(out);
    for (std::size_t i = 0; i < ops.size; ++i) dst[i] = std::apply(f, at(i));
    return out;
}

// A new tuple of `items`, whose references it takes over; an empty item (a failed creation)
// raises the pending Python error. Cheaper than py::make_tuple, which goes through the
// generic casters: for results made on a per-packet path.
template <std::size_t N>
py::tuple tuple_of(py::object (&&items)[N]) {
    py::tuple t(N);
    for (std::size_t i = 0; i < N; ++i) {
        if (!items[i]) throw py::error_already_set();
        detail::set_tuple_item(t, i, std::move(items[i]));
    }
    return t;
}

// list.append(item) as Python calls it: straight into an exact list, through the object's
// own append method otherwise (a subclass, or any object with an append).
void append(py::handle list, py::handle item);

// Issues the Python warning `w` stands for (numpy's RuntimeWarning and text), through the
// warnings machinery so filters and "error" actions apply as they do to numpy's own. With
// stacklevel 1 it points at the Python line that called the module function. A warning that
// a filter turns into an error is raised (py::error_already_set).
void warn(zyvra::Warning w, int stacklevel = 1);
// The same for a warning of `category` (a Warning subclass) with its own text.
void warn(py::handle category, const std::string& message, int stacklevel = 1);

// The warnings a core computation reports while it runs without the interpreter, kept in
// order and issued afterwards (the first one an "error" filter turns into an exception stops
// the rest, as it would stop numpy's computation).
class HeardWarnings {
public:
    // The sink to hand to the core; valid while this object lives.
    zyvra::WarningSink sink() {
        return [this](zyvra::Warning w) { heard_.push_back(w); };
    }
    void issue(int stacklevel = 1) const {
        for (zyvra::Warning w : heard_) warn(w, stacklevel);
    }

private:
    std::vector<zyvra::Warning> heard_;
};

}  // namespace zyvra::glue
