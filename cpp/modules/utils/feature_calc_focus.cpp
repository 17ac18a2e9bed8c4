// zyvratoolkit.utils.feature_calc_focus: the focus features of EEG, IMU and PPG windows.
// The module takes the public names of params, SlidingFilters and signal_tools, then
// replaces signal_tools' compute_band_powers and preprocess_emg with its own; its functions
// look the names they call up in the module at call time, as callers that patch the module
// expect. The band arithmetic runs in zyvra::focus.
#include <array>
#include <cstddef>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/focus/band_vector.hpp>
#include <zyvra/focus/features.hpp>

#include "arrays.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace focus = zyvra::focus;
namespace dsp = zyvra::dsp;

namespace {

constinit gl::Lazy np_float64("numpy.float64");

constexpr double kMinFftMag = 1e-7;

bool truth(py::handle v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The module's edition: optional zero-phase band-pass between the outer edges (the module's
// butter_bandpass_filter), then signal_tools' band integrals, as decibel levels unless
// normalized.
py::list compute_band_powers(const py::dict& g, const py::object& base_band_powers,
                             py::object datum, py::object fs, py::object bands,
                             py::object normalize, py::object use_butter_filter) {
    // The outer edges are read on every call, so empty edges fail here first.
    py::object low = bands[py::int_(0)];
    py::object high = bands[py::int_(-1)];
    if (truth(use_butter_filter))
        datum = g["butter_bandpass_filter"](datum, low, high, fs);
    const bool relative = truth(normalize);
    py::list powers = base_band_powers(datum, fs, bands, py::bool_(relative));
    if (relative) return powers;
    py::list levels;
    for (py::handle p : powers)
        levels.append(np_float64(focus::decibel_level(p.cast<double>(), kMinFftMag)));
    return levels;
}

py::tuple power_calculation(const py::dict& g, py::object datum, py::object fs) {
    py::list edges;
    for (double e : focus::band_edges) edges.append(py::int_(static_cast<long>(e)));
    py::list powers = g["compute_band_powers"](datum, fs, edges, true, true);
    std::array<double, 6> rel{};
    for (std::size_t i = 0; i < rel.size(); ++i) rel[i] = powers[i].cast<double>();
    const focus::BandVector v = focus::band_vector(rel);
    return py::make_tuple(gl::array_of(v.bands), gl::array_of(v.alpha_ratios));
}

// One channel's samples as a contiguous float64 run (numpy's conversion and errors).
std::vector<double> segment(py::handle x, const char* what) {
    gl::Float64View v(x);
    if (v.ndim() != 1)
        throw zyvra::ValueError(std::string(what) +
                                " takes one channel: a 1-D array of samples, got " +
                                std::to_string(v.ndim()) + "-D");
    std::vector<double> out(v.size());
    v.copy_to(out.data());
    return out;
}

py::list get_saccade_features(py::object eog_data, py::object fs) {
    const std::vector<double> x = segment(eog_data, "get_saccade_features");
    const double rate = py::float_(fs).cast<double>();
    const focus::Saccades s = [&] {
        py::gil_scoped_release nogil;
        return focus::saccade_features(x, rate);
    }();
    py::list out;
    out.append(np_float64(s.mean_velocity));
    out.append(np_float64(s.max_velocity));
    return out;
}

py::array compute_eog_features(const py::dict& g, py::object eog_datum, py::object fs) {
    const std::vector<double> x = segment(eog_datum, "compute_eog_features");
    const focus::Deflections d = focus::deflection_features(x);
    py::list saccades = g["get_saccade_features"](eog_datum, fs);
    py::list edges;
    edges.append(0.3);
    edges.append(4);
    edges.append(10);
    py::list powers = g["compute_band_powers"](eog_datum, fs, edges);
    const std::array<double, 8> features{d.max_deflection,         d.percentile_60,
                                         d.percentile_90,          saccades[0].cast<double>(),
                                         saccades[1].cast<double>(), powers[0].cast<double>(),
                                         powers[1].cast<double>(), d.range};
    return gl::array_of(features);
}

py::object preprocess_emg(const py::dict& g, py::object data, py::object fs) {
    py::object notched = g["notch_filter"](data, fs, py::arg("stop_fs") = 60, py::arg("Q") = 12);
    return g["butter_highpass_filter"](notched, 20, fs, py::arg("order") = 2);
}

py::array get_emg_epoch_features(const py::dict& g, py::object windowed_emg_data,
                                 py::object fs) {
    py::list edges;
    edges.append(10);
    edges.append(fs / py::int_(2));
    py::list emg_bp = g["compute_band_powers"](windowed_emg_data, fs, edges, false);
    std::vector<double> values;
    for (py::handle v : emg_bp) values.push_back(v.cast<double>());
    const std::array<double, 2> pair{dsp::standard_deviation(values), dsp::mean(values)};
    return gl::array_of(pair);
}

py::array compute_pac(const py::dict& g, py::object datum, py::object fs, py::object f_pha,
                      py::object f_amp) {
    py::object filter = g["butter_bandpass_filter"];
    py::object pha = filter(datum, f_pha[py::int_(0)], f_pha[py::int_(1)], fs);
    py::object amp = filter(datum, f_amp[py::int_(0)], f_amp[py::int_(1)], fs);
    const std::vector<double> slow = segment(pha, "compute_pac");
    const std::vector<double> fast = segment(amp, "compute_pac");
    const std::array<double, 5> features = [&] {
        py::gil_scoped_release nogil;
        return focus::coupling_features(slow, fast);
    }();
    return gl::array_of(features);
}

const char* const kBandPowersDoc =
    R"(compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True, use_butter_filter=False)

Band powers of one channel: Simpson integrals of the FFT magnitude over the bins from 0 Hz
up to (not including) fs/2 that lie between adjacent edges of bands (both edges included).
With normalize, each is divided by the integral over all those bins; otherwise each is
10*log10(max(power, MIN_FFT_MAG)) in dB. With use_butter_filter, datum is first band-passed
between the first and last edge (order 1, zero phase). Returns a list, one value per band.
)";

const char* const kPowerCalculationDoc = R"(power_calculation(datum, fs)

The focus band values of one EEG channel, after a 2 to 45 Hz band-pass: relative powers of
delta (2-4 Hz), theta (4-8), alpha (8-12), high beta (20-30) and gamma (30-45), then the
ratios delta/alpha, delta/high beta, delta/gamma, theta/alpha, theta/high beta, theta/gamma,
alpha/high beta and alpha/gamma (13 values); and the alpha ratios theta/alpha,
high beta/alpha and gamma/alpha (3 values).
)";

