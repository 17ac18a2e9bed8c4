// zyvratoolkit.utils.signal_tools: stateless filter, clipping and band-power functions and
// the sleep-stage label tables. Designs and filtering run in zyvra::dsp with scipy's
// semantics; the library names below are bound as the real objects so star imports pass
// them on.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/band_power.hpp>
#include <zyvra/dsp/clip.hpp>
#include <zyvra/dsp/filter_design.hpp>
#include <zyvra/dsp/filtfilt.hpp>
#include <zyvra/dsp/lfilter.hpp>
#include <zyvra/dsp/parallel.hpp>
#include <zyvra/dsp/window_filter.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "stage_smoothing.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zsmooth = zyvra::stage_smoothing;
namespace dsp = zyvra::dsp;
namespace dev = zyvra::device;

namespace {

constinit gl::Lazy complex128("numpy.complex128");
constinit gl::Lazy np_clip("numpy.clip");

using DoubleArray = gl::Float64Array;

// Critical frequencies as scipy reads them: np.asarray(Wn, dtype=float64), flattened.
std::vector<double> critical_frequencies(py::handle wn) {
    const DoubleArray arr = gl::as_float64(wn);
    return {arr.data(), arr.data() + arr.size()};
}

dsp::TransferFunction design_butter(py::handle order, py::handle wn, dsp::BandType btype,
                                    py::handle fs) {
    const std::vector<double> w = critical_frequencies(wn);
    const std::optional<double> rate = gl::design_rate(fs, true);
    return dsp::iirfilter([order] { return gl::filter_order(order); }, w, btype, rate);
}

dsp::TransferFunction design_notch(py::handle w0, py::handle q, py::handle fs) {
    const double rate = *gl::design_rate(fs, false);
    const double f0 = gl::to_float(w0);
    const double qq = gl::to_float(q);
    return dsp::iirnotch(f0, qq, rate);
}

// The signal as a C-ordered float64 array (a copy only when the input is not one already).
DoubleArray as_signal(py::handle data) { return gl::as_float64(data); }

enum class Pass { zero_phase, causal };

py::array apply_real(const dsp::TransferFunction& tf, const py::array& x, Pass pass);

// Samples other than booleans, integers and floats fail where scipy's fail: filtfilt's odd
// extension (2 * x[0] - x[edge:0:-1], then the same at the end) raises numpy's TypeError
// for text, None and the like; what passes it (numbers held as objects), and anything given
// to lfilter directly, lfilter refuses. Never read as NaN.
[[noreturn]] void refuse_samples(const py::array& x, Pass pass, py::ssize_t edge) {
    if (pass == Pass::zero_phase) {
        auto along = [&](std::optional<py::ssize_t> start, std::optional<py::ssize_t> stop,
                         std::optional<py::ssize_t> step) {
            return x[py::make_tuple(py::ellipsis(), py::slice(start, stop, step))];
        };
        const py::int_ two(2);
        (void)(two * along(0, 1, std::nullopt) - along(edge, 0, -1));
        (void)(two * along(-1, std::nullopt, std::nullopt) - along(-2, -(edge + 2), -1));
    }
    // lfilter names text arrays by their dtype and everything else as the object type it
    // falls back to.
    const char kind = x.dtype().kind();
    const std::string type =
        kind == 'U' || kind == 'S' ? std::string(py::str(x.dtype())) : "object";
    throw zyvra::NotImplementedError("input type '" + type + "' not supported\n");
}

// Filters every run along the last axis into a new float64 array of the input's shape
// (complex128 for complex input: with real coefficients the real and imaginary parts are
// filtered independently, which is what scipy's complex loop computes).
py::array apply(const dsp::TransferFunction& tf, py::handle data, Pass pass) {
    py::array arr = gl::as_array(data);
    if (arr.dtype().kind() == 'c') {
        py::array re = apply_real(tf, py::reinterpret_borrow<py::array>(arr.attr("real")), pass);
        py::array im = apply_real(tf, py::reinterpret_borrow<py::array>(arr.attr("imag")), pass);
        py::array out = re.attr("astype")(complex128.get());
        out.attr("imag") = im;
        return out;
    }
    return apply_real(tf, arr, pass);
}

py::array apply_real(const dsp::TransferFunction& tf, const py::array& samples, Pass pass) {
    dsp::FiltfiltOptions opt;
    opt.float32_input = samples.dtype().equal(py::dtype::of<float>());
    if (samples.ndim() == 0 && pass == Pass::zero_phase)
        throw zyvra::IndexError("tuple index out of range");
    dsp::require_last_axis(static_cast<std::size_t>(samples.ndim()));
    const auto n = static_cast<std::size_t>(samples.shape(samples.ndim() - 1));
    // The length check comes first, whatever the number of runs or the samples' type (as
    // scipy's).
    const std::size_t edge = pass == Pass::zero_phase ? dsp::filtfilt_padlen(tf.b, tf.a) : 0;
    if (pass == Pass::zero_phase && n <= edge)
        throw zyvra::ValueError(
            "The length of the input vector x must be greater than padlen, which is " +
            std::to_string(edge) + ".");
    if (!gl::holds_real_numbers(samples))
        refuse_samples(samples, pass, static_cast<py::ssize_t>(edge));
    DoubleArray x = as_signal(samples);
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    DoubleArray y(shape);
    const auto lanes = n == 0 ? std::size_t{0} : static_cast<std::size_t>(x.size()) / n;
    const double* src = x.data();
    double* dst = y.mutable_data();
    if (pass == Pass::zero_phase) {
        py::gil_scoped_release nogil;
        dsp::parallel_for(lanes, lanes * n, [&](std::size_t i) {
            dsp::filtfilt_strided(tf.b, tf.a, src + i * n, 1, dst + i * n, 1, n, opt);
        });
    } else {
        std::vector<double> zi(dsp::lfilter_state_size(tf.b, tf.a));
        if (lanes == 0) {
            // Validate the coefficients even when there is nothing to filter.
            dsp::lfilter_strided(tf.b, tf.a, src, 1, dst, 1, 0, zi);
        }
        py::gil_scoped_release nogil;
        dsp::parallel_for(lanes, lanes * n, [&](std::size_t i) {
            std::vector<double> state(zi.size(), 0.0);
            dsp::lfilter_strided(tf.b, tf.a, src + i * n, 1, dst + i * n, 1, n, state);
        });
    }
    return y;
}

// numpy.clip(data, lo, hi) for Python-number bounds: float32/float64 arrays are clipped by
// the core (same dtype out), with bounds numpy would hold exactly in the array's dtype;
// anything else goes to numpy itself so its dtype rules hold exactly.
py::object clip(py::handle data, py::handle lo, py::handle hi) {
    const std::optional<double> low = gl::exact_double(lo), high = gl::exact_double(hi);
    if (py::isinstance<py::array>(data) && low && high) {
        const double l = *low, h = *high;
        py::array arr = py::reinterpret_borrow<py::array>(data);
        const bool f64 = arr.dtype().equal(py::dtype::of<double>());
        const bool f32 = arr.dtype().equal(py::dtype::of<float>());
        const bool exact32 = f32 && static_cast<double>(static_cast<float>(l)) == l &&
                             static_cast<double>(static_cast<float>(h)) == h;
        if (f64 || exact32) {
            auto run = [&](auto tag) {
                using T = decltype(tag);
                const auto in = gl::as_c_array<T>(arr);
                py::array_t<T> out(std::vector<py::ssize_t>(arr.shape(), arr.shape() + arr.ndim()));
                const auto n = static_cast<std::size_t>(in.size());
                std::span<const T> src(in.data(), n);
                std::span<T> dst(out.mutable_data(), n);
                {
                    py::gil_scoped_release nogil;
                    dsp::clip(src, static_cast<T>(l), static_cast<T>(h), dst);
                }
                return py::object(out);
            };
            if (f64) return run(double{});
            return run(float{});
        }
    }
    return np_clip(data, lo, hi);
}

const char* const kIirDoc =
    "iir_bandpass_filter(data, fs, frequency_band=[1, 20], order=4)\n"
    "\n"
    "    IIR Bandpass filter\n"
    "\n"
    "    Design after the Butterworth band-pass recipe of the SciPy Cookbook,\n"
    "    https://scipy-cookbook.readthedocs.io/items/ButterworthBandpass.html\n"
    "    ";

const char* const kEmgDoc =
    "\n"
    "\n"
    "    Filter mixed signal data to include primiarily EMG data.\n"
    "    \n"
    "    input:\n"
    "        data: Mixed signal data\n"
    "        fs: sampling rate of signal data\n"
    "    output:\n"
    "        data: Filtered data\n";

const char* const kBandPowersDoc =
    "compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True)\n"
    "\n"
    "    Computes PSD for frequency bands for a given signal segment.\n"
    "    \n"
    "    inputs:\n"
    "        signal - a single channel of signal data\n"
    "        fs - sampling frequency of signal data\n"
    "        bands - array of frequency band boundaries\n"
    "        normalize - if true, PSDs will be scaled by total signal power.\n"
    "        \n"
    "    outputs:\n"
    "        bp - list of normalized bandpower for each frequency band\n"
    "    ";

// numpy's RuntimeWarning for a scalar division the core reports, as numpy issues it.
void warn_as_numpy(zyvra::Warning w) { gl::warn(w); }

py::list compute_band_powers(py::object datum, py::object fs, py::object bands,
                             py::object normalize) {
    // Indexing the edges first: an empty sequence fails with its own IndexError.
    py::object first_edge = bands[py::int_(0)];
    py::array x = gl::as_array(datum);
    if (x.ndim() != 1)
        throw zyvra::ValueError("compute_band_powers takes one channel: a 1-D array of samples");
    if (x.size() == 0) throw zyvra::ValueError("invalid number of data points (0) specified");
    const double rate = gl::rate_for_division(fs);

    dsp::BandSpectrum spectrum;
    if (x.dtype().kind() == 'c') {
        const auto xc = gl::as_c_array<std::complex<double>>(x);
        std::span<const std::complex<double>> s(xc.data(), static_cast<std::size_t>(xc.size()));
        py::gil_scoped_release nogil;
        spectrum = dsp::band_spectrum(s, rate);
    } else {
        DoubleArray xd = as_signal(x);
        std::span<const double> s(xd.data(), static_cast<std::size_t>(xd.size()));
        py::gil_scoped_release nogil;
        spectrum = dsp::band_spectrum(s, rate);
    }

    std::vector<double> edges;
    for (py::handle e : bands) {
        // Edges are compared with the frequency array; text does not compare with numbers.
        if (py::isinstance<py::str>(e) || py::isinstance<py::bytes>(e))
            throw zyvra::TypeError("'<=' not supported between instances of 'numpy.ndarray' and '" +
                                   gl::type_name(e) + "'");
        edges.push_back(gl::to_float(e));
    }
    // The truth of normalize is asked only when there is a band to divide.
    bool divide = false;
    if (edges.size() > 1) divide = gl::truth(normalize);
    const py::handle float64 = gl::lazy("numpy.float64");
    py::list bp;
    for (double v : dsp::band_powers(spectrum, edges, divide, warn_as_numpy))
        bp.append(float64(v));
    return bp;
}

// ---------------------------------------------------------------------------------------
// Preprocessing chains: each is a fixed sequence of calls of this module's own filters,
// made through the module's attributes at call time, so a filter patched on the module is
// the one a chain uses (callers rely on that). Arguments are passed as the chains have
// always passed them: the data first, then `fs` by position or among the keywords, then
// numbers of the Python type written here (an int stays an int).

struct Number {
    double value;
    bool integer;
};
constexpr Number integer(int v) { return {static_cast<double>(v), true}; }
constexpr Number real(double v) { return {v, false}; }

// A keyword argument of a step: the chain's own fs, a number, or a [low, high] list.
struct Keyword {
    const char* name;
    int count = 0;  // 0: fs, 1: values[0], 2: [values[0], values[1]]
    Number values[2] = {};
};
constexpr Keyword fs_keyword{"fs"};
constexpr Keyword number(const char* name, Number v) { return {name, 1, {v, {}}}; }
constexpr Keyword band(const char* name, Number lo, Number hi) { return {name, 2, {lo, hi}}; }

struct Step {
    const char* function;
    bool fs_by_position;  // fs as the second positional argument
    Keyword keywords[4];
    int keyword_count;
};

struct Chain {
    const char* name;
    Step steps[3];
    int step_count;
    bool every_output;  // a tuple of each step's output, not only the last one
    const char* doc_body;  // after the signature line, when the chain has one

