// zyvratoolkit.utils.feature_calc_focus: the focus features of EEG, IMU and PPG windows.
// The module takes the public names of params, SlidingFilters and signal_tools, then
// replaces signal_tools' compute_band_powers and preprocess_emg with its own; its functions
// look the names they call up in the module at call time, as callers that patch the module
// expect. The band arithmetic runs in zyvra::focus.
#include <array>
#include <cstddef>
#include <zyvra/focus/band_vector.hpp>

#include "arrays.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace focus = zyvra::focus;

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
}
