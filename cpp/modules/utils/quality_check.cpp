// zyvratoolkit.utils.quality_check: the signal-quality check of one EEG channel by a quality
// model. An epoch is cut into contiguous windows of int(fs * 5) samples; each goes through the
// caller's filter chain (advancing its state), is reduced to the 14 values the model takes
// (band values always at eeg_fs) and classified by the model's predict, class 0 being a bad
// window. The module passes on every public name of SlidingFilters and channel_pick (and so
// clip_input_data_model, which the model wrappers take from here). Functions call each other
// through the module's current bindings; while those are the module's own, the features run
// in zyvra::quality without going back through Python. The chain's filter_data and the
// model's predict are called with the GIL held.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <zyvra/device/tables.hpp>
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
namespace dev = zyvra::device;

namespace {

// constinit makes the compiler insist on constant initialisation, so no constructor code runs for
// these globals while the library is being loaded.
constinit gl::Lazy np_array("numpy.array");
constinit gl::Lazy np_argmax("numpy.argmax");
constinit gl::Lazy np_concatenate("numpy.concatenate");

// The module's own functions, to tell them from replacements (and channel_pick's band
// information, which this module calls by its name here).
struct Own {
    // Filled once while the module loads, then compared by identity with what the module's names
    // refer to at call time. A replacement counts as foreign even if it computes the same values.
    py::object band_information, time_features, frequency_features, features;
};

// Both names matter because the native path calls neither function: if either has been replaced,
// skipping it would ignore the replacement.
bool own_frequency_features(const gl::Namespace& g, const Own& own) {
    return g.still_binds("extract_frequency_domain_features", own.frequency_features) &&
           g.still_binds("compute_band_power_information", own.band_information);
}

// The full test for predict, which bypasses all four functions. One replaced name is enough to
// send the work back through the module's bindings.
bool own_features(const gl::Namespace& g, const Own& own) {
    return g.still_binds("extract_features", own.features) &&
           g.still_binds("extract_time_domain_features", own.time_features) &&
           own_frequency_features(g, own);
}

py::array extract_time_domain_features(py::object data) {
    // np.max(np.abs(data)) refuses None and text with numpy's TypeError.
    const gl::Float64Values x(data, gl::numeric_window_conversion);
    // The input is converted above while the GIL is held; just the arithmetic runs without it. The
    // lambda's end takes the GIL back, also when an exception leaves it, before the result array
    // is created.
    const std::array<double, 6> values = [&] {
        py::gil_scoped_release nogil;
        return q::time_domain_features(x.span());
    }();
    return gl::array_of(values);
}

py::array extract_frequency_domain_features(const gl::Namespace& g, const Own& own, py::object data,
                                            py::object fs) {
    // With the original band function in place its native counterpart is called directly.
    // Otherwise the replacement runs, and its result must unpack as two groups of four: powers,
    // then relative powers.
    if (g("compute_band_power_information").is(own.band_information))
        return qs::band_feature_array(qs::band_information(data, fs));
    py::object info = g("compute_band_power_information")(data, fs);
    auto [powers, relative] = gl::unpack<2>(info);
    py::list values;
    for (const py::object& v : gl::unpack<4>(powers)) values.append(v);
    for (const py::object& v : gl::unpack<4>(relative)) values.append(v);
    return np_array(values);
}

// The 14 values of a window at `fs` (time-domain values first, so an empty window fails in
// the maximum as numpy's does).
std::array<double, 14> native_features(py::handle data, py::handle fs) {
    const gl::OneChannel x(data, "compute_band_power_information", gl::numeric_window_conversion);
    // No samples: numpy's maximum raises before the transform could.
    if (x.span().empty()) (void)q::time_domain_features(x.span());
    // The rate is worked out before the GIL is released because fs is a Python object.
    const double rate = qs::rate(fs, x.span().size());
    py::gil_scoped_release nogil;
    // Locals are destroyed in reverse order, so nogil gives the GIL back before x, which was built
    // from a Python object, is destroyed.
    return q::window_features(x.span(), rate);
}

// The binding of extract_features itself is not tested, since this function is already the one
// being called. If a part was replaced, both parts are called by name and joined, six time values
// before eight band values; the lengths a replacement returns are not checked.
py::array extract_features(const gl::Namespace& g, const Own& own, py::object data, py::object fs) {
    if (g("extract_time_domain_features").is(own.time_features) &&
        own_frequency_features(g, own))
        return gl::array_of(native_features(data, fs));
    py::object time = g("extract_time_domain_features")(data);
    py::object freq = g("extract_frequency_domain_features")(data, fs);
    return np_concatenate(py::make_tuple(time, freq), py::arg("axis") = 0);
}

// sqc_model.predict([features.tolist()]) for one filtered window, features at eeg_fs.
py::object predict(const gl::Namespace& g, const Own& own, py::handle model, py::handle filtered) {
    // Read from the module for each window, so rebinding eeg_fs takes effect at the next one. This
    // rate serves the band values even when get_sqc was given another fs, which there sets just
    // the window length.
    py::object fs = g("eeg_fs");
    py::list row;
    if (own_features(g, own)) {
        for (double v : native_features(filtered, fs)) row.append(py::float_(v));
    } else {
        row = g("extract_features")(filtered, fs).attr("tolist")();
    }
    py::list input;
    // The outer list makes a batch of one sample, [[v0, ..., v13]], so the callers look at the
    // first entry of the result.
    input.append(row);
    return model.attr("predict")(input);
}

// The caller must have checked that the array is two-dimensional, has at least one row and one
// column, and holds native-order T. Copying each value by its stride copes with unaligned data and
// with columns that are not adjacent, and widening float to double keeps the order of the values.
template <typename T>
bool first_row_argmax_is_zero(const py::array& a) {
    const auto* base = static_cast<const char*>(a.data());
    const py::ssize_t step = a.strides(1);
    std::vector<double> row(static_cast<std::size_t>(a.shape(1)));
    for (std::size_t k = 0; k < row.size(); ++k) {
        T v;
        std::memcpy(&v, base + static_cast<py::ssize_t>(k) * step, sizeof(T));
        row[k] = static_cast<double>(v);
    }
    return q::arg_max(row) == 0;
}

// numpy.argmax(prediction, axis=1)[0] == 0: the window's class is 0 (a bad window).
bool class_is_zero(py::handle prediction) {
    if (gl::is_ndarray(prediction)) {
        py::array a = py::reinterpret_borrow<py::array>(prediction);
        const bool native = a.dtype().byteorder() != '>';
        // Empty shapes go to numpy below, so the error is numpy's own, and so does a dtype marked
        // '>', because the fast path copies bytes as they lie.
        if (native && a.ndim() == 2 && a.shape(0) > 0 && a.shape(1) > 0) {
            if (gl::is_array_of<double>(a)) return first_row_argmax_is_zero<double>(a);
            if (gl::is_array_of<float>(a)) return first_row_argmax_is_zero<float>(a);
        }
    }
    // Handles lists, other dtypes and other shapes. For example [[0.7, 0.3]] gives classes [0] and
    // so true, while [[0.2, 0.8]] gives [1] and so false.
    py::object classes = np_argmax(prediction, py::arg("axis") = 1);
    py::object first = classes[py::int_(0)];
    return first.equal(py::int_(0));
}

py::int_ get_sqc(const gl::Namespace& g, const Own& own, py::object model, py::object epoch_signal,
                 py::object fs, py::object check_filters, py::object threshold_bad) {
    const py::ssize_t window = gl::window_length(fs, py::int_(5));
    const py::ssize_t n = py::len(epoch_signal);
    std::int64_t num_bad = 0;
    // A window length of zero would never advance i, so the loop is skipped and the verdict is 1,
    // as for an empty epoch. With fs 250 the window is 1250 samples: an epoch of 3000 has windows
    // at 0 and 1250, and at 2500 the loop ends because 3750 exceeds 3000.
    for (py::ssize_t i = 0; window > 0 && i < n; i += window) {
        // An incomplete last window is neither filtered nor classified.
        if (i + window > n) return py::int_(1);
        py::object segment = epoch_signal[py::slice(py::int_(i), py::int_(i + window), py::none())];
        // The chain carries state from one window to the next, so windows must be filtered once
        // each and in time order.
        py::object filtered = check_filters.attr("filter_data")(segment);
        if (class_is_zero(predict(g, own, model, filtered))) ++num_bad;
        // The comparison is Python's, so threshold_bad may be any number that compares with an
        // int. It is strict: with 1, the first bad window is tolerated and the second returns 0.
        // Returning here also leaves the chain where this window put it.
        if (py::int_(num_bad) > threshold_bad) return py::int_(0);
    }
    return py::int_(1);
}

// The length of epoch_signal is not checked: whatever is passed is filtered and classified as a
// single window.
py::int_ get_sqc_epoch_5s(const gl::Namespace& g, const Own& own, py::object model,
                          py::object epoch_signal, py::object check_filters) {
    py::object filtered = check_filters.attr("filter_data")(epoch_signal);
    return py::int_(class_is_zero(predict(g, own, model, filtered)) ? 0 : 1);
}

py::list get_sqc_epoch(const gl::Namespace& g, const Own& own, py::object model,
                       py::object epoch_signal, py::object fs, py::object check_filters) {
    const py::ssize_t window = gl::window_length(fs, py::int_(5));
    const py::ssize_t n = py::len(epoch_signal);
    py::list prediction;
    const py::float_ limit(0.8);
    // The condition drops an incomplete last window: 3000 samples with a window of 1250 give two
    // verdicts, and an epoch shorter than one window gives an empty list.
    for (py::ssize_t i = 0; window > 0 && i + window <= n; i += window) {
        py::object segment = epoch_signal[py::slice(py::int_(i), py::int_(i + window), py::none())];
        py::object filtered = check_filters.attr("filter_data")(segment);
        py::object model_pred = predict(g, own, model, filtered);
        // Here the first entry of the prediction is itself compared with the limit, with no
        // arg-max as in get_sqc, so it must be a single value. An output of 0.81 gives 0; exactly
        // 0.8 gives 1.
        prediction.append(py::int_(py::object(model_pred[py::int_(0)]) > limit ? 0 : 1));
    }
    return prediction;
}

const char* const kTimeDoc = R"(extract_time_domain_features(data)

Six values over every sample of data: largest magnitude, maximum, minimum, range (maximum
minus minimum), mean and standard deviation (divisor N), as one array.
)";