    std::string doc() const { return std::string(name) + "(data, fs)" + doc_body; }
};

constexpr Step notch(dev::Notch n) {
    return {"notch_filter", true,
            {number("stop_fs", integer(n.frequency)), number("Q", integer(n.quality))}, 2};
}
constexpr Step iir_band(Number lo, Number hi) {
    return {"iir_bandpass_filter", true,
            {band("frequency_band", lo, hi), number("order", integer(2))}, 2};
}
constexpr Step band_lfilter(Number lowcut, Number highcut, int order) {
    return {"butter_bandpass_lfilter", false,
            {number("lowcut", lowcut), number("highcut", highcut), fs_keyword,
             number("order", integer(order))},
            4};
}
constexpr Step highpass(int cutoff) {
    return {"butter_highpass_filter", false,
            {number("cutoff_fs", integer(cutoff)), fs_keyword, number("order", integer(2))}, 3};
}
constexpr Step base_filter{"base_filter", true, {}, 0};

const Chain kChains[] = {
    {"base_filter",
     {notch(dev::base_filter_notches[0]), notch(dev::base_filter_notches[1]),
      notch(dev::base_filter_notches[2])},
     3, false, ""},
    {"preprocess_sqc_data", {band_lfilter(real(0.5), integer(35), 1)}, 1, false, ""},
    {"preprocess_eeg", {base_filter, iir_band(integer(1), integer(20))}, 2, false, ""},
    {"preprocess_eog", {base_filter, iir_band(real(0.3), integer(10))}, 2, false, ""},
    {"preprocess_eog_gaze_data", {base_filter, band_lfilter(real(0.5), integer(10), 2)}, 2, true,
     ""},
    {"preprocess_emg", {notch(dev::notch_60_hz), highpass(20)}, 2, false, kEmgDoc},
    {"preprocess_alpha", {notch(dev::notch_60_hz), highpass(5)}, 2, false, kEmgDoc},
};

py::object to_python(Number n) {
    if (n.integer) return py::int_(static_cast<long long>(n.value));
    return py::float_(n.value);
}

py::object run_chain(const gl::Namespace& g, const Chain& chain, py::object data, py::object fs) {
    py::object x = std::move(data);
    py::list outputs;
    for (int k = 0; k < chain.step_count; ++k) {
        const Step& step = chain.steps[k];
        py::object function = g(step.function);
        py::tuple args = step.fs_by_position ? py::tuple(py::make_tuple(x, fs))
                                             : py::tuple(py::make_tuple(x));
        py::dict kwargs;
        for (int j = 0; j < step.keyword_count; ++j) {
            const Keyword& kw = step.keywords[j];
            if (kw.count == 0) {
                kwargs[kw.name] = fs;
            } else if (kw.count == 1) {
                kwargs[kw.name] = to_python(kw.values[0]);
            } else {
                py::list edges;  // a new list per call: the callee may keep or change it
                edges.append(to_python(kw.values[0]));
                edges.append(to_python(kw.values[1]));
                kwargs[kw.name] = edges;
            }
        }
        x = function(*args, **kwargs);
        if (chain.every_output) outputs.append(x);
    }
    if (chain.every_output) return py::tuple(outputs);
    return x;
}

}  // namespace

