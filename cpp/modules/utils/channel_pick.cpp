// zyvratoolkit.utils.channel_pick: rule-based quality tests of one channel (band
// information, the noise tree, the segment status with its run of noisy segments, the
// epoch verdict) and the PPG segment validity test. It passes on every public name of
// signal_tools and the feature_calc editions of compute_band_powers, get_hr_peak_indices and
// rmssd. Each function calls the next through the module's current binding of its name, as
// callers that patch the module expect; while those bindings are still the module's own
// functions the chain runs in zyvra::quality without going back through Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/quality/signal_quality.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "quality_binding.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace q = zyvra::quality;
namespace qs = zyvra::quality_binding;

namespace {

// Turns a segment into a verdict in stages: four band powers and their four shares become a noisy
// or not noisy answer, that answer and a running counter become a status, and the statuses of
// successive windows become an epoch verdict. The PPG test is a separate chain that stops at its
// first failed limit. No stage remembers earlier segments; the counter is passed in and handed
// back. What the functions share is the record of the module's own function objects, filled while
// the module loads and only read afterwards.
constinit gl::Lazy np_float64("numpy.float64");

// The module's own functions, to tell them from replacements.
struct Own {
    // Kept as Python references so that identity can be compared at each call; an equal-looking
    // wrapper around one of these functions still counts as a replacement.
    py::object band_information, quality_features, is_signal_noisy;
};

// Asked anew on each call, so a patch, or its removal, takes effect from the next call on.
bool own_band_information(const gl::Namespace& g, const Own& own) {
    return g.still_binds("compute_band_power_information", own.band_information);
}

// Both bindings matter, because the feature function itself calls the band function. If only the
// band function were replaced and this looked at the feature function alone, the native shortcut
// would bypass the replacement.
bool own_quality_features(const gl::Namespace& g, const Own& own) {
    return g.still_binds("compute_signal_quality_features", own.quality_features) &&
           own_band_information(g, own);
}

// (bp, bp_rel): two lists of four numpy float64 values, or of four integer zeros when there
// is no power.
py::tuple compute_band_power_information(py::object datum, py::object fs) {
    const q::BandInformation info = qs::band_information(datum, fs);
    py::list bp, bp_rel;
    for (std::size_t k = 0; k < 4; ++k) {
        // One flag decides for the whole result, so the two lists never mix integers with numpy
        // floats.
        if (info.zero_power) {
            bp.append(py::int_(0));
            bp_rel.append(py::int_(0));
        } else {
            bp.append(np_float64(info.power[k]));
            bp_rel.append(np_float64(info.relative[k]));
        }
    }
    return py::make_tuple(bp, bp_rel);
}

py::array compute_signal_quality_features(const gl::Namespace& g, const Own& own,
                                          py::object signal_segment, py::object fs) {
    if (own_band_information(g, own))
        return qs::band_feature_array(qs::band_information(signal_segment, fs));
    // A replacement must return a pair of four-item sequences, since the unpacking below fixes
    // these counts.
    py::object info = g("compute_band_power_information")(signal_segment, fs);
    auto [powers, relative] = gl::unpack<2>(info);
    const auto p = gl::unpack<4>(powers);
    const auto r = gl::unpack<4>(relative);
    // Powers take positions 0 to 3 and shares 4 to 7. is_signal_noisy reads them by position, so
    // the order must not change. The objects are passed on as they are, which leaves the choice of
    // dtype to numpy.
    py::list values;
    for (const py::object& v : p) values.append(v);
    for (const py::object& v : r) values.append(v);
    return gl::lazy("numpy.array")(values);
}

bool is_signal_noisy(const gl::Namespace& g, const Own& own, py::object filtered_segment,
                     py::object fs) {
    // The native path needs both functions below it unpatched; otherwise the features have to come
    // from Python.
    if (own_quality_features(g, own)) {
        const gl::OneChannel x(filtered_segment, "is_signal_noisy", gl::numeric_window_conversion);
        // fs is a Python object, so the rate is worked out while the interpreter lock is still
        // held.
        const double rate = qs::rate(fs, x.span().size());
        // From here only the span and a plain double are used. Being declared last, this guard is
        // destroyed first, so the lock is held again by the time x is released.
        py::gil_scoped_release nogil;
        return q::is_noisy(x.span(), rate);
    }
    // A replaced feature function: its eight values, then the amplitude, then the tree.
    py::object features = g("compute_signal_quality_features")(filtered_segment, fs);
    // Items are fetched one at a time by index, so a list works as well as an array. Anything
    // after the eighth item is ignored.
    std::array<double, 8> f{};
    for (std::size_t k = 0; k < f.size(); ++k)
        f[k] = gl::to_float(features[py::int_(k)]);
    const gl::Float64Values x(filtered_segment, gl::numeric_window_conversion);
    return q::noisy_by_rules(q::largest_magnitude(x.span()), f);
}

py::tuple get_signal_status(const gl::Namespace& g, const Own& own, py::object filtered_segment,
                            py::object fs, py::object bad_signal_counter) {
    bool noisy;
    py::object test = g("is_signal_noisy");
    // The direct C++ call skips only this one lookup; is_signal_noisy still checks the bindings
    // further down the chain. The answer of a replacement is judged by Python truth, so it need
    // not be a bool.
    if (test.is(own.is_signal_noisy))
        noisy = is_signal_noisy(g, own, filtered_segment, fs);
    else
        noisy = gl::truth(test(filtered_segment, fs));
    // A segment that is not noisy ends the run: the returned counter is 0 whatever was passed in.
    if (!noisy) return py::make_tuple(0, 0);
    // Python addition makes a new value, so the caller must feed the returned counter into the
    // next call for a run to build up.
    py::object counter = bad_signal_counter + py::int_(1);
    // The segment minus 100, as an array does it (a plain list refuses the subtraction).
    std::size_t crossings;
    // Both branches count the same crossings. An array is compared with 100 directly, which avoids
    // a temporary; anything else is shifted first, so that a sample of 130 becomes 30 and the
    // level becomes 0.
    if (gl::is_ndarray(filtered_segment)) {
        const gl::Float64Values x(filtered_segment);
        crossings = q::level_crossings(x.span(), 100.0);
    } else {
        py::object shifted = filtered_segment - py::int_(100);
        const gl::Float64Values x(shifted);
        crossings = q::level_crossings(x.span(), 0.0);
    }
    // Ten crossings per second of segment.
    py::object needed = py::int_(py::len(filtered_segment)) / fs * py::int_(10);
    // The counter already includes this segment. For 1250 samples at 250 Hz, needed is 1250 / 250
    // * 10 = 50. An incoming counter of 2 becomes 3, and 50 crossings then give status 2; an
    // incoming counter of 1 gives status 1 however many crossings there are.
    const bool no_contact =
        counter >= py::int_(3) && py::int_(static_cast<std::int64_t>(crossings)) >= needed;
    return py::make_tuple(no_contact ? 2 : 1, counter);
}

py::bool_ is_epoch_signal_bad(const gl::Namespace& g, py::object epoch_signal, py::object fs,
                              py::object filter, py::object bad_segment_threshold) {
    // Five seconds of samples, for example 1250 at 250 Hz.
    const std::int64_t window = gl::window_length(fs, py::int_(5));
    // The filter sees the whole epoch before any window is tested, so its state advances by the
    // full epoch even when the loop below stops early.
    py::object epoch = filter.attr("filter_data")(epoch_signal);
    const auto n = static_cast<std::int64_t>(py::len(epoch));
    std::int64_t num_bad = 0;
    py::object counter = py::int_(0);
    // The window > 0 test keeps the loop from running forever: a very low rate such as 0.1 gives
    // int(0.5) = 0, and i would never move.
    for (std::int64_t i = 0; window > 0 && i < n; i += window) {
        // With 3200 samples and a window of 1250, windows start at 0 and 1250; the one at 2500
        // would end at 3750, so the loop ends there.
        if (i + window > n) break;
        py::object segment = epoch[py::slice(py::int_(i), py::int_(i + window), py::none())];
        // The status goes through the module binding in every case, with no native shortcut. The
        // counter starts at 0 for each epoch and is carried from window to window, so a run of
        // noisy windows never spans two epochs.
        py::tuple status = g("get_signal_status")(segment, fs, counter);
        auto [signal_status, next_counter] = gl::unpack<2>(status);
        counter = next_counter;
        // Statuses 1 and 2 count alike.
        if (signal_status > py::int_(0)) ++num_bad;
        // num_bad can only grow, so the verdict is settled once it passes the threshold. With the
        // default of 1 the second noisy window ends the loop.
        if (py::int_(num_bad) > bad_segment_threshold) break;
    }
    // Compared again because the loop may not have run at all: without a whole window the count is
    // 0, and 0 > 1 gives False.
    return py::bool_(py::int_(num_bad) > bad_segment_threshold);
}

py::bool_ is_ppg_segment_valid_hr(const gl::Namespace& g, py::object signal_segment,
                                  py::object filtered_signal_segment, py::object fs,
                                  py::object max_hrv, py::object max_peak_std,
                                  py::object max_noise_bp, py::object fs_noise_cutoff) {
    // Peaks are positions in the filtered segment. They are divided by fs and used as an index
    // further down, so both steps rely on numpy array behaviour.
    py::object peak_inds = g("get_hr_peak_indices")(filtered_signal_segment);
    // No beat, no heart rate (and no peak heights to spread).
    if (py::len(peak_inds) == 0) return py::bool_(false);
    // Dividing by fs turns positions into seconds: peaks at 0, 100 and 210 at 100 Hz become 0, 1.0
    // and 2.1. The limit max_hrv is therefore in seconds too.
    py::object hrv = g("rmssd")(peak_inds / fs);
    // This and the later limits reject only on a strictly greater value, so a result equal to its
    // limit passes.
    if (hrv > max_hrv) return py::bool_(false);

    const gl::Float64Values heights(filtered_signal_segment[peak_inds]);
    const double spread = zyvra::dsp::standard_deviation(heights.span());
    // Wrapped as a numpy float so that the comparison follows Python's rules and the limit may be
    // any object that supports it.
    if (np_float64(spread) > max_peak_std) return py::bool_(false);

    // The noise test uses the raw segment, because filtering may already have removed the band it
    // looks for.
    const gl::OneChannel raw(signal_segment, "is_ppg_segment_valid_hr");
    const std::span<const double> r = raw.span();
    py::array centred = gl::new_array<double>({static_cast<py::ssize_t>(r.size())});
    double* out = gl::data_of<double>(centred);
    const double m = zyvra::dsp::mean(r);
    // Centring goes into a new array, which leaves the caller's segment unchanged and keeps its
    // constant offset out of the power calculation.
    for (std::size_t k = 0; k < r.size(); ++k) out[k] = r[k] - m;
    // Two edges describe a single band, so the answer is item 0 of the result. At fs = 100 with
    // the default cutoff the band runs from 3.2 to 50 Hz.
    py::list noise_band;
    noise_band.append(fs_noise_cutoff);
    noise_band.append(fs / py::int_(2));
    py::object powers = g("compute_band_powers")(
        centred, fs, py::arg("bands") = noise_band, py::arg("normalize") = true);
    py::object noise_power = powers[py::int_(0)];
    if (noise_power > max_noise_bp) return py::bool_(false);
    return py::bool_(true);
}

const char* const kBandInformationDoc = R"(compute_band_power_information(datum, fs)

Band information of a raw segment: integrals (Simpson's rule) of its unscaled FFT magnitude
over the bins from 0 Hz up to fs/2 that lie in delta 0.5-4, alpha 8-13, beta 13-35 and high
35-100 Hz, both edges included. Returns (bp, bp_rel): the four powers and each divided by the
integral over the whole half spectrum; ([0, 0, 0, 0], [0, 0, 0, 0]) when that integral is
within 1e-8 of 0.
)";

const char* const kQualityFeaturesDoc = R"(compute_signal_quality_features(signal_segment, fs)

The band information as one array of eight values: delta, alpha, beta and high band powers,
then the same bands' relative powers.
)";