const char* const kFrequencyDoc = R"(extract_frequency_domain_features(data, fs)

The band information of data at fs (compute_band_power_information) as one array of eight
values: delta, alpha, beta and high band powers, then their relative powers.
)";

const char* const kFeaturesDoc = R"(extract_features(data, fs)

The 14 values the quality model takes: the six time-domain values followed by the eight band
values.
)";

const char* const kSqcDoc = R"(get_sqc(sqc_model, epoch_signal, fs, check_filters, threshold_bad=1)

Quality verdict of one channel's epoch: 1 for a usable epoch, 0 for a bad one. Each whole
window of int(fs * 5) samples goes through check_filters.filter_data (advancing the chain),
its 14 features (band values at eeg_fs) go to sqc_model.predict([features]) and the arg-max
of the first result row is its class; the verdict is 0 as soon as more than threshold_bad
windows are of class 0, and the windows after that are left alone. An incomplete last
window is neither filtered nor classified.
)";

const char* const kSqc5sDoc =
    R"(get_sqc_epoch_5s(sqc_model, epoch_signal, check_filters, threshold_bad=1)

Quality verdict of epoch_signal taken as one window: filtered with check_filters.filter_data,
classified by sqc_model as in get_sqc; 0 for class 0, else 1. threshold_bad has no effect.
)";

