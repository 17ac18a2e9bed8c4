// zyvratoolkit.STATE.algorithms.eye_gesture: the two online eye-event detectors fed one window
// of a live stream per call. BlinkFinder filters the ear-side pair into histories of every
// sample since it was made, tests the newest 31 samples for a blink and searches the region
// around each hit once the history has grown past it. GazeFinder gates each forehead window on
// its channels' quality (a strong anti-correlation passes at once, otherwise the gaze quality
// model judges each channel) and runs the gaze detection of gaze_finder on the usable ones.
//
// Names the detectors use are looked up in the module when they run (gl::Namespace), so a
// rebound name applies at the next call; blink_finder's functions run in C++ while they are
// the ones bound at load. get_blink runs four times a second for the life of a session, on
// histories of millions of samples: it reads only their tail and the regions it searches, so
// its cost does not grow with them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "binding.hpp"
#include "blink_binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "fastcall.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "unpack.hpp"
#include "zyvra/core/errors.hpp"
#include "zyvra/device/tables.hpp"
#include "zyvra/core/numbers.hpp"
#include "zyvra/dsp/moments.hpp"
#include "zyvra/eye/blink.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zblink = zyvra::blink_binding;
namespace eye = zyvra::eye;
namespace dev = zyvra::device;

namespace {

constexpr int kFs = dev::eeg_sampling_rate;
constexpr const char* kSqcSubdirectory = "utils/gaze_sqc_model";
constexpr double kGateCorrelation = -0.6;
constexpr double kBlinkCorrelation = 0.5;
constexpr double kBlinkSpread = 50;  // candidate_blink_region's default threshold

constinit gl::Lazy np_asarray("numpy.asarray");

// Names read on every call, made once: a lookup with a str whose hash is cached and which the
// dicts hold by identity costs no hashing and no text comparison.
struct Names {
    gl::Name eeg_fs{"eeg_fs"}, eogl_hist{"blink_eogl_hist"}, eogr_hist{"blink_eogr_hist"},
        eogl_filter{"blink_eogl_filter"}, eogr_filter{"blink_eogr_filter"},
        regions{"candidate_blink_regions"}, detected{"detected_blink_indices"},
        filter_data{"filter_data"}, candidate{"candidate_blink_region"},
        peaks{"get_blink_peak_inds"}, window_len{"blink_window_len_s"},
        region_size{"blink_search_region_size"}, consecutive{"get_consective_inds"},
        append{"append"}, remove{"remove"}, extend{"extend"};
};

constinit const Names kNames;

const Names& names() { return kNames; }

// What the methods need of the module: its namespace, and blink_finder's functions as that
// module bound them at load (those run in C++; a replacement is called through Python).
// Made by each run of the module body and never freed, so a method of an earlier run stays
// callable.
struct Module {
    gl::Namespace ns;
    gl::Namespace blink_finder;
    py::object candidate, peaks, consecutive;
    py::object base_filter, preprocess_sqc_data;  // signal_tools' own, as bound at load
};
const Module* module_state = nullptr;

py::list channel_labels() { return py::list(py::cast(dev::forehead_first_edf_channel_names)); }

// int(x) of a float, as a position.
py::ssize_t truncated(double x) { return static_cast<py::ssize_t>(zyvra::int_of(x)); }

// ---- BlinkFinder ------------------------------------------------------------------------

py::object blink_chain(const gl::Namespace& ns, py::handle fs) {
    py::list stages;
    for (const dev::Notch& n : dev::eye_notches)
        stages.append(ns("WindowIIRNotchFilter")(n.frequency, n.quality, fs));
    stages.append(ns("WindowButterBandpassFilter")(2, 0.1, 10, fs));
    return ns("WindowFilter")(stages);
}

void blink_init(const gl::Namespace& ns, py::object self) {
    py::int_ fs(kFs);
    self.attr("eeg_fs") = fs;
    self.attr("QB_CHANNELS") = channel_labels();
    self.attr("blink_eogl_hist") = py::list();
    self.attr("blink_eogr_hist") = py::list();
    self.attr("blink_eogl_filter") = blink_chain(ns, fs);
    self.attr("blink_eogr_filter") = blink_chain(ns, fs);
    self.attr("candidate_blink_regions") = py::list();
    self.attr("detected_blink_indices") = py::list();
}

// np.array(x) * -1, as float64 in x's shape (the filters work in float64 whatever they get).
py::array negated(py::handle x) {
    const gl::Float64View v(x, gl::numeric_window_conversion);
    std::vector<py::ssize_t> shape(v.ndim());
    for (std::size_t k = 0; k < v.ndim(); ++k) shape[k] = static_cast<py::ssize_t>(v.shape(k));
    py::array out = gl::new_array<double>(std::span<const py::ssize_t>(shape));
    double* o = gl::data_of<double>(out);
    v.copy_to(o);
    for (std::size_t i = 0; i < v.size(); ++i) o[i] *= -1.0;
    return out;
}

// history.extend(filtered): the values as Python floats, appended one by one to a list (no
// list of them made first; the list's own growth is amortised).
void extend(const py::object& history, const py::object& filtered) {
    const gl::Float64View v(filtered);
    std::vector<double> values(v.size());
    v.copy_to(values.data());
    if (py::isinstance<py::list>(history)) {
        auto h = py::reinterpret_borrow<py::list>(history);
        for (double x : values) h.append(py::float_(x));
        return;
    }
    py::list items;
    for (double x : values) items.append(py::float_(x));
    history.attr(names().extend)(items);
}

// The start of history[-n:] as Python normalises it (history[-0:] is all of it).
py::ssize_t tail_start(py::ssize_t len, py::ssize_t n) {
    py::ssize_t k = -n;
    if (k < 0) k += len;
    if (k < 0) k = 0;
    if (k > len) k = len;
    return k;
}

// history[start:stop] (0 <= start) as doubles, read from a list without a slice made.
std::vector<double> values_of(const py::object& history, py::ssize_t start, py::ssize_t stop) {
    std::vector<double> out;
    if (py::isinstance<py::list>(history)) {
        auto h = py::reinterpret_borrow<py::list>(history);
        stop = std::min(stop, static_cast<py::ssize_t>(h.size()));
        if (stop > start) out.reserve(static_cast<std::size_t>(stop - start));
        for (py::ssize_t i = start; i < stop; ++i) out.push_back(gl::to_float(h[i]));
        return out;
    }
    const gl::Float64Array a = gl::as_float64(history[py::slice(start, stop, 1)]);
    out.assign(a.data(), a.data() + a.size());
    return out;
}

py::object slice_of(const py::object& history, py::ssize_t start, py::ssize_t stop) {
    return history[py::slice(start, stop, 1)];
}

py::ssize_t length(const py::object& x) { return static_cast<py::ssize_t>(py::len(x)); }

// The newest stretch of both histories through the blink test.
bool newest_is_candidate(const Module& mod, const py::object& left, const py::object& right,
                         py::ssize_t n) {
    const py::ssize_t len_l = length(left), len_r = length(right);
    if (!mod.ns.still_binds(names().candidate, mod.candidate))
        return gl::truth(mod.ns(names().candidate)(slice_of(left, tail_start(len_l, n), len_l),
                                                   slice_of(right, tail_start(len_r, n), len_r)));
    const std::vector<double> l = values_of(left, tail_start(len_l, n), len_l);
    const std::vector<double> r = values_of(right, tail_start(len_r, n), len_r);
    return gl::call_core([&] { return eye::blink_candidate(l, r, kBlinkSpread); });
}

// The blink peaks of one region, as history positions.
py::object region_peaks(const Module& mod, const py::object& left, const py::object& right,
                        py::handle fs, py::handle start_idx, py::ssize_t start, py::ssize_t end) {
    if (!mod.ns.still_binds(names().peaks, mod.peaks))
        return mod.ns(names().peaks)(np_asarray(slice_of(left, start, end)),
                      np_asarray(slice_of(right, start, end)), fs, py::arg("start_idx") = start_idx,
                      py::arg("lr_correlation_thresh") = kBlinkCorrelation);
    const std::vector<double> l = values_of(left, start, end);
    const std::vector<double> r = values_of(right, start, end);
    eye::BlinkPeakBounds bounds;
    bounds.min_correlation = kBlinkCorrelation;
    return zblink::blink_peak_inds(l, r, start_idx, bounds, mod.blink_finder(names().consecutive),
                                   mod.consecutive);
}

py::object get_blink(py::handle self_handle, const gl::FastArgs& args) {
    const Module& mod = *module_state;
    const Names& n = names();
    const auto self = py::reinterpret_borrow<py::object>(self_handle);
    const py::array left = negated(args[0]);
    const py::array right = negated(args[1]);
    // Unequal windows would leave the two histories covering different instants from here on.
    if (left.size() != right.size())
        throw zyvra::ValueError("the left and right windows differ in length (" +
                                std::to_string(left.size()) + " and " +
                                std::to_string(right.size()) + " samples)");

    const py::object left_hist = self.attr(n.eogl_hist);
    extend(left_hist, self.attr(n.eogl_filter).attr(n.filter_data)(left));
    const py::object right_hist = self.attr(n.eogr_hist);
    extend(right_hist, self.attr(n.eogr_filter).attr(n.filter_data)(right));

    const py::object fs = self.attr(n.eeg_fs);
    const double rate = gl::to_float(fs);
    const double window_len = gl::to_float(mod.ns(n.window_len));
    const py::object regions = self.attr(n.regions);
    if (newest_is_candidate(mod, left_hist, right_hist,
                            truncated(window_len * rate))) {
        // The region reaches region_extension either side of the tested stretch's middle.
        const py::ssize_t midpoint =
            truncated(static_cast<double>(length(left_hist)) - window_len * rate / 2);
        const py::ssize_t extension = truncated(gl::to_float(mod.ns(n.region_size)) / 2 * rate);
        py::list region;
        region.append(py::int_(midpoint - extension > 0 ? midpoint - extension : 0));
        region.append(py::int_(midpoint + extension));
        regions.attr(n.append)(region);
    }

    // Every region the left history has grown past is searched once, then dropped.
    const py::object detected = self.attr(n.detected);
    py::list expired;
    for (py::handle region : regions) {
        const auto [start_idx, end_idx] = gl::unpack<2>(region);
        const py::ssize_t start = gl::as_index(start_idx), end = gl::as_index(end_idx);
        if (length(left_hist) < end) continue;
        py::list bounds;
        bounds.append(start_idx);
        bounds.append(end_idx);
        expired.append(bounds);
        const py::object found =
            region_peaks(mod, left_hist, right_hist, fs, start_idx, start, end);
        for (py::handle position : found) {
            const py::ssize_t count = length(detected);
            if (count == 0 || py::reinterpret_borrow<py::object>(position) >
                                  py::object(detected[py::int_(count - 1)])) {
                gl::print("\nBlink detected\n");
                detected.attr(n.append)(position);
            }
        }
    }
    for (py::handle region : expired) regions.attr(n.remove)(region);
    return py::none();
}

constexpr const char* kGetBlinkDoc =
    "BlinkFinder.get_blink(self, otel_data, oter_data)\n\n"
    "Filters one window of ch2_OTEL and ch5_OTER (negated) into the histories, registers a\n"
    "search region when the newest 0.25 s moves enough for a blink, searches every region\n"
    "the history has grown past, and prints and records each new blink's history position in\n"
    "detected_blink_indices. Returns None.";
constexpr gl::FastMethod kGetBlink{"get_blink", {"otel_data", "oter_data"}, 2, kGetBlinkDoc};

// ---- GazeFinder -------------------------------------------------------------------------

constexpr const char* kThresholds[] = {"min_dist_from_prev", "min_duration",
                                       "max_duration",       "min_threshold_amp",
                                       "max_threshold_amp",  "soft_zc_threshold"};

void gaze_init(const gl::Namespace& ns, py::object self) {
    py::object loader = ns("EncryptedLoader")();
    try {
        self.attr("eeg_fs") = py::int_(kFs);
        self.attr("QB_CHANNELS") = channel_labels();
        py::object load = loader.attr("load_encrypted_file");
        py::object model =
            load("gaze_sqc_model.tflite", py::arg("subdirectory") = kSqcSubdirectory);
        py::object means =
            load("gaze_sqc_model_feature_means.npy", py::arg("subdirectory") = kSqcSubdirectory);
        py::object stds =
            load("gaze_sqc_model_feature_stds.npy", py::arg("subdirectory") = kSqcSubdirectory);
        self.attr("gaze_sqc_model") = ns("GazeSQCModelTFLite")(model, means, stds);
        py::object params = ns("lf5_rf6_gaze_params");
        for (const char* key : kThresholds) self.attr(key) = params[py::str(key)];
        self.attr("prev_endpoint_timestamp") =
            py::int_(-1) * py::object(self.attr("min_dist_from_prev"));
        self.attr("group_endpoints") = py::list();
        self.attr("groupings") = py::list();
        self.attr("detections") = py::list();
        self.attr("i_segment") = py::int_(0);
    } catch (...) {
        // Decrypted model files must not outlive a failed construction either; the caller
        // sees the error that stopped it, not one of the cleaning.
        try {
            loader.attr("clean_tmp")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    loader.attr("clean_tmp")();
}

// x - mean(x) into out.
void centre(const gl::Float64Array& x, double* out) {
    const std::span<const double> values(x.data(), static_cast<std::size_t>(x.size()));
    const double m = zyvra::dsp::mean(values);
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] - m;
}

// Both windows demeaned, through base_filter and preprocess_sqc_data: the left one, then the
// right one. signal_tools' own functions filter each row of an array alone, so while they are
// the ones bound here two windows of one length go through them as the two rows of one array
// (half the calls; the same values).
std::pair<py::object, py::object> quality_windows(const Module& mod, py::handle lf5,
                                                  py::handle rf6) {
    const gl::Float64Array l = gl::numeric_window(lf5), r = gl::numeric_window(rf6);
    if (mod.ns.still_binds("base_filter", mod.base_filter) &&
        mod.ns.still_binds("preprocess_sqc_data", mod.preprocess_sqc_data) && l.ndim() == 1 &&
        r.ndim() == 1 && l.size() == r.size()) {
        py::array both = gl::new_array<double>({2, l.size()});
        centre(l, gl::data_of<double>(both));
        centre(r, gl::data_of<double>(both) + l.size());
        const py::object out = mod.preprocess_sqc_data(mod.base_filter(both, kFs), kFs);
        return {out[py::int_(0)], out[py::int_(1)]};
    }
    auto one = [&](const gl::Float64Array& x) {
        py::array centred =
            gl::new_array<double>(std::span<const py::ssize_t>(x.shape(), x.ndim()));
        centre(x, gl::data_of<double>(centred));
        const py::object filtered = mod.ns("base_filter")(centred, kFs);
        return mod.ns("preprocess_sqc_data")(filtered, kFs);
    };
    py::object sqc_l = one(l);
    return {sqc_l, one(r)};
}

double correlation_of(py::handle a, py::handle b) {
    const gl::Float64Array x = gl::as_float64(a), y = gl::as_float64(b);
    if (x.size() != y.size())
        throw zyvra::ValueError("the left and right windows differ in length (" +
                                std::to_string(x.size()) + " and " + std::to_string(y.size()) +
                                " samples)");
    return gl::call_core([&] {
        return zyvra::dsp::correlation({x.data(), static_cast<std::size_t>(x.size())},
                                       {y.data(), static_cast<std::size_t>(y.size())});
    });
}

// 1 - round(p) for the model's one value p, halves to even (NaN stays NaN: unusable).
double quality_of(py::handle prediction) {
    const gl::Float64Array p = gl::as_float64(prediction);
    if (p.size() != 1)
        throw zyvra::ValueError("the quality model must give exactly one value, not " +
                                std::to_string(p.size()));
    return 1.0 - std::nearbyint(p.data()[0]);
}

void get_gaze(const Module& mod, py::object self, py::object lf5_data, py::object rf6_data) {
    const gl::Namespace& ns = mod.ns;
    const auto [sqc_l, sqc_r] = quality_windows(mod, lf5_data, rf6_data);
    double quality_l = 1, quality_r = 1;
    if (!(correlation_of(sqc_l, sqc_r) < kGateCorrelation)) {
        const py::object extract = ns("extract_sqc_features");
        const py::object features_l = extract(sqc_l, kFs);
        const py::object features_r = extract(sqc_r, kFs);
        const py::object model = self.attr("gaze_sqc_model");
        quality_l = quality_of(model.attr("predict")(np_asarray(features_l)));
        quality_r = quality_of(model.attr("predict")(np_asarray(features_r)));
    }
    if (!(quality_l == 1 && quality_r == 1)) {
        gl::print("Left/Right EOG channels not stable for gaze detection");
        return;
    }
    auto field = [&self](const char* key) { return py::object(self.attr(key)); };
    const py::object offset = field("i_segment") / py::int_(kFs);
    const py::object result =
        ns("detect_gaze")(lf5_data, rf6_data, kFs, field("group_endpoints"), field("groupings"),
                          field("prev_endpoint_timestamp"), offset, field("min_dist_from_prev"),
                          py::arg("min_duration") = field("min_duration"),
                          py::arg("max_duration") = field("max_duration"),
                          py::arg("min_threshold_amp") = field("min_threshold_amp"),
                          py::arg("max_threshold_amp") = field("max_threshold_amp"),
                          py::arg("soft_zc_threshold") = field("soft_zc_threshold"));
    const auto [gazes, group_endpoints, groupings, prev] = gl::unpack<4>(result);
    self.attr("group_endpoints") = group_endpoints;
    self.attr("groupings") = groupings;
    self.attr("prev_endpoint_timestamp") = prev;
    const auto count = py::len(gazes);
    if (count == 0) return;
    const py::object label = ns("REVERSE_EYE_GAZE_MAPPING")[gazes[py::int_(count - 1)]];
    gl::print(py::str("Gaze detected at time t= {}: {}").format(offset, label));
    py::list entry;
    entry.append(offset);
    entry.append(label);
    self.attr("detections").attr("append")(entry);
}

constexpr const char* kBlinkDoc =
    "Online blink detector on the ear-side pair (ch2_OTEL, ch5_OTER), fed one window per call.";
constexpr const char* kGazeDoc =
    "Online lateral-gaze detector on the forehead pair (ch1_LF5, ch4_RF6) with a signal-quality\n"
    "gate, fed one window per call.";

}  // namespace

ZYVRA_MODULE(eye_gesture, m) {
    m.doc() =
        "The two online eye-event detectors, fed one window of a stream per call: BlinkFinder\n"
        "on the ear-side pair (0.25-s windows of 31 samples) and GazeFinder on the forehead\n"
        "pair (4-s windows, gated by the gaze quality model). Both print what they find.";
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "pd", gl::import("pandas"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    const py::module_ tools = gl::import("zyvratoolkit.utils.signal_tools");
    gl::bind(m, "base_filter", tools.attr("base_filter"));
    gl::bind(m, "preprocess_sqc_data", tools.attr("preprocess_sqc_data"));
    gl::bind(m, "is_signal_noisy",
             gl::import("zyvratoolkit.utils.channel_pick").attr("is_signal_noisy"));
    const py::module_ blink = gl::import("zyvratoolkit.STATE.algorithms.blink_finder");
    for (const char* key :
         {"blink_window_len_s", "blink_search_region_size", "candidate_blink_region",
          "get_blink_peak_inds", "blink_window_stride_s"})
        gl::bind(m, key, blink.attr(key));
    gl::bind(m, "plt", gl::import("matplotlib.pyplot"));
    const py::module_ features =
        gl::import("zyvratoolkit.utils.gaze_sqc_model.gaze_sqc_feature_calc");
    for (const char* key : {"extract_sqc_features", "sqc_window_len_s", "sqc_window_stride_s"})
        gl::bind(m, key, features.attr(key));
    gl::bind(m, "GazeSQCModelTFLite",
             gl::import("zyvratoolkit.utils.gaze_sqc_model.GazeSQCModelTFLite")
                 .attr("GazeSQCModelTFLite"));
    const py::module_ gaze = gl::import("zyvratoolkit.STATE.algorithms.gaze_finder");
    for (const char* key : {"lf5_rf6_gaze_params", "REVERSE_EYE_GAZE_MAPPING", "detect_gaze",
                            "gaze_window_len_s", "gaze_window_stride_s"})
        gl::bind(m, key, gaze.attr(key));
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "fs", py::int_(kFs));

    const gl::Namespace ns(m);
    module_state = new Module{ns,
                              gl::Namespace(blink),
                              blink.attr("candidate_blink_region"),
                              blink.attr("get_blink_peak_inds"),
                              blink.attr("get_consective_inds"),
                              tools.attr("base_filter"),
                              tools.attr("preprocess_sqc_data")};

    py::object blink_cls = gl::make_class(m, "BlinkFinder", kBlinkDoc);
    gl::def_method(
        blink_cls, "__init__", [ns](py::object self) { blink_init(ns, self); },
        "BlinkFinder.__init__(self)");
    gl::def_fast_method<kGetBlink, get_blink>(blink_cls);

    py::object gaze_cls = gl::make_class(m, "GazeFinder", kGazeDoc);
    gl::def_method(
        gaze_cls, "__init__", [ns](py::object self) { gaze_init(ns, self); },
        "GazeFinder.__init__(self)");
    gl::def_method(
        gaze_cls, "get_gaze",
        [mod = module_state](py::object self, py::object lf5_data, py::object rf6_data) {
            get_gaze(*mod, self, lf5_data, rf6_data);
        },
        "GazeFinder.get_gaze(self, lf5_data, rf6_data)\n\n"
        "Gates one window of ch1_LF5 and ch4_RF6 on the channels' quality and, when both are\n"
        "usable, runs detect_gaze on it with the detector's grouping state; prints and records\n"
        "the window's last gaze in detections. Returns None.",
        py::arg("lf5_data"), py::arg("rf6_data"));
}