const char* const kNoisyDoc = R"(is_signal_noisy(filtered_segment, fs)

True when a filtered segment is noisy: its largest magnitude is below 5 or at least 350, its
high band share is at least 0.2, or its delta, alpha and beta powers fall on the noisy side
of the fitted decision tree. NaN samples make a segment noisy.
)";

const char* const kStatusDoc = R"(get_signal_status(filtered_segment, fs, bad_signal_counter=0)

(status, bad_signal_counter) of a filtered segment: (0, 0) when it is not noisy; otherwise
the counter grows by one and the status is 2 (no contact) when this is at least the third
noisy segment in a row and the segment crosses 100 at least ten times per second, else 1
(bad contact).
)";

const char* const kEpochDoc =
    R"(is_epoch_signal_bad(epoch_signal, fs, filter, bad_segment_threshold=1)

Filters the epoch once with filter.filter_data (advancing its state), then tests its whole
windows of int(fs * 5) samples in turn; True as soon as more than bad_segment_threshold of
them are noisy, else False. A shorter tail is not tested.
)";

const char* const kPpgDoc =
    R"(is_ppg_segment_valid_hr(signal_segment, filtered_signal_segment, fs, max_hrv=.2, max_peak_std=0.7, max_noise_bp=0.4, fs_noise_cutoff=3.2)