ZYVRA_MODULE(signal_tools, m) {
    m.doc() =
        "Signal filtering with scipy's semantics: notch, low-, high- and band-pass filters\n"
        "(zero-phase or causal) along the last axis, clipping, preprocessing chains, band\n"
        "powers and the sleep-stage label tables.";
    py::module_ scipy = gl::import("scipy");
    py::module_ signal = gl::import("scipy.signal");
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "scipy", scipy);
    gl::bind(m, "signal", signal);
    gl::bind(m, "butter", signal.attr("butter"));
    gl::bind(m, "fft", gl::import("scipy.fft").attr("fft"));
    gl::bind(m, "fftfreq", gl::import("scipy.fft").attr("fftfreq"));
    gl::bind(m, "simps", gl::import("scipy.integrate").attr("simpson"));
    gl::bind(m, "EPOCH_LENGTH", py::int_(zyvra::device::sleep_epoch_length));

    gl::bind(m, "STAGE_LABEL_MAP", zsmooth::stage_label_map());
    gl::bind(m, "STAGE_LABEL_MAP_4_STAGE", zsmooth::stage_label_map_4_stage());

    gl::bind(m, "notch_filter_fc", py::int_(50));
    gl::bind(m, "notch_filter_q", py::int_(10));
    // Defaults are the values the constants hold now; rebinding them later changes nothing.
    py::object notch_fc = m.attr("notch_filter_fc");
    py::object notch_q = m.attr("notch_filter_q");

    gl::def(
        m, "notch_filter",
        [](py::object data, py::object fs, py::object stop_fs, py::object q) {
            return apply(design_notch(stop_fs, q, fs), data, Pass::zero_phase);
        },
        "notch_filter(data, fs, stop_fs=notch_filter_fc, Q=notch_filter_q)", py::arg("data"),
        py::arg("fs"), py::arg("stop_fs") = notch_fc, py::arg("Q") = notch_q);

    gl::def(
        m, "butter_bandpass_filter",
        [](py::object data, py::object lowcut, py::object highcut, py::object fs,
           py::object order) {
            py::list wn;
            wn.append(lowcut);
            wn.append(highcut);
            return apply(design_butter(order, wn, dsp::BandType::bandpass, fs), data,
                         Pass::zero_phase);
        },
        "butter_bandpass_filter(data, lowcut, highcut, fs, order=1)", py::arg("data"),
        py::arg("lowcut"), py::arg("highcut"), py::arg("fs"), py::arg("order") = 1);

    py::list default_band;
    default_band.append(1);
    default_band.append(20);
    gl::def(
        m, "iir_bandpass_filter",
        [](py::object data, py::object fs, py::object frequency_band, py::object order) {
            py::list wn;
            py::float_ two(2.0);
            for (py::handle f : frequency_band) {
                wn.append(f * two / fs);
            }
            return apply(design_butter(order, wn, dsp::BandType::bandpass, py::none()), data,
                         Pass::causal);
        },
        kIirDoc, py::arg("data"), py::arg("fs"), py::arg("frequency_band") = default_band,
        py::arg("order") = 4);

    gl::def(
        m, "butter_bandpass_lfilter",
        [](py::object data, py::object lowcut, py::object highcut, py::object fs,
           py::object order) {
            py::object nyq = py::float_(0.5) * fs;
            py::list wn;
            wn.append(lowcut / nyq);
            wn.append(highcut / nyq);
            return apply(design_butter(order, wn, dsp::BandType::bandpass, py::none()), data,
                         Pass::causal);
        },
        "butter_bandpass_lfilter(data, lowcut, highcut, fs, order=5)", py::arg("data"),
        py::arg("lowcut"), py::arg("highcut"), py::arg("fs"), py::arg("order") = 5);

    gl::def(
        m, "butter_lowpass_filter",
        [](py::object data, py::object cutoff_fs, py::object fs, py::object order) {
            return apply(design_butter(order, cutoff_fs, dsp::BandType::lowpass, fs), data,
                         Pass::zero_phase);
        },
        "butter_lowpass_filter(data, cutoff_fs, fs, order=1)", py::arg("data"),
        py::arg("cutoff_fs"), py::arg("fs"), py::arg("order") = 1);

    gl::def(
        m, "butter_highpass_filter",
        [](py::object data, py::object cutoff_fs, py::object fs, py::object order) {
            return apply(design_butter(order, cutoff_fs, dsp::BandType::highpass, fs), data,
                         Pass::zero_phase);
        },
        "butter_highpass_filter(data, cutoff_fs, fs, order=1)", py::arg("data"),
        py::arg("cutoff_fs"), py::arg("fs"), py::arg("order") = 1);

    gl::def(
        m, "clip_signal",
        [](py::object data, py::object clipping_amplitude) {
            py::object lo = py::int_(-1) * clipping_amplitude;
            return clip(data, lo, clipping_amplitude);
        },
        "clip_signal(data, clipping_amplitude=500)", py::arg("data"),
        py::arg("clipping_amplitude") = 500);

    gl::def(
        m, "clip_input_data_model",
        [](py::object data) { return clip(data, py::int_(0), py::float_(1e9)); },
        "clip_input_data_model(data)", py::arg("data"));

    // Each chain calls the filters by their module names, looked up at call time.
    const gl::Namespace g(m);
    for (const Chain& chain : kChains) {
        const Chain* c = &chain;
        gl::def(
            m, chain.name,
            [g, c](py::object data, py::object fs) { return run_chain(g, *c, data, fs); },
            chain.doc().c_str(), py::arg("data"), py::arg("fs"));
    }

    py::list default_bands;
    default_bands.append(0.5);
    default_bands.append(4);
    default_bands.append(8);
    default_bands.append(13);
    gl::def(m, "compute_band_powers", &compute_band_powers, kBandPowersDoc, py::arg("datum"),
            py::arg("fs"), py::arg("bands") = default_bands, py::arg("normalize") = true);
}
