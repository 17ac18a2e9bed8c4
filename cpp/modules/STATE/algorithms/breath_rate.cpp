// zyvratoolkit.STATE.algorithms.breath_rate: the breathing rate from the accelerometer's slow
// oscillation, the eleven breathing features of one trace and the noise test built on them,
// plus small signal helpers. The computing runs in zyvra::body and zyvra::dsp; the library
// names are bound as the real objects for callers that take them from this module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <span>
#include <vector>
#include <zyvra/body/breathing.hpp>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace body = zyvra::body;

namespace {

using DoubleArray = gl::Float64Array;

// Rates come back as numpy's float64 scalars, as numpy's mean gives them.
constinit gl::Lazy np_float64("numpy.float64");

// numpy's conversion, so text, mappings and ragged rows fail with numpy's own errors.
DoubleArray as_doubles(py::handle x) { return gl::as_float64(x); }

std::span<const double> values(const DoubleArray& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// The peak search and the entropies take one-dimensional traces only (scipy's message).
DoubleArray trace(py::handle x) {
    DoubleArray a = as_doubles(x);
    if (a.ndim() != 1) throw zyvra::ValueError("`x` must be a 1-D array");
    return a;
}

py::object calculate_breath_rate(py::handle imu_segment, py::handle /*ppg_segment*/) {
    // The band-pass filters the segment first, and its pass refuses None and text.
    const DoubleArray seg = gl::numeric_window(imu_segment);
    if (seg.ndim() == 0) throw zyvra::IndexError("tuple index out of range");
    if (seg.ndim() > 2) throw zyvra::ValueError("imu_segment must be channels by samples");
    const auto samples = static_cast<std::size_t>(seg.shape(seg.ndim() - 1));
    const std::size_t rows = seg.ndim() == 2 ? static_cast<std::size_t>(seg.shape(0)) : 0;
    if (seg.ndim() == 1 && samples > 15)
        throw zyvra::IndexError(
            "too many indices for array: array is 1-dimensional, but 2 were indexed");
    double rate;
    {
        py::gil_scoped_release nogil;
        rate = body::breath_rate(values(seg), rows, samples);
    }
    return np_float64(rate);
}

py::object rr_estimation(gl::Namespace g, py::handle data, py::handle fs_obj) {
    // The analytic signal refuses complex samples and records, which the float64 reading
    // would take, with its own errors.
    const py::array a = gl::as_array(data);
    const char kind = a.dtype().kind();
    if (kind == 'c' || kind == 'V') g("hilbert")(a);
    const DoubleArray x = trace(data);
    // The phase differences, times fs, are the first numbers computed with the rate.
    const double fs = gl::rate_for_numpy(fs_obj, gl::samples_times_rate);
    double rate;
    {
        py::gil_scoped_release nogil;
        rate = body::rate_from_phase(values(x), fs);
    }
    return np_float64(rate);
}

py::object estimation(py::object x, py::object low, py::object high) {
    if (x < low || x > high) return py::int_(0);
    return x;
}

py::array norm(py::handle x) {
    // x - mean(x) refuses None and text with numpy's TypeError.
    const DoubleArray a = gl::numeric_window(x);
    const std::vector<double> z = body::standardise(values(a));
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array out = gl::new_array<double>(std::span<const py::ssize_t>(shape));
    std::copy(z.begin(), z.end(), gl::data_of<double>(out));
    return out;
}

py::object read_edf(gl::Namespace g, py::handle input_fpath) {
    py::object reader = g("pyedflib").attr("EdfReader")(input_fpath);
    try {
        const py::ssize_t n = gl::as_index(reader.attr("signals_in_file"));
        py::object columns = reader.attr("getNSamples")()[py::int_(0)];
        py::object out = g("np").attr("zeros")(py::make_tuple(n - 1, columns));
        for (py::ssize_t i = 0; i + 1 < n; ++i)
            out[py::int_(i)] = reader.attr("readSignal")(i);
        reader.attr("close")();
        return out;
    } catch (py::error_already_set&) {
        // The file stays closed whatever fails; the error is the caller's.
        py::error_scope keep;
        try {
            reader.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// A trace the features compute with first (np.abs, np.std): None and text are numpy's
// TypeError, before anything is computed.
DoubleArray numeric_trace(py::handle x) { return trace(gl::numeric_window(x)); }

// The features compute with the rate first as the peak search's distance, fs * 2, which the
// search compares with 1; the spectrum's frequency grid divides by it later (1 / fs).
void peak_distance(py::handle fs) {
    (void)(fs * py::int_(2) < py::int_(1));
    gl::one_over_rate(fs);
}

double features_rate(py::handle fs) { return gl::rate_for_numpy(fs, peak_distance); }

py::array compute_imu_rr_features(py::handle imu_data, py::handle filtered_imu_data,
                                  py::handle fs_obj) {
    const DoubleArray raw = numeric_trace(imu_data), filtered = numeric_trace(filtered_imu_data);
    const double fs = features_rate(fs_obj);
    std::array<double, body::rr_feature_count> f;
    {
        py::gil_scoped_release nogil;
        f = body::imu_rr_features(values(raw), values(filtered), fs);
    }
    return gl::array_of(f);
}

bool is_imu_signal_noisy_rr(py::handle imu_segment, py::handle filtered_imu_segment,
                            py::handle fs_obj) {
    const DoubleArray raw = numeric_trace(imu_segment),
                      filtered = numeric_trace(filtered_imu_segment);
    // A spike answers before the features, and so before anything computes with the rate.
    if (body::imu_spike(values(filtered))) return true;
    const double fs = features_rate(fs_obj);
    py::gil_scoped_release nogil;
    return body::imu_signal_noisy(values(raw), values(filtered), fs);
}

}  // namespace

ZYVRA_MODULE(breath_rate, m) {
    m.doc() =
        "Respiratory rate from the accelerometer, the eleven IMU breathing features and the\n"
        "noise test.";
    gl::bind(m, "np", gl::import("numpy"));
    py::module_ signal = gl::import("scipy.signal");
    gl::bind(m, "hilbert", signal.attr("hilbert"));
    gl::bind(m, "find_peaks", signal.attr("find_peaks"));
    py::module_ scipy_fft = gl::import("scipy.fft");
    gl::bind(m, "fft", scipy_fft.attr("fft"));
    gl::bind(m, "fftfreq", scipy_fft.attr("fftfreq"));
    gl::bind(m, "antropy", gl::import("antropy"));
    gl::bind(m, "pyedflib", gl::import("pyedflib"));
    gl::bind(m, "butter_bandpass_filter",
             gl::import("zyvratoolkit.utils.signal_tools").attr("butter_bandpass_filter"));

    gl::bind(m, "window_len_s", py::int_(30));
    gl::bind(m, "window_stride_s", py::int_(1));
    gl::bind(m, "rr_fs_low", py::float_(body::rr_band_low));
    gl::bind(m, "rr_fs_high", py::float_(body::rr_band_high));
    gl::bind(m, "ppg_fs", py::int_(25));
    gl::bind(m, "imu_fs", py::int_(static_cast<int>(body::imu_rate)));

    const gl::Namespace g(m);
    gl::def(m, "calculate_breath_rate", &calculate_breath_rate,
            "calculate_breath_rate(imu_segment, ppg_segment)", py::arg("imu_segment"),
            py::arg("ppg_segment"));
    gl::def(
        m, "rr_estimation",
        [g](py::handle data, py::handle fs) { return rr_estimation(g, data, fs); },
        "rr_estimation(data, fs)", py::arg("data"), py::arg("fs"));
    gl::def(m, "estimation", &estimation, "estimation(x, low, high)", py::arg("x"),
            py::arg("low"), py::arg("high"));
    gl::def(m, "norm", &norm, "norm(x, /)", py::arg("x"), py::pos_only());
    gl::def(
        m, "read_edf", [g](py::handle path) { return read_edf(g, path); },
        "read_edf(input_fpath, /)", py::arg("input_fpath"), py::pos_only());
    gl::def(m, "compute_imu_rr_features", &compute_imu_rr_features,
            "compute_imu_rr_features(imu_data, filtered_imu_data, fs)", py::arg("imu_data"),
            py::arg("filtered_imu_data"), py::arg("fs"));
    gl::def(m, "is_imu_signal_noisy_rr", &is_imu_signal_noisy_rr,
            "is_imu_signal_noisy_rr(imu_segment, filtered_imu_segment, fs)",
            py::arg("imu_segment"), py::arg("filtered_imu_segment"), py::arg("fs"));
}