const char* const kSaccadeDoc = R"(get_saccade_features(eog_data, fs)

The velocity of an EOG segment, its first difference times fs: [mean, largest] (signed).
)";

const char* const kEogDoc = R"(compute_eog_features(eog_datum, fs)

Eight eye-movement values of an EOG segment: largest absolute sample, 60th and 90th
percentiles of the absolute samples, mean and largest velocity, relative powers of 0.3 to 4
and 4 to 10 Hz, and the range (largest minus smallest sample).
)";

const char* const kEmgDoc = R"(preprocess_emg(data, fs)

The muscle content of data: a 60 Hz notch (Q 12), then a second-order 20 Hz Butterworth
high-pass, both zero phase, along the last axis. Returns a new array.
)";

const char* const kEmgFeaturesDoc = R"(get_emg_epoch_features(windowed_emg_data, fs)

The power of the segment from 10 Hz to fs/2 in dB, as [standard deviation, mean] of that
one value (the first is 0.0 for a finite power).
)";

const char* const kPacDoc = R"(compute_pac(datum, fs, f_pha=[2, 4], f_amp=[20, 30])

Phase-amplitude coupling of a segment: the f_amp band's envelope and the f_pha band's
unwrapped phase (zero-phase order-1 band-passes, analytic signals), as [envelope mean,
envelope std, phase mean, phase std, their correlation].
)";

}  // namespace

PYBIND11_MODULE(feature_calc_focus, m) {
    gl::ModuleScope scope;
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "requests", gl::import("requests"));
    gl::bind(m, "copy", gl::import("copy"));
    py::module_ signal = gl::import("scipy.signal");
    gl::bind(m, "butter", signal.attr("butter"));
    gl::bind(m, "hilbert", signal.attr("hilbert"));
    gl::star_import(m, "zyvratoolkit.utils.params");
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters");
    gl::bind(m, "ASR", gl::import("zyvratoolkit.utils.asr_reduced").attr("ASR"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "preprocess_data_online",
             gl::import("zyvratoolkit.STATE.algorithms.sleep_helpers")
                 .attr("preprocess_data_online"));
    gl::bind(m, "enc_loader", m.attr("EncryptedLoader")());
    gl::bind(m, "FILTER_PADDING_S", py::int_(0));
    gl::bind(m, "MIN_FFT_MAG", py::float_(kMinFftMag));

    py::dict g = m.attr("__dict__");
    // Taken before this module's edition replaces the name.
    py::object base_band_powers = m.attr("compute_band_powers");

    py::list default_bands;
    default_bands.append(0.5);
    default_bands.append(4);
    default_bands.append(8);
    default_bands.append(13);
    // Unbound first, so the new function does not take signal_tools' as its sibling.
    m.attr("compute_band_powers") = py::none();
    gl::def(
        m, "compute_band_powers",
        [g, base_band_powers](py::object datum, py::object fs, py::object bands,
                              py::object normalize, py::object use_butter_filter) {
            return compute_band_powers(g, base_band_powers, datum, fs, bands, normalize,
                                       use_butter_filter);
        },
        kBandPowersDoc, py::arg("datum"), py::arg("fs"), py::arg("bands") = default_bands,
        py::arg("normalize") = true, py::arg("use_butter_filter") = false);
    gl::def(
        m, "power_calculation",
        [g](py::object datum, py::object fs) { return power_calculation(g, datum, fs); },
        kPowerCalculationDoc, py::arg("datum"), py::arg("fs"));
    gl::def(m, "get_saccade_features", &get_saccade_features, kSaccadeDoc, py::arg("eog_data"),
            py::arg("fs"));
    gl::def(
        m, "compute_eog_features",
        [g](py::object eog_datum, py::object fs) { return compute_eog_features(g, eog_datum, fs); },
        kEogDoc, py::arg("eog_datum"), py::arg("fs"));
    m.attr("preprocess_emg") = py::none();
    gl::def(
        m, "preprocess_emg",
        [g](py::object data, py::object fs) { return preprocess_emg(g, data, fs); }, kEmgDoc,
        py::arg("data"), py::arg("fs"));
    gl::def(
        m, "get_emg_epoch_features",
        [g](py::object data, py::object fs) { return get_emg_epoch_features(g, data, fs); },
        kEmgFeaturesDoc, py::arg("windowed_emg_data"), py::arg("fs"));
    py::list default_pha;
    default_pha.append(2);
    default_pha.append(4);
    py::list default_amp;
    default_amp.append(20);
    default_amp.append(30);
    gl::def(
        m, "compute_pac",
        [g](py::object datum, py::object fs, py::object f_pha, py::object f_amp) {
            return compute_pac(g, datum, fs, f_pha, f_amp);
        },
        kPacDoc, py::arg("datum"), py::arg("fs"), py::arg("f_pha") = default_pha,
        py::arg("f_amp") = default_amp);
}
