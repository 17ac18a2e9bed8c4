// zyvratoolkit.utils.feature_calc_focus: the focus features of EEG, IMU and PPG windows.
// The module takes the public names of params, SlidingFilters and signal_tools, then
// replaces signal_tools' compute_band_powers and preprocess_emg with its own; its functions
// look the names they call up in the module at call time, as callers that patch the module
// expect. The band arithmetic runs in zyvra::focus.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array_resources.hpp>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/focus/band_vector.hpp>
#include <zyvra/focus/features.hpp>
#include <zyvra/focus/motion.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zres = zyvra::array_resources;
namespace focus = zyvra::focus;
namespace dsp = zyvra::dsp;
namespace dev = zyvra::device;

namespace {

// These name numpy directly, so replacing np on the module does not affect them, unlike the names
// fetched through a Namespace.
constinit gl::Lazy np_float64("numpy.float64");
constinit gl::Lazy np_array("numpy.array");
constinit gl::Lazy np_bool("numpy.bool_");

// The floor keeps the logarithm finite: a power of 0 becomes 10 * log10(1e-7) = -70 dB. The code
// uses this constant, so assigning to the module's MIN_FFT_MAG does not move the floor.
constexpr double kMinFftMag = 1e-7;

// The module's edition: optional zero-phase band-pass between the outer edges (the module's
// butter_bandpass_filter), then signal_tools' band integrals, as decibel levels unless
// normalized.
py::list compute_band_powers(const gl::Namespace& g, const py::object& base_band_powers,
                             py::object datum, py::object fs, py::object bands,
                             py::object normalize, py::object use_butter_filter) {
    // The outer edges are read on every call, so empty edges fail here first.
    py::object low = bands[py::int_(0)];
    // Read by negative index, so bands must be a sequence that allows it. Only the first and last
    // edge shape the filter; inner edges just split the result.
    py::object high = bands[py::int_(-1)];
    if (gl::truth(use_butter_filter))
        datum = g("butter_bandpass_filter")(datum, low, high, fs);
    const bool relative = gl::truth(normalize);
    // The integrals come from the function saved at module load. Looking up compute_band_powers
    // through g here would find this very function and recurse without end.
    py::list powers = base_band_powers(datum, fs, bands, py::bool_(relative));
    if (relative) return powers;
    // Powers that are not normalized become decibel levels one by one: 100 gives 20 dB, and
    // anything below the floor gives -70 dB.
    py::list levels;
    for (py::handle p : powers)
        levels.append(np_float64(focus::decibel_level(gl::as_number(p), kMinFftMag)));
    return levels;
}

// Gets six relative powers from the module's compute_band_powers and lets band_vector arrange
// them. The first array holds 5 powers and 8 ratios, the second the 3 ratios over alpha;
// feature_calc reads that second array by position, so its order must stay.
py::tuple power_calculation(const gl::Namespace& g, py::object datum, py::object fs) {
    py::list edges;
    // The cast drops fractions, so the table of edges has to consist of whole numbers, and it
    // needs at least seven of them to bound the six bands read below.
    for (double e : focus::band_edges) edges.append(py::int_(static_cast<long>(e)));
    // The two flags are normalize and use_butter_filter, passed by position; a function put in
    // place of compute_band_powers must accept five positional arguments.
    py::list powers = g("compute_band_powers")(datum, fs, edges, true, true);
    std::array<double, 6> rel{};
    for (std::size_t i = 0; i < rel.size(); ++i) rel[i] = gl::as_number(powers[i]);
    const focus::BandVector v = focus::band_vector(rel);
    return py::make_tuple(gl::array_of(v.bands), gl::array_of(v.alpha_ratios));
}

// Needs no Namespace as it calls nothing by name. compute_eog_features picks the two values by
// index, mean at 0 and largest at 1, so a replacement must keep that order.
py::list get_saccade_features(py::object eog_data, py::object fs) {
    const gl::OneChannel x(eog_data, "get_saccade_features", gl::numeric_window_conversion);
    const double rate = gl::rate_for_numpy(fs, gl::samples_times_rate);  // np.diff(x) * fs
    // The lock is released for the arithmetic alone; the samples and the rate were converted
    // before, and the list is built after the lock is back.
    const focus::Saccades s = [&] {
        py::gil_scoped_release nogil;
        return focus::saccade_features(x.span(), rate);
    }();
    py::list out;
    out.append(np_float64(s.mean_velocity));
    out.append(np_float64(s.max_velocity));
    return out;
}

// Combines values from three sources: the deflections computed directly, and the velocities and
// band powers fetched through the module, so that replaced versions of those two functions take
// effect here.
py::array compute_eog_features(const gl::Namespace& g, py::object eog_datum, py::object fs) {
    const gl::OneChannel x(eog_datum, "compute_eog_features", gl::numeric_window_conversion);
    const focus::Deflections d = focus::deflection_features(x.span());
    py::list saccades = g("get_saccade_features")(eog_datum, fs);
    // Three edges make the two bands 0.3 to 4 and 4 to 10 Hz. The call leaves the flags at their
    // defaults, so the powers come back as shares and without the extra band-pass.
    py::list edges;
    edges.append(0.3);
    edges.append(4);
    edges.append(10);
    py::list powers = g("compute_band_powers")(eog_datum, fs, edges);
    // The order is fixed, with the range last, after the band powers and apart from the other
    // deflection values. Since feature_calc appends the array as it is, a change of order would
    // shift values in its feature vector.
    const std::array<double, 8> features{d.max_deflection,         d.percentile_60,
                                         d.percentile_90,          gl::as_number(saccades[0]),
                                         gl::as_number(saccades[1]), gl::as_number(powers[0]),
                                         gl::as_number(powers[1]), d.range};
    return gl::array_of(features);
}

// Two filters in series: the output of the notch is the input of the high-pass. Both are found
// through the module when called, and the data is not converted here, so its shape is left to
// those filters.
py::object preprocess_emg(const gl::Namespace& g, py::object data, py::object fs) {
    py::object notched = g("notch_filter")(data, fs, py::arg("stop_fs") = 60, py::arg("Q") = 12);
    return g("butter_highpass_filter")(notched, 20, fs, py::arg("order") = 2);
}

py::array get_emg_epoch_features(const gl::Namespace& g, py::object windowed_emg_data,
                                 py::object fs) {
    // The upper edge is Python's true division: at 125 Hz the band is 10 to 62.5 Hz.
    py::list edges;
    edges.append(10);
    edges.append(fs / py::int_(2));
    // The false asks for decibel levels instead of shares. A share would say nothing here, with a
    // single band covering most of the spectrum.
    py::list emg_bp = g("compute_band_powers")(windowed_emg_data, fs, edges, false);
    std::vector<double> values;
    for (py::handle v : emg_bp) values.push_back(gl::as_number(v));
    // Standard deviation first, then mean. With two edges there is one level, so a level of -12 dB
    // gives [0, -12].
    const std::array<double, 2> pair{dsp::standard_deviation(values), dsp::mean(values)};
    return gl::array_of(pair);
}

// Filters the same segment twice, into the slow band that supplies the phase and the fast band
// that supplies the envelope. Both start from the unfiltered datum, so the two results match
// sample for sample, as their correlation requires.
py::array compute_pac(const gl::Namespace& g, py::object datum, py::object fs, py::object f_pha,
                      py::object f_amp) {
    py::object filter = g("butter_bandpass_filter");
    py::object pha = filter(datum, f_pha[py::int_(0)], f_pha[py::int_(1)], fs);
    py::object amp = filter(datum, f_amp[py::int_(0)], f_amp[py::int_(1)], fs);
    // pha and amp stay in scope to the end of the function, so the arrays behind the two spans
    // outlive the computation without the lock.
    const gl::OneChannel slow(pha, "compute_pac");
    const gl::OneChannel fast(amp, "compute_pac");
    const std::array<double, 5> features = [&] {
        py::gil_scoped_release nogil;
        return focus::coupling_features(slow.span(), fast.span());
    }();
    return gl::array_of(features);
}

// ---- FocusFeatureCalc ------------------------------------------------------------------
// State lives in the instance __dict__ and every method looks attributes and module names up
// when it runs, so callers may replace chains, the cleaner or module functions.

py::list int_list(std::initializer_list<int> values) {
    py::list out;
    for (int v : values) out.append(v);
    return out;
}

// One deep copy per channel, since a filter chain carries state from window to window and a shared
// one would mix the channels. The prototype itself is not put in the list, and a count of 0 gives
// an empty list.
py::list copies(const gl::Namespace& g, py::handle prototype, py::ssize_t count) {
    py::object deepcopy = g("copy").attr("deepcopy");
    py::list out;
    for (py::ssize_t i = 0; i < count; ++i) out.append(deepcopy(prototype));
    return out;
}

// Sets up the instance in an order that matters: the forehead indices come first because
// initialize_eeg_filters reads their number, and the reference data must be in place before the
// ASR object is fitted. The initializers are called as attributes of self, so an override in a
// subclass is used.
void init_calc(const gl::Namespace& g, py::object self) {
    self.attr("forehead_channel_indices") = np_array(int_list({0, 3}));
    // The plaintext copy is read once and removed at once (also when it is not an array).
    py::object reference = zres::load_array_resource(
        g("enc_loader"), "asr_ref_data_P100025005_600_680s.npy", "auto_sleep_scoring");
    self.attr("reference_data") = reference;
    self.attr("initialize_eeg_filters")();
    // The arguments go by keyword, so an override has to keep the names imu_channel_count and
    // imu_fs.
    self.attr("initialize_imu_filters")(py::arg("imu_channel_count") = 3,
                                        py::arg("imu_fs") = g("imu_sampling_rate"));
    self.attr("initialize_ppg_filters")();
    self.attr("asr") = g("ASR")(py::arg("fs") = g("eeg_sampling_rate"),
                                py::arg("window_len_s") = 0.5);
    // Fitted once per instance on the reference data; feature_calc then passes the same object on
    // for each window that asks for it.
    self.attr("asr").attr("fit")(self.attr("reference_data"));
    // Has to come after fit: it discards whatever fit left in zi_, so the first live window does
    // not begin with a value from the reference data.
    self.attr("asr").attr("zi_") = py::none();
    py::object lowpass = g("WindowButterLowpassFilter")(1, 0.01, 0.5);
    self.attr("lowpass_focus_score_filter") = lowpass;
    // Set after construction, so it replaces the z the constructor left. The list is new for each
    // instance and not shared.
    lowpass.attr("z") = int_list({0});
}

// Builds four sets of chains, one chain per channel. Calling it again replaces them all, which
// also drops the state they have gathered and resets bp_prevs.
void initialize_eeg_filters(const gl::Namespace& g, py::object self) {
    py::object fs = g("eeg_sampling_rate");
    py::object notch = g("WindowIIRNotchFilter"), bandpass = g("WindowButterBandpassFilter");
    py::object highpass = g("WindowButterHighpassFilter"), dc = g("DCBlockingFilter");
    py::object chain = g("WindowFilter");
    // Adds new notch objects on each use, one per entry of the table, so the three chains that
    // include them do not share any.
    auto notches = [&](py::list& members) {
        for (const dev::Notch& n : dev::mains_notches)
            members.append(notch(n.frequency, n.quality, fs));
    };
    // The number of indices sets the number of focus, EOG and EMG chains: two for the default
    // indices 0 and 3. feature_calc reads channels 0 and 1 of each segment, so fewer than two
    // would not do.
    const py::ssize_t forehead = py::len(self.attr("forehead_channel_indices"));

    py::list pre_members;
    pre_members.append(dc(py::arg("alpha") = 0.99));
    // No DC blocker in this chain: the samples that feature_calc sends here have already passed
    // the one in prefilters.
    py::list focus_members;
    notches(focus_members);
    focus_members.append(bandpass(1, 0.5, 45, fs));
    self.attr("focus_filters") = copies(g, chain(focus_members), forehead);
    // Four prefilters, one for each of the rows 0, 1, 3 and 4 that feature_calc selects. The two
    // lists of rows have to change together.
    self.attr("prefilters") = copies(g, chain(pre_members), py::len(int_list({0, 1, 3, 4})));

    // The EOG chain blocks DC again with a smaller alpha, then takes out the mains frequencies,
    // then keeps 0.3 to 10 Hz. That covers both bands compute_eog_features measures.
    py::list eog_members;
    eog_members.append(dc(py::arg("alpha") = 0.9));
    notches(eog_members);
    eog_members.append(bandpass(2, 0.3, 10, fs));
    self.attr("eog_filters") = copies(g, chain(eog_members), forehead);

    // This chain keeps what lies above 10 Hz. feature_calc runs preprocess_emg on its output,
    // whose 20 Hz high-pass narrows the range further.
    py::list emg_members;
    emg_members.append(dc(py::arg("alpha") = 0.9));
    notches(emg_members);
    emg_members.append(highpass(1, 10, fs));
    self.attr("emg_filters") = copies(g, chain(emg_members), forehead);

    // One entry per forehead channel, with None for no earlier value.
    py::list prevs;
    for (py::ssize_t i = 0; i < forehead; ++i) prevs.append(py::none());
    self.attr("bp_prevs") = prevs;
}

// Every axis gets its own copy of the 0.1 to 10 Hz chain. imu_feature_calc uses chains 0, 1 and 2,
// so count has to be at least 3 for it.
void initialize_imu_filters(const gl::Namespace& g, py::object self, py::object count,
                            py::object imu_fs) {
    py::list members;
    members.append(g("WindowButterBandpassFilter")(2, 0.1, 10, imu_fs));
    self.attr("imu_filters") = copies(g, g("WindowFilter")(members), gl::as_index(count));
}

// Each colour gets a chain built separately, so no deep copy is needed. The passband of 0.5 to 3
// Hz corresponds to 30 to 180 beats per minute.
void initialize_ppg_filters(const gl::Namespace& g, py::object self) {
    for (const char* name : {"ppg_filter_g", "ppg_filter_ir", "ppg_filter_r"}) {
        py::list members;
        members.append(g("WindowButterBandpassFilter")(2, 0.5, 3, g("ppg_sampling_rate")));
        self.attr(name) = g("WindowFilter")(members);
    }
}

// Copies the numbers into a vector of its own, so the result stays valid after the Python object
// is gone, which matters for the temporaries the callers pass in.
std::vector<double> values_of(py::handle x, gl::Float64View::Converter convert = nullptr) {
    gl::Float64View v(x, convert);
    std::vector<double> out(v.size());
    v.copy_to(out.data());
    return out;
}

// Shape (6, 1), a column like the feature array of feature_calc.
py::array column(const std::array<double, 6>& values) {
    py::array out = gl::new_array<double>({6, 1});
    std::copy(values.begin(), values.end(), gl::data_of<double>(out));
    return out;
}

// The chains are rebuilt on each call, so every segment starts with new filters and nothing
// carries over from the last one. A chain assigned to these attributes beforehand is replaced; to
// use different filters, override initialize_ppg_filters.
py::array ppg_feature_calc(py::object self, py::object segment) {
    self.attr("initialize_ppg_filters")();
    // Rows 0, 1 and 2 of the segment must be green, infrared and red in this order, as each goes
    // to the chain of its colour.
    py::object green = segment[py::int_(0)], infrared = segment[py::int_(1)],
               red = segment[py::int_(2)];
    const auto g = values_of(self.attr("ppg_filter_g").attr("filter_data")(green));
    const auto ir = values_of(self.attr("ppg_filter_ir").attr("filter_data")(infrared));
    const auto r = values_of(self.attr("ppg_filter_r").attr("filter_data")(red));
    // Makes six numbers out of the three filtered rows; the order of the arguments decides their
    // places in the column.
    return column(focus::spread_and_mean(g, ir, r));
}

// Returns the column of six motion values and the distraction flag. Unlike the PPG chains, these
// are kept between calls, so windows must arrive in stream order and one instance should serve one
// stream.
py::tuple imu_feature_calc(const gl::Namespace& g, py::object self, py::object imu_data) {
    if (self.attr("imu_filters").is_none())
        self.attr("initialize_imu_filters")(py::arg("imu_channel_count") = 3,
                                            py::arg("imu_fs") = g("imu_sampling_rate"));
    py::object window = imu_data;
    // A window of shape (50, 3) is taken as samples by axes and turned into (3, 50). The second
    // axis alone decides, so a 3 by 3 window is transposed as well.
    if (py::int_(imu_data.attr("shape")[py::int_(1)]).equal(py::int_(3)))
        window = imu_data.attr("T");
    // Rows beyond the first three are not read.
    py::object rows[3] = {window[py::int_(0)], window[py::int_(1)], window[py::int_(2)]};
    // The distraction scan's variance and the scale factor's products refuse None and text
    // (numpy's TypeError): all three rows are read before any chain moves.
    const std::vector<double> a0 = values_of(rows[0], gl::numeric_window_conversion),
                              a1 = values_of(rows[1], gl::numeric_window_conversion),
                              a2 = values_of(rows[2], gl::numeric_window_conversion);
    // Half a second of samples, cut to a whole number: a rate of 50 gives 25.
    const auto stretch = static_cast<std::size_t>(
        gl::as_index(py::int_(py::float_(0.5) * g("imu_sampling_rate"))));
    // The scan looks at row 0 as it arrived, before scaling and filtering, so the flag does not
    // depend on the state of the chains.
    const bool distracted = focus::imu_distracted(a0, stretch);
    // The flag is a numpy bool for a window with samples and a plain Python bool for an empty one,
    // so test its truth and not its identity with True.
    py::object flag = a0.empty() ? py::object(py::bool_(false)) : np_bool(distracted);
    if (a0.empty()) {
        // Nothing to filter: the chains stay as they were.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return py::make_tuple(column({nan, nan, nan, nan, nan, nan}), flag);
    }
    // One factor for all three rows, so the proportions between the axes survive the scaling.
    const double k = focus::imu_scale_factor(a0, a1, a2);
    // Writes to a new array, so the caller's window is left as it was.
    auto scaled = [k](const std::vector<double>& a) {
        std::vector<double> out(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * k;
        return gl::array_of(out);
    };
    py::object chains = self.attr("imu_filters");
    // Rows 1 and 0 change places on the way in: chain 0 filters row 1 and chain 1 filters row 0.
    // As the chains hold state, this pairing has to be the same on each call, and the six values
    // follow the order row 1, row 0, row 2.
    const auto x = values_of(chains[py::int_(0)].attr("filter_data")(scaled(a1)));
    const auto y = values_of(chains[py::int_(1)].attr("filter_data")(scaled(a0)));
    const auto z = values_of(chains[py::int_(2)].attr("filter_data")(scaled(a2)));
    return py::make_tuple(column(focus::spread_and_mean(x, y, z)), flag);
}

// Runs one window through the filters, computes a feature vector for each of two channels and
// averages them. It returns the feature column, three mean ratios over alpha, and the mean 12 to
// 20 Hz share. The chains move forward on each call, so a window must not be passed twice.
py::tuple feature_calc(const gl::Namespace& g, py::object self, py::object eeg_data,
                       py::object asr_run, py::object use_eog, py::object use_emg,
                       py::object use_pac) {
    // The chains are rebuilt only if both attributes are None; clearing one of them does not
    // trigger it.
    if (self.attr("focus_filters").is_none() && self.attr("prefilters").is_none())
        self.attr("initialize_eeg_filters")();
    // Selects rows 0, 1, 3 and 4, so the input needs at least five rows. From here on they are
    // numbered 0 to 3.
    py::object eeg_4ch = eeg_data[py::make_tuple(int_list({0, 1, 3, 4}), py::slice())];
    // A comparison with True, not a truth test: 1 turns the cleaning on, but a string or 2 does
    // not. The three use flags below go by truth value instead.
    const bool clean = asr_run.equal(py::bool_(true));
    py::object fs = g("eeg_sampling_rate");
    py::object online = g("preprocess_data_online");
    // The channels 0 and 2 count within the four selected rows, where they are the original rows 0
    // and 3, the same ones as in forehead_channel_indices. The two calls differ in the ASR
    // arguments alone, which are left out entirely when cleaning is off.
    py::object prefiltered =
        clean ? online(py::arg("data") = eeg_4ch, py::arg("channels") = np_array(int_list({0, 2})),
                       py::arg("fs") = fs, py::arg("filters") = self.attr("prefilters"),
                       py::arg("asr") = self.attr("asr"), py::arg("asr_window_len_s") = 1)
              : online(py::arg("data") = eeg_4ch, py::arg("channels") = np_array(int_list({0, 2})),
                       py::arg("fs") = fs, py::arg("filters") = self.attr("prefilters"));
    // The focus, EOG and EMG segments each start from the prefiltered data and not from one
    // another, so their order does not affect the values.
    py::object focus_seg = online(py::arg("data") = prefiltered, py::arg("fs") = fs,
                                  py::arg("filters") = self.attr("focus_filters"));
    // Filtered even when use_eog is off, and likewise for EMG below. The chains thus follow the
    // stream without a gap, and a flag can be turned on later without a jump in the filter state.
    py::object eog_seg = online(py::arg("data") = prefiltered, py::arg("fs") = fs,
                                py::arg("filters") = self.attr("eog_filters"));
    py::object emg_seg = online(py::arg("data") = prefiltered, py::arg("fs") = fs,
                                py::arg("filters") = self.attr("emg_filters"));
    const bool eog = gl::truth(use_eog), emg = gl::truth(use_emg), pac = gl::truth(use_pac);

    std::vector<std::vector<double>> channel_powers;
    std::vector<double> theta_alpha, high_beta_alpha, gamma_alpha, low_beta;
    for (int c = 0; c < 2; ++c) {
        py::object channel = focus_seg[py::int_(c)];
        py::tuple pc = g("power_calculation")(channel, fs);
        // The vector starts with the 13 focus values; the optional blocks add 8 for EOG, 2 for EMG
        // and 5 for coupling. The default flags give 13 + 5 = 18 values, all of them together 28.
        std::vector<double> powers = values_of(pc[0]);
        const std::vector<double> ratios = values_of(pc[1]);
        // at() throws if a replaced power_calculation returns fewer than three ratios, where plain
        // indexing would read past the end.
        theta_alpha.push_back(ratios.at(0));
        high_beta_alpha.push_back(ratios.at(1));
        gamma_alpha.push_back(ratios.at(2));
        // One band from 12 to 20 Hz, as a share of the whole spectrum of the channel. This call
        // does not ask for the additional band-pass that power_calculation uses, so the share has
        // another base than the powers above.
        py::list lb = g("compute_band_powers")(channel, fs, py::arg("bands") = int_list({12, 20}),
                                               py::arg("normalize") = true);
        low_beta.push_back(gl::as_number(lb[0]));
        auto extend = [&powers](py::handle more) {
            for (double v : values_of(more)) powers.push_back(v);
        };
        // The blocks are appended in the order EOG, EMG, coupling. A model trained on the vector
        // depends on this order and on the same flags.
        if (eog) extend(g("compute_eog_features")(eog_seg[py::int_(c)], fs));
        if (emg)
            extend(g("get_emg_epoch_features")(g("preprocess_emg")(emg_seg[py::int_(c)], fs), fs));
        // Coupling is measured on the focus channel, as it has no filter chains of its own.
        if (pac) extend(g("compute_pac")(channel, fs));
        channel_powers.push_back(std::move(powers));
    }
    // Averaging pairs the channels entry by entry, so both vectors need the same length; replaced
    // module functions could return different ones.
    const std::size_t n = channel_powers[0].size();
    if (channel_powers[1].size() != n)
        throw zyvra::ValueError("the channels' feature arrays differ in length");
    py::array features = gl::new_array<double>({py::ssize_t(n), 1});
    double* out = gl::data_of<double>(features);
    for (std::size_t i = 0; i < n; ++i) {
        const std::array<double, 2> pair{channel_powers[0][i], channel_powers[1][i]};
        // Averages over the two channels: 0.2 and 0.4 give 0.3. nanmean is used so that a NaN in
        // one channel leaves the value of the other standing.
        out[i] = dsp::nanmean(pair);
    }
    // The order is theta, high beta and gamma, each over alpha. The ratios are taken per channel
    // and then averaged, which differs from the ratio of averaged powers.
    const std::array<double, 3> means{dsp::nanmean(theta_alpha), dsp::nanmean(high_beta_alpha),
                                      dsp::nanmean(gamma_alpha)};
    return py::make_tuple(features, gl::array_of(means), np_float64(dsp::nanmean(low_beta)));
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

// Fills the module in a fixed order: imports and star imports first, then the module's own
// functions on top, then the class. The functions find sampling rates, filter classes and each
// other through g when called, so those names must exist by the first call but not when a function
// is defined.
ZYVRA_MODULE(feature_calc_focus, m) {
    m.doc() =
        "Focus features: band powers and ratios, EOG, EMG, phase-amplitude coupling, IMU and\n"
        "PPG features, and FocusFeatureCalc, which computes them for two-second windows.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "requests", gl::import("requests"));
    gl::bind(m, "copy", gl::import("copy"));
    py::module_ signal = gl::import("scipy.signal");
    gl::bind(m, "butter", signal.attr("butter"));
    gl::bind(m, "hilbert", signal.attr("hilbert"));
    // When two of the star imports carry the same name, the later import decides, so their order
    // must be kept.
    gl::star_import(m, "zyvratoolkit.utils.params");
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters");
    gl::bind(m, "ASR", gl::import("zyvratoolkit.utils.asr_reduced").attr("ASR"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "preprocess_data_online",
             gl::import("zyvratoolkit.STATE.algorithms.sleep_helpers")
                 .attr("preprocess_data_online"));
    // The loader is created while the module is imported. Each new FocusFeatureCalc looks it up
    // under this name, so a replacement affects instances made afterwards.
    gl::bind(m, "enc_loader", m.attr("EncryptedLoader")());
    gl::bind(m, "FILTER_PADDING_S", py::int_(0));
    gl::bind(m, "MIN_FFT_MAG", py::float_(kMinFftMag));

    // The lambdas below hold copies of g.
    const gl::Namespace g(m);
    // Taken before this module's edition replaces the name.
    py::object base_band_powers = m.attr("compute_band_powers");

    // This list is the default object for every call without bands, so code that receives it must
    // not change it.
    py::list default_bands;
    default_bands.append(0.5);
    default_bands.append(4);
    default_bands.append(8);
    default_bands.append(13);
    // Unbound first, so the new function does not take signal_tools' as its sibling.
    m.attr("compute_band_powers") = py::none();
    // The saved signal_tools function is captured by the lambda, so replacing compute_band_powers
    // on the module reaches the functions that look it up but not the integrals inside this one.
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
    // Cleared for the same reason as compute_band_powers: signal_tools has already supplied a
    // function of this name.
    m.attr("preprocess_emg") = py::none();
    gl::def(
        m, "preprocess_emg",
        [g](py::object data, py::object fs) { return preprocess_emg(g, data, fs); }, kEmgDoc,
        py::arg("data"), py::arg("fs"));
    // Takes two arguments and returns an array, whereas the function of the same name in
    // feature_calc takes four and returns a tuple, so the two cannot stand in for each other.
    gl::def(
        m, "get_emg_epoch_features",
        [g](py::object data, py::object fs) { return get_emg_epoch_features(g, data, fs); },
        kEmgFeaturesDoc, py::arg("windowed_emg_data"), py::arg("fs"));
    // The coupling defaults, 2 to 4 Hz for the phase and 20 to 30 Hz for the envelope, are
    // repeated as text in kPacDoc.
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
    // The methods are attached to a Python class one after another and take self as an ordinary
    // object. There is no C++ instance behind it, so all state is visible and replaceable from
    // Python.
    py::object cls = gl::make_class(m, "FocusFeatureCalc",
                                    "The focus features of one EEG, IMU and PPG stream.");
    gl::def_method(
        cls, "__init__", [g](py::object self) { init_calc(g, self); },
        "FocusFeatureCalc.__init__(self)");
    gl::def_method(
        cls, "initialize_eeg_filters", [g](py::object self) { initialize_eeg_filters(g, self); },
        "FocusFeatureCalc.initialize_eeg_filters(self)");
    gl::def_method(
        cls, "initialize_imu_filters",
        [g](py::object self, py::object count, py::object imu_fs) {
            initialize_imu_filters(g, self, count, imu_fs);
        },
        "FocusFeatureCalc.initialize_imu_filters(self, imu_channel_count, imu_fs)",
        py::arg("imu_channel_count"), py::arg("imu_fs"));
    gl::def_method(
        cls, "initialize_ppg_filters", [g](py::object self) { initialize_ppg_filters(g, self); },
        "FocusFeatureCalc.initialize_ppg_filters(self)");
    // Registered without g, since it reaches everything it needs through self.
    gl::def_method(cls, "ppg_feature_calc", &ppg_feature_calc,
                   "FocusFeatureCalc.ppg_feature_calc(self, ppg_data_segment)",
                   py::arg("ppg_data_segment"));
    // The unnamed third parameter is normalized: callers may pass it, but the scaling is applied
    // whatever its value.
    gl::def_method(
        cls, "imu_feature_calc",
        [g](py::object self, py::object imu_data, py::object) {
            return imu_feature_calc(g, self, imu_data);
        },
        "FocusFeatureCalc.imu_feature_calc(self, imu_data, normalized=True)",
        py::arg("imu_data"), py::arg("normalized") = true);
    // The keyword is ASRrun, while the C++ parameter is asr_run. By default cleaning and coupling
    // are on, EOG and EMG off.
    gl::def_method(
        cls, "feature_calc",
        [g](py::object self, py::object eeg_data, py::object asr_run, py::object use_eog,
            py::object use_emg, py::object use_pac) {
            return feature_calc(g, self, eeg_data, asr_run, use_eog, use_emg, use_pac);
        },
        "FocusFeatureCalc.feature_calc(self, eeg_data, ASRrun=True, use_eog=False, "
        "use_emg=False, use_pac=True)",
        py::arg("eeg_data"), py::arg("ASRrun") = true, py::arg("use_eog") = false,
        py::arg("use_emg") = false, py::arg("use_pac") = true);
}