True when a PPG segment can carry a heart rate: the filtered segment has peaks, the RMSSD of
their times (seconds) is at most max_hrv, the spread of their heights at most max_peak_std,
and the raw segment's relative power from fs_noise_cutoff to fs/2 (mean removed) at most
max_noise_bp. False at the first test that fails.
)";

}  // namespace

ZYVRA_MODULE(channel_pick, m) {
    m.doc() =
        "Signal-quality rules for one channel: band information, the noise test of a filtered\n"
        "EEG segment, segment status and epoch verdict, PPG segment validity.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "scipy", gl::import("scipy"));
    py::module_ fft = gl::import("scipy.fft");
    gl::bind(m, "fft", fft.attr("fft"));
    gl::bind(m, "fftfreq", fft.attr("fftfreq"));
    gl::bind(m, "simps", gl::import("scipy.integrate").attr("simpson"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    py::module_ feature_calc = gl::import("zyvratoolkit.utils.feature_calc");
    // These three bindings must follow the star import: the later binding wins, so the
    // feature_calc versions hold even where signal_tools exports the same name.
    gl::bind(m, "compute_band_powers", feature_calc.attr("compute_band_powers"));
    gl::bind(m, "get_hr_peak_indices", feature_calc.attr("get_hr_peak_indices"));
    gl::bind(m, "rmssd", feature_calc.attr("rmssd"));

    const gl::Namespace g(m);
    // One record shared by pointer, because the functions capture it before it is complete. The
    // feature function is created while is_signal_noisy is still empty; a copy of the struct taken
    // at that point would never see the later fields.
    auto own = std::make_shared<Own>();
    // gl::def hands back the function object it registers, and that object is the one later
    // compared with the module's binding.
    own->band_information =
        gl::def(m, "compute_band_power_information", &compute_band_power_information,
                kBandInformationDoc, py::arg("datum"), py::arg("fs"));
    own->quality_features = gl::def(
        m, "compute_signal_quality_features",
        [g, own](py::object segment, py::object fs) {
            return compute_signal_quality_features(g, *own, segment, fs);
        },
        kQualityFeaturesDoc, py::arg("signal_segment"), py::arg("fs"));
    own->is_signal_noisy = gl::def(
        m, "is_signal_noisy",
        [g, own](py::object segment, py::object fs) {
            return py::bool_(is_signal_noisy(g, *own, segment, fs));
        },
        kNoisyDoc, py::arg("filtered_segment"), py::arg("fs"));
    // Not recorded in own, nor are the functions after it, since no shortcut depends on whether
    // they have been replaced.
    gl::def(
        m, "get_signal_status",
        [g, own](py::object segment, py::object fs, py::object counter) {
            return get_signal_status(g, *own, segment, fs, counter);
        },
        kStatusDoc, py::arg("filtered_segment"), py::arg("fs"), py::arg("bad_signal_counter") = 0);
    gl::def(
        m, "is_epoch_signal_bad",
        [g](py::object epoch, py::object fs, py::object filter, py::object threshold) {
            return is_epoch_signal_bad(g, epoch, fs, filter, threshold);
        },
        kEpochDoc, py::arg("epoch_signal"), py::arg("fs"), py::arg("filter"),
        py::arg("bad_segment_threshold") = 1);
    // Captures only the namespace: its three helpers come from feature_calc and are looked up on
    // each call, so patching them in this module changes the verdict.
    gl::def(
        m, "is_ppg_segment_valid_hr",
        [g](py::object raw, py::object filtered, py::object fs, py::object max_hrv,
            py::object max_peak_std, py::object max_noise_bp, py::object cutoff) {
            return is_ppg_segment_valid_hr(g, raw, filtered, fs, max_hrv, max_peak_std,
                                           max_noise_bp, cutoff);
        },
        kPpgDoc, py::arg("signal_segment"), py::arg("filtered_signal_segment"), py::arg("fs"),
        py::arg("max_hrv") = 0.2, py::arg("max_peak_std") = 0.7, py::arg("max_noise_bp") = 0.4,
        py::arg("fs_noise_cutoff") = 3.2);
}