const char* const kSqcEpochDoc = R"(get_sqc_epoch(sqc_model, epoch_signal, fs, check_filters)

Per-window verdicts of an epoch, windows as in get_sqc (no early end): 0 when the model's
first output for the window is greater than 0.8, else 1, in window order.
)";

}  // namespace

ZYVRA_MODULE(quality_check, m) {
    m.doc() =
        "Per-epoch quality verdict of an EEG channel from a quality model over its 5-second\n"
        "windows (any object with predict; class 0 is a bad window).";
    gl::bind(m, "copy", gl::import("copy"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "pd", gl::import("pandas"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    gl::bind(m, "os", gl::import("os"));
    // The star imports come before eeg_fs and the functions below are bound, so this module's own
    // definitions win over imported ones of the same name.
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters");
    gl::star_import(m, "zyvratoolkit.utils.channel_pick");
    gl::bind(m, "eeg_fs", py::int_(dev::eeg_sampling_rate));

    const gl::Namespace g(m);
    // Created before the functions because their lambdas capture it. They hold the pointer, not a
    // copy, so fields assigned after a lambda was made are still seen when it runs.
    auto own = std::make_shared<Own>();
    // Must follow the star import of channel_pick, which puts this name in the module, and must be
    // read before anyone can rebind it, as it is the reference for later checks.
    own->band_information = m.attr("compute_band_power_information");
    own->time_features = gl::def(m, "extract_time_domain_features", &extract_time_domain_features,
                                 kTimeDoc, py::arg("data"));
    own->frequency_features = gl::def(
        m, "extract_frequency_domain_features",
        [g, own](py::object data, py::object fs) {
            return extract_frequency_domain_features(g, *own, data, fs);
        },
        kFrequencyDoc, py::arg("data"), py::arg("fs"));
    own->features = gl::def(
        m, "extract_features",
        [g, own](py::object data, py::object fs) { return extract_features(g, *own, data, fs); },
        kFeaturesDoc, py::arg("data"), py::arg("fs"));
    gl::def(
        m, "get_sqc",
        [g, own](py::object model, py::object epoch, py::object fs, py::object filters,
                 py::object threshold) {
            return get_sqc(g, *own, model, epoch, fs, filters, threshold);
        },
        kSqcDoc, py::arg("sqc_model"), py::arg("epoch_signal"), py::arg("fs"),
        py::arg("check_filters"), py::arg("threshold_bad") = 1);
    // The last parameter is unnamed because the verdict rests on one window; it is accepted and
    // dropped.
    gl::def(
        m, "get_sqc_epoch_5s",
        [g, own](py::object model, py::object epoch, py::object filters, py::object) {
            return get_sqc_epoch_5s(g, *own, model, epoch, filters);
        },
        kSqc5sDoc, py::arg("sqc_model"), py::arg("epoch_signal"), py::arg("check_filters"),
        py::arg("threshold_bad") = 1);
    gl::def(
        m, "get_sqc_epoch",
        [g, own](py::object model, py::object epoch, py::object fs, py::object filters) {
            return get_sqc_epoch(g, *own, model, epoch, fs, filters);
        },
        kSqcEpochDoc, py::arg("sqc_model"), py::arg("epoch_signal"), py::arg("fs"),
        py::arg("check_filters"));
}
