// Binding code of the two signal-quality modules (channel_pick and quality_check): module
// names looked up at call time, one channel's samples, the rate a band information is taken
// at, the band information in the shapes the modules hand out, and Python's unpacking.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>
#include <zyvra/quality/signal_quality.hpp>

#include "arrays.hpp"

namespace zyvra::quality_binding {

namespace py = pybind11;

// The module-level binding of `name` as a function's global lookup finds it; NameError when
// the name was deleted.
py::object global(const py::dict& g, const char* name);

// The truth value of an object (its own errors: an array of several values refuses).
bool truth(py::handle v);

// a > b and a >= b as Python evaluates them, taken for their truth value.
bool greater(py::handle a, py::handle b);
bool greater_equal(py::handle a, py::handle b);

enum class Shape { one_channel, any };

// Samples as one contiguous float64 run (numpy.asarray(x, dtype=float64), read in place when
// its layout allows). one_channel refuses anything but a 1-D array with ValueError naming
// `what`; any reads every element in row-major order.
class Samples {
public:
    Samples(py::handle x, const char* what, Shape shape);
    std::span<const double> span() const { return span_; }

private:
    glue::Float64View view_;
    std::vector<double> copy_;
    std::span<const double> span_;
};

// The sampling rate as the band information reads it (fftfreq(n, 1 / fs)): a plain int or
// float zero raises ZeroDivisionError as 1 / fs does, after an empty segment has raised the
// transform's ValueError.
double rate(py::handle fs, std::size_t n);

// Band information of a raw 1-D segment, computed without the GIL.
quality::BandInformation band_information(py::handle datum, py::handle fs);

// (bp, bp_rel): two lists of four numpy float64 values, or of four integer zeros when there
// is no power.
py::tuple band_information_result(const quality::BandInformation& info);

// The eight band values as one array: float64, or int64 zeros when there is no power (as
// numpy.array makes of the integer zeros).
py::array band_feature_array(const quality::BandInformation& info);

// Python's `a, b = value`: exactly N items, or the interpreter's ValueError ("too many values
// to unpack (expected N)", "not enough values to unpack (expected N, got k)") or TypeError
// ("cannot unpack non-iterable ... object").
std::vector<py::object> unpack(py::handle value, std::size_t n);

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::vector<py::object> items = unpack(value, N);
    std::array<py::object, N> out;
    for (std::size_t k = 0; k < N; ++k) out[k] = std::move(items[k]);
    return out;
}

}  // namespace zyvra::quality_binding
