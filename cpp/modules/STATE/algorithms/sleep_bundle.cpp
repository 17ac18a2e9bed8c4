// zyvratoolkit.STATE.algorithms.sleep_bundle: SleepBundle, the EEG sleep staging of one
// stream of 30-second epochs. Each epoch's four staging channels are prefiltered and cleaned
// online, given a quality verdict, referenced to the opposite ear, filtered into EEG, EOG and
// EMG components, turned into the stage network's feature sequence and spectrogram, scored
// per channel, weighted, averaged, smoothed against the previous epoch and adjusted for REM;
// the channels' onset outputs give the probability of being asleep.
//
// The other modules' functions and classes are looked up in this module's namespace when a
// method runs, as a Python module's functions find their globals, so a replaced binding is
// honoured. The per-channel measures (REM features, weights, smoothing) and the epoch's
// combination of its scored channels (REM adjustments, weighted average, onset shaping) run in
// zyvra::sleep.
// Loading the module decrypts the stage network and the cleaner's reference once for the
// process; the loader removes the decrypted files at interpreter exit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/sleep/staging.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "rem_measures.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace sl = zyvra::sleep;
namespace rem = zyvra::rem_measures;
namespace dev = zyvra::device;

namespace {

// These names go to the loader once, while the module loads, and the two paths it returns become
// the defaults of the constructor. An instance built with its own paths therefore still depends on
// both files having loaded at import.
constexpr const char* kSubdirectory = "auto_sleep_scoring";
constexpr const char* kNetwork = "sleep_stage_kova_model_3.7.0.tflite";
constexpr const char* kReference = "asr_ref_data_P100025005_600_680s.npy";

// The cleaner's starting state for the four staging rows (lf5, rf6, otel, oter).
constexpr double kAsrState[4][8] = {
    {-13.6245641, -9.18920516, 11.3899176, -0.16528963, -2.54927488, -0.904361965, 0.581489208,
     2.78300542},
    {-7.30431963, -6.52025975, 7.02663079, -0.074312371, -1.61253092, -0.413185455, 0.1804679,
     1.84044027},
    {-54.1483588, 87.9026234, -37.0606815, -2.67553239, 21.8614727, -22.9284688, 16.8572296,
     -7.42046876},
    {-33.764248, 54.4984086, -26.2711689, 2.11929325, 17.9380147, -18.6804791, 9.94898538,
     -4.02848403},
};

// Raw staging rows (lf5, rf6, otel, oter) by headband channel name, and the fixed rows taken
// for any hardware version other than "x8".
constexpr std::array<const char*, 4> kStagingNames{"ch1_LF5", "ch4_RF6", "ch2_OTEL", "ch5_OTER"};
// Listed in staging order, not ascending: lf5 reads row 0, rf6 row 2, otel row 1 and oter row 4.
// get_prediction pairs these with kStagingKeys by position, so reordering one array alone would
// swap channels without any error.
constexpr std::array<int, 4> kOtherHardwareRows{0, 2, 1, 4};
constexpr std::array<const char*, 4> kStagingKeys{"lf5", "rf6", "otel", "oter"};

// Wraps the asleep probability so the caller gets a numpy scalar; the -1 returned when no channel
// can be used stays a plain int.
constinit gl::Lazy np_float64("numpy.float64");

// The module namespace, read at call time.
using Namespace = gl::Namespace;

// Gives a two-part result a tuple form so its parts can be read by index, whatever sequence a
// replaced function or method handed back.
py::tuple unpack2(py::handle value) {
    auto items = gl::unpack<2>(value);
    return py::make_tuple(items[0], items[1]);
}


// One channel's samples as a contiguous float64 run.
gl::OneChannel one_channel(py::handle x, const char* what) { return gl::OneChannel(x, what); }

// ---- construction -------------------------------------------------------------------------

void initialize_filters(const Namespace& ns, py::object self) {
    // Taken from the instance, so construct must set fs before it calls this method.
    py::object fs = self.attr("fs");
    py::object notch = ns("WindowIIRNotchFilter");
    std::vector<py::object> notches;
    // The notches are built once and put into the chains of all four purposes. The deepcopy below
    // is what separates them; without it the channels and purposes would run through the same
    // notch objects.
    for (const dev::Notch& n : dev::mains_notches)
        notches.push_back(notch(n.frequency, n.quality, fs));
    // One filter bank: the attribute it is stored under, the DC blocker's alpha, the class of the
    // closing filter and that filter's arguments, order first and band edges after. The sampling
    // rate is left out because it is appended later.
    struct Purpose {
        const char* attribute;
        double alpha;
        const char* last;
        std::vector<double> args;
    };
    // The eog row, for example, ends its chain with WindowButterBandpassFilter(2, 0.3, 10, fs):
    // the 2 and 10 go over as ints, the 0.3 as a float.
    const Purpose purposes[] = {
        {"eeg_filters", 0.99, "WindowButterBandpassFilter", {2, 1, 20}},
        {"eog_filters", 0.9, "WindowButterBandpassFilter", {2, 0.3, 10}},
        {"emg_filters", 0.9, "WindowButterHighpassFilter", {1, 10}},
        {"check_filters", 0.9, "WindowButterBandpassFilter", {1, 0.5, 35}},
    };
    for (const Purpose& p : purposes) {
        py::object dc = ns("DCBlockingFilter")(py::arg("alpha") = p.alpha);
        // Orders are ints, edges as written (ints where the design has whole numbers).
        py::list args;
        args.append(py::int_(static_cast<int>(p.args[0])));
        for (std::size_t k = 1; k < p.args.size(); ++k) {
            const double v = p.args[k];
            if (v == std::floor(v)) {
                args.append(py::int_(static_cast<int>(v)));
            } else {
                args.append(py::float_(v));
            }
        }
        args.append(fs);
        py::object last = ns(p.last)(*args);
        // The chain's order is DC blocker, mains notches, then the band or high-pass filter.
        py::list members;
        members.append(dc);
        for (const py::object& n : notches) members.append(n);
        members.append(last);
        py::object chain = ns("WindowFilter")(members);
        py::object deepcopy = ns("copy").attr("deepcopy");
        py::list copies;
        // Each channel needs its own copy because the chains carry state from one epoch to the
        // next. The count is fixed at six here, while the prefilters below follow the length of
        // eeg_channel_names.
        for (int k = 0; k < 6; ++k) copies.append(deepcopy(chain));
        self.attr(p.attribute) = copies;
    }
    py::list one;
    // The prefilter only blocks DC. It is separate from the four banks above because it runs ahead
    // of the cleaner, whereas they run on single channels.
    one.append(ns("DCBlockingFilter")(py::arg("alpha") = 0.99));
    py::object prefilter = ns("WindowFilter")(one);
    py::object deepcopy = ns("copy").attr("deepcopy");
    py::list prefilters;
    for (py::handle name : ns("eeg_channel_names")) {
        (void)name;
        prefilters.append(deepcopy(prefilter));
    }
    self.attr("prefilters") = prefilters;
}

void construct(const Namespace& ns, py::object self, py::object sqc_model, py::object model_path,
               py::object reference_data_fpath, py::object fs, py::object hw_ver) {
    // The order of the steps below matters: fs must be stored before the cleaner and the filters
    // are built from it, and the cleaner must be fitted before its starting state is set.
    self.attr("sqc_model") = sqc_model;
    self.attr("reference_data") = ns("np").attr("load")(reference_data_fpath);
    self.attr("model") = ns("Sleep_Stage_TFLite_Self_Norm")(model_path);
    self.attr("hw_ver") = hw_ver;
    self.attr("fs") = fs;
    self.attr("asr") = ns("ASR")(py::arg("fs") = fs, py::arg("window_len_s") = 0.5);
    self.attr("asr").attr("fit")(self.attr("reference_data"));
    // One row per staging channel, in the order lf5, rf6, otel, oter, which is also the row order
    // get_prediction hands to the cleaner. A change to that order has to be made in kAsrState too.
    py::array zi = gl::new_array<double>({4, 8});
    double* z = gl::data_of<double>(zi);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) z[r * 8 + c] = kAsrState[r][c];
    // Set after fit, so the fixed starting state replaces whatever the fit left in zi.
    self.attr("asr").attr("zi") = zi;
    // Called through the instance, so a subclass that overrides the method gets its own filters.
    self.attr("_initialize_filters")();
}

// ---- REM features and weights ---------------------------------------------------------------

double channel_weight(py::object self, py::object epoch_data, py::object window_data) {
    // Both inputs are turned into contiguous runs, and the rate into a plain double, while the
    // interpreter lock is still held; the computation below then touches no Python object.
    gl::OneChannel epoch = one_channel(epoch_data, "epoch_data");
    gl::OneChannel window = one_channel(window_data, "window_data");
    // welch compares the rate with 0 and divides by it; the stability's window is
    // int(0.5 * fs): arithmetic on a number either way.
    const double fs = gl::as_number(self.attr("fs"));
    // Declared last so that it is destroyed first: the lock is taken back before the two channel
    // holders above, which may own Python references, are released.
    py::gil_scoped_release nogil;
    return sl::channel_weight(epoch.span(), window.span(), fs);
}

// ---- smoothing ------------------------------------------------------------------------------

py::object apply_temporal_smoothing(py::object self, py::object current_probs) {
    // The constructor does not create prev_probs, so its absence marks the first epoch of a
    // stream. That epoch passes through unsmoothed.
    if (!py::hasattr(self, "prev_probs")) {
        // The very object returned is kept, not a copy. When get_prediction then adjusts the
        // returned values for REM, the stored history changes with them, so the next epoch is
        // smoothed against the adjusted values.
        self.attr("prev_probs") = current_probs;
        return current_probs;
    }
    gl::Float64View prev(self.attr("prev_probs"));
    gl::Float64View cur(current_probs);
    std::vector<double> p(prev.size()), c(cur.size());
    prev.copy_to(p.data());
    cur.copy_to(c.data());
    // The result goes into a new array, so the probabilities already handed out for the previous
    // epoch are not overwritten.
    py::array out = gl::array_of(sl::smooth_stage_vector(p, c));
    // As in the first epoch, history and return value are one object, and later in-place
    // adjustments reach both.
    self.attr("prev_probs") = out;
    return out;
}

// A stage vector the REM adjustments write in place: the array's own storage when it is a 1-D
// float64 (or, for the network's, float32) array that can be written where it lies; otherwise
// a float64 copy, whose change is written back by position and slice as the adjustment writes
// it (so a read-only array raises numpy's ValueError at the first of them).
class StageValues {
public:
    StageValues(py::object values, bool float32_too) : object_(std::move(values)) {
        // float32 is tried first, and only on request, so the network's own output can be changed
        // without a conversion. Callers that need doubles() must pass false, or the view could
        // hold floats.
        if (float32_too) {
            if (auto run = gl::writable_run<float>(object_)) {
                view_ = *run;
                return;
            }
        }
        if (auto run = gl::writable_run<double>(object_)) {
            view_ = *run;
            return;
        }
        // Reached when the values cannot be written where they lie, such as a list or a read-only
        // array. The view then points into copy_, and changes stay there until written() is
        // called.
        gl::Float64View v(object_);
        copy_.resize(v.size());
        v.copy_to(copy_.data());
        view_ = std::span<double>(copy_);
    }
    // Copying is ruled out because view_ may point into this object's own copy_, and a duplicate
    // would refer to the first object's storage. This is why get_prediction holds these objects
    // through unique_ptr and optional.
    StageValues(const StageValues&) = delete;
    StageValues& operator=(const StageValues&) = delete;
    const py::object& object() const { return object_; }
    const sl::StageVector& view() const { return view_; }
    // std::get throws if the view holds floats, so this suits only objects built with float32_too
    // false, as the smoothed vector is.
    std::span<double> doubles() const { return std::get<std::span<double>>(view_); }
    // After the core changed the values: into the caller's object, when they are a copy.
    void written() const {
        // An empty copy_ means the core wrote straight into the caller's array and nothing is left
        // to transfer.
        if (copy_.empty()) return;
        // REM, at index 3, is written before the other three stages. The vector must therefore
        // hold at least four values when this point is reached.
        object_[py::int_(3)] = py::float_(copy_[3]);
        object_[py::slice(0, 3, 1)] = gl::array_of(std::span<const double>(copy_).first(3));
    }

private:
    py::object object_;
    sl::StageVector view_;
    std::vector<double> copy_;
};

// The REM features the bundle holds now, each read when the adjustments compare it (a number
// as a comparison with a float takes it); empty when the bundle holds none.
sl::RemEvidence rem_evidence(py::handle self) {
    // An empty result tests as false, which is how get_prediction knows to skip the channel's REM
    // adjustment.
    if (!py::hasattr(self, "rem_features")) return {};
    // The closure owns the feature set it was made with. If the bundle's rem_features is later
    // rebound for another channel, this evidence still reads the old set.
    return [r = py::object(self.attr("rem_features"))](sl::RemFeature feature) {
        // The enum value is used as an index, so the order of these keys must match the order of
        // sl::RemFeature.
        static constexpr const char* keys[] = {"amplitude", "frequency", "burst_duration"};
        return gl::as_number(py::object(r[keys[static_cast<int>(feature)]]));
    };
}

// ---- channels -------------------------------------------------------------------------------

py::tuple process_channels(const Namespace& ns, py::object self,
                           py::object data_30s_before_preprocess, py::object channel_data) {
    // Turns the quality verdict into a noisy flag with the sense reversed: a verdict equal to 0
    // gives 1 (noisy), anything else gives 0. The verdict is taken on the raw row, before
    // prefilter and cleaner, and uses the check filter with the same row number.
    auto verdict_flag = [&](int row) {
        py::object epoch = data_30s_before_preprocess[py::make_tuple(row, py::slice())];
        py::object verdict = ns("get_sqc")(self.attr("sqc_model"), epoch, self.attr("fs"),
                                           self.attr("check_filters")[py::int_(row)]);
        return verdict.equal(py::int_(0)) ? 1 : 0;
    };
    // The three lists run otel, oter, lf5, rf6, unlike the raw rows, which run lf5, rf6, otel,
    // oter. From here on ch_idx 0 means otel, not lf5.
    py::list noisy, referenced, windows;
    // The ear verdicts come first because the forehead channels below may be referenced only to an
    // ear that passed.
    const int otel_flag = verdict_flag(2);
    const int oter_flag = verdict_flag(3);
    // The ears are passed on without a reference even when noisy; their flag is what makes
    // get_prediction skip them. Epoch and window lists receive the same object.
    for (auto [key, flag] : {std::pair{"otel", otel_flag}, std::pair{"oter", oter_flag}}) {
        noisy.append(py::int_(flag));
        py::object x = channel_data[py::str(key)];
        referenced.append(x);
        windows.append(x);
    }
    for (int row : {0, 1}) {
        const int flag = verdict_flag(row);
        py::object x = channel_data[py::str(kStagingKeys[row])];
        // A forehead channel is referenced only if it and the opposite ear both passed: rf6 minus
        // otel, lf5 minus oter. With lf5 passed and oter noisy, lf5 keeps flag 0 and is still
        // scored, just without a reference.
        if (flag == 0 && row == 1 && otel_flag == 0) {
            x = x - py::object(channel_data[py::str("otel")]);
        } else if (flag == 0 && row == 0 && oter_flag == 0) {
            // The subtraction makes a new array, so the cleaned channels in channel_data stay as
            // they were.
            x = x - py::object(channel_data[py::str("oter")]);
        }
        noisy.append(py::int_(flag));
        referenced.append(x);
        windows.append(x);
    }
    return py::make_tuple(noisy, referenced, windows);
}

// An empty input counts as finite, since there is no value to reject.
bool all_finite(py::handle values) {
    gl::Float64View v(values);
    std::vector<double> copy(v.size());
    v.copy_to(copy.data());
    for (double x : copy)
        if (!std::isfinite(x)) return false;
    return true;
}

// Adds the values behind those already in out, so the order of the calls fixes the layout of the
// feature vector.
void append_values(std::vector<double>& out, py::handle values) {
    gl::Float64View v(values);
    const std::size_t at = out.size();
    out.resize(at + v.size());
    v.copy_to(out.data() + at);
}

py::tuple process_channel_data(const Namespace& ns, py::object self,
                               py::object channel_epoch_data, py::object channel_window_data,
                               py::object ch_idx, py::object epoch, py::object feature_buffers,
                               py::object bp_prevs) {
    // The filter chains used below move forward with each call, so a channel should pass through
    // here once per epoch, with epochs in order. Calling it again for the same epoch would filter
    // the data from a different state.
    py::object fs = self.attr("fs");
    py::object epoch_data = ns("clip_signal")(channel_epoch_data);
    py::object window_data = ns("clip_signal")(channel_window_data);
    // These banks are indexed by ch_idx, where 0 is otel, while check_filters is indexed by raw
    // row, where 0 is lf5. Within each bank a channel keeps its own chain from epoch to epoch.
    py::object eeg = self.attr("eeg_filters")[ch_idx].attr("filter_data")(epoch_data);
    py::object eog = self.attr("eog_filters")[ch_idx].attr("filter_data")(epoch_data);
    py::object emg = self.attr("emg_filters")[ch_idx].attr("filter_data")(epoch_data);
    py::object emg_window = ns("preprocess_emg")(window_data, fs);
    py::object eeg_features = ns("compute_sleep_scoring_eeg_features")(eeg, fs);
    py::object eog_features = ns("compute_eog_features")(eog, fs);
    py::tuple emg_result =
        unpack2(ns("get_emg_epoch_features")(emg, emg_window, bp_prevs[ch_idx], fs));
    // Stored on the instance rather than returned. get_prediction reads it straight after this
    // call to adjust this channel, and the next scored channel overwrites it.
    self.attr("rem_features") = self.attr("_compute_rem_features")(eog, fs);
    // The second EMG result is kept only if none was there, so with a list reused over several
    // calls the first value would stay in force.
    if (py::object(bp_prevs[ch_idx]).is_none()) bp_prevs[ch_idx] = emg_result[1];

    // The network sees the features by position: EEG, EOG, EMG, then five time terms. Changing the
    // order or the length breaks the match with the trained model.
    std::vector<double> vector;
    append_values(vector, eeg_features);
    append_values(vector, eog_features);
    append_values(vector, emg_result[0]);
    // Each time term is a cosine with a period of 2t epochs. With 30-second epochs that makes t
    // the period in minutes: for t = 30, epoch 0 gives 1, epoch 30 gives -1 and epoch 60 gives 1
    // again. At epoch 0 all five terms are 1.
    const double e = gl::as_number(epoch);
    for (double t : {30.0, 60.0, 90.0, 120.0, 150.0})
        vector.push_back(std::cos(e * 3.141592653589793 / t));
    py::array concat = gl::array_of(vector);

    py::object spectrogram =
        ns("extract_spectrogram")(eeg, fs, py::arg("truncate_to_50hz") = true);

    // The buffer is the channel's feature sequence, oldest row first. It is also an output:
    // get_prediction takes the sequence from feature_buffers after this call.
    py::object buffer = feature_buffers[ch_idx];
    if (buffer.is_none()) {
        // With no earlier rows to draw on, the sequence is filled by repeating the current vector
        // rnn_seq_len times, so the network gets its full length from the start.
        const py::ssize_t rows = gl::as_index(ns("rnn_seq_len"));
        const auto cols = static_cast<py::ssize_t>(vector.size());
        // Checked before allocating, with the wording numpy uses for a negative shape.
        if (rows < 0) throw zyvra::ValueError("negative dimensions are not allowed");
        py::array seq = gl::new_array<double>({rows, cols});
        double* d = gl::data_of<double>(seq);
        for (py::ssize_t r = 0; r < rows; ++r)
            std::copy(vector.begin(), vector.end(), d + r * cols);
        feature_buffers[ch_idx] = seq;
    } else {
        // Moves the rows up by one to free the last: rows a, b, c become b, c, c, and the line
        // after puts the new vector d at the end, giving b, c, d. The vector must be as long as
        // the existing rows.
        buffer[py::slice(py::none(), py::int_(-1), py::none())] =
            buffer[py::slice(py::int_(1), py::none(), py::none())];
        buffer[py::int_(-1)] = concat;
    }
    // get_prediction uses the spectrogram from this pair; the vector reaches the network through
    // the buffer instead.
    return py::make_tuple(concat, spectrogram);
}

// ---- epoch prediction -----------------------------------------------------------------------

// Refuses, before any filter or the cleaner moves, the inputs that would fail only after the
// chains advanced or that would spoil the chains for the rest of the night. None and text,
// which the prefilters' difference equations refuse, raise numpy's TypeError here.
void check_staging_rows(const Namespace& ns, py::object rows, py::ssize_t window_length,
                        const std::array<py::ssize_t, 4>& used) {
    // The conversion also covers integer input, so the finite check below works on doubles
    // whatever numeric type was passed.
    gl::Float64View v(rows, gl::numeric_window_conversion);
    if (v.ndim() != 2)
        throw zyvra::ValueError("data must be a 2-D array (channels by samples), got " +
                                std::to_string(v.ndim()) + "-D");
    // The length must match exactly. A shorter or longer block is refused, not padded or cut.
    if (static_cast<py::ssize_t>(v.shape(1)) != window_length)
        throw zyvra::ValueError("data must hold one epoch of " + std::to_string(window_length) +
                                " samples per channel, got " + std::to_string(v.shape(1)));
    py::object names = ns("eeg_channel_names");
    for (std::size_t r = 0; r < 4; ++r) {
        // Steps through the data by strides counted in elements, so the rows need not be
        // contiguous. Four rows can be relied on because get_prediction selects them with a list
        // of four indices.
        const double* row = v.data() + static_cast<std::ptrdiff_t>(r) * v.stride(0);
        for (std::size_t k = 0; k < v.shape(1); ++k) {
            if (!std::isfinite(row[static_cast<std::ptrdiff_t>(k) * v.stride(1)])) {
                // The message gives the row number in the caller's data, not the position among
                // the four staging rows, and adds the channel name when the list is long enough to
                // have one.
                std::string label = "row " + std::to_string(used[r]);
                if (used[r] < static_cast<py::ssize_t>(py::len(names)))
                    label += " (" + py::str(names[py::int_(used[r])]).cast<std::string>() + ")";
                throw zyvra::ValueError("data " + label +
                                        " holds NaN or infinity; the staging filters would "
                                        "carry it into every later epoch");
            }
        }
    }
}

py::tuple get_prediction(const Namespace& ns, py::object self, py::object data,
                         py::object time_step, py::object sqc_scores) {
    // The names are looked up even for hardware that then takes the fixed rows, so a channel list
    // lacking one of the four names raises ValueError for any hw_ver.
    py::object names = ns("eeg_channel_names");
    std::array<py::ssize_t, 4> used{};
    for (std::size_t k = 0; k < 4; ++k)
        used[k] = gl::as_index(names.attr("index")(kStagingNames[k]));
    if (!py::object(self.attr("hw_ver")).equal(py::str("x8")))
        for (std::size_t k = 0; k < 4; ++k) used[k] = kOtherHardwareRows[k];

    py::object num_channels = ns("NUM_CHANNELS");
    // Both lists start with None in each slot on every call. What lasts between epochs lives on
    // the instance: the filters, the cleaner, prev_probs and rem_features.
    py::list feature_buffers = py::list(py::make_tuple(py::none()) * num_channels);
    py::list bp_prevs = py::list(py::make_tuple(py::none()) * num_channels);
    py::object fs = self.attr("fs");
    // Samples in one epoch: at 125 Hz and 30 seconds this is 3750.
    py::object window_length = py::int_(fs * ns("sleep_epoch_length"));
    // time_step counts samples, and the division is cut to a whole epoch number: 7500 / 3750 gives
    // epoch 2, and so does 9000 / 3750 = 2.4.
    py::object epoch = py::int_(time_step / window_length);

    py::list rows;
    for (py::ssize_t r : used) rows.append(py::int_(r));
    // Indexing a numpy array with a list makes a copy, so later steps work on rows separate from
    // the caller's data.
    py::object data_30s_before_preprocess = data[rows];
    // The quality scores are read (and not used) before anything moves.
    for (int k : {0, 2, 1, 3}) (void)py::object(sqc_scores[py::int_(k)]);
    // Must stay ahead of the preprocessing below, which is the first step to move the prefilters
    // and the cleaner.
    check_staging_rows(ns, data_30s_before_preprocess, gl::as_index(window_length),
                       used);

    // From here on the instance's state moves, so an exception further down leaves the stream
    // partly advanced, and repeating the call would not start from the same state.
    py::object data_30s = ns("preprocess_data_online")(
        data_30s_before_preprocess, fs, py::arg("filters") = self.attr("prefilters"),
        py::arg("asr") = self.attr("asr"), py::arg("asr_window_len_s") = 1);
    py::dict channel_data;
    for (int r = 0; r < 4; ++r) channel_data[py::str(kStagingKeys[r])] = data_30s[py::int_(r)];

    // Receives both forms of the data: the raw rows for the quality verdicts and the cleaned
    // channels for referencing and scoring.
    py::tuple processed = py::tuple(self.attr("_process_channels")(data_30s_before_preprocess,
                                                                     channel_data));
    py::object noisy_channels = processed[0];
    py::list referenced = py::list(processed[1]);
    py::list windows = py::list(processed[2]);

    // Each channel's network result is adjusted for REM, in place, before the next channel
    // is scored; the epoch reads the results only once every channel is scored.
    struct Scored {
        // These are references to the network's own results, so the in-place REM adjustment made
        // before the push is part of what gets averaged later.
        py::object stages, onset, weight;
    };
    std::vector<Scored> scored;
    // Taking the shorter length keeps the loop in range if a replaced _process_channels returns
    // lists of different lengths.
    const std::size_t count = std::min(referenced.size(), windows.size());
    for (std::size_t i = 0; i < count; ++i) {
        py::int_ ch_idx(i);
        // A noisy channel is skipped before its EEG, EOG and EMG chains run, so those keep the
        // state of the last epoch in which the channel was scored.
        if (py::object(noisy_channels[ch_idx]).equal(py::int_(1))) continue;
        py::object epoch_x = referenced[i], window_x = windows[i];
        py::tuple fd = unpack2(self.attr("_process_channel_data")(
            epoch_x, window_x, ch_idx, epoch, feature_buffers, bp_prevs));
        // The network takes the spectrogram and the feature sequence and returns the stage values
        // first, the onset output second.
        py::tuple pred =
            unpack2(self.attr("model").attr("predict")(fd[1], feature_buffers[ch_idx]));
        // The weight is computed from the referenced signal as it stood before clip_signal and the
        // filter banks.
        py::object weight = self.attr("_calculate_channel_weight")(epoch_x, window_x, ch_idx);
        // Has to follow _process_channel_data for the same channel, which has just set
        // rem_features; read any later, it would be another channel's evidence.
        if (const sl::RemEvidence r = rem_evidence(self)) {
            const StageValues p(pred[0], true);
            if (sl::raise_channel_rem(p.view(), r)) p.written();
        }
        scored.push_back({pred[0], pred[1], weight});
    }

    // A flat channel gives 0/0 features and so a network result that is not a number;
    // averaged in, it would spoil this epoch and, through the smoothing, every later one.
    std::vector<std::unique_ptr<StageValues>> stage_probs;
    // Stages, onset and weights are parallel lists: index c means the same channel in each, so a
    // rejected channel must be left out of all three.
    std::vector<std::vector<double>> onset;
    std::vector<double> weights;
    for (const Scored& c : scored) {
        // One value that is not finite, in either output, removes the whole channel from the
        // average.
        if (!all_finite(c.stages) || !all_finite(c.onset)) continue;
        stage_probs.push_back(std::make_unique<StageValues>(c.stages, true));
        append_values(onset.emplace_back(), c.onset);
        weights.push_back(gl::as_number(c.weight));
    }
    // Covers both ways of ending with no channel: all noisy, or the rest not finite. In the second
    // case some returned flags are 0 although both results are -1. Returning here also leaves
    // prev_probs untouched, so the next epoch is smoothed against the last usable one.
    if (stage_probs.empty()) return py::make_tuple(noisy_channels, -1, -1);

    // Built only after the lists above are complete, because its views point into the storage they
    // own, which must not move or be freed before combine_epoch returns.
    std::vector<sl::ScoredChannel> channels;
    for (std::size_t c = 0; c < stage_probs.size(); ++c)
        channels.push_back({stage_probs[c]->view(), onset[c], weights[c]});
    // Filled by the smooth step alone. The rem_written step and the return below both dereference
    // it, so combine_epoch has to run smooth before either.
    std::optional<StageValues> smoothed;
    // Lets the core call back into Python at the points it chooses, so replaced methods and
    // bindings still take part. The lambdas capture locals by reference and are valid only during
    // this call.
    const sl::EpochSteps steps{
        .smooth = [&](std::vector<double> average) {
            smoothed.emplace(self.attr("_apply_temporal_smoothing")(gl::array_of(average)),
                             false);
            // The span lies over the object the smoothing method returned, or over a copy that
            // written() transfers back. With the module's own method that object is also
            // prev_probs, so the final REM changes enter the history.
            return smoothed->doubles();
        },
        .last_rem = [&] { return rem_evidence(self); },
        .rem_written = [&] { smoothed->written(); },
        .uniform = [&](double a, double b) {
            // Draws from the random binding of this module, by default Python's shared generator,
            // so results that use a draw repeat only if that generator is seeded alike.
            return gl::to_float(ns("random").attr("uniform")(a, b));
        },
    };
    const double asleep = sl::combine_epoch(channels, steps);
    return py::make_tuple(noisy_channels, np_float64(asleep), smoothed->object());
}

// ---- documentation --------------------------------------------------------------------------

constexpr const char* kInitDoc =
    "SleepBundle.__init__(self, sqc_model, model_path, reference_data_fpath, fs=125, "
    "hw_ver='x8')";

constexpr const char* kSleepBundleClassDoc =
    "EEG sleep staging of a stream of 30-second epochs.\n\n"
    "SleepBundle(sqc_model) takes the quality model (an SQC_MODEL) and uses the stage network\n"
    "and the cleaner's reference decrypted when the module loaded. get_prediction(data,\n"
    "time_step, sqc_scores) takes one epoch, six EEG channels by 3750 samples at 125 Hz, and\n"
    "returns the noisy-channel flags (OTEL, OTER, LF5, RF6), the probability of being asleep\n"
    "and the four stage probabilities (Wake, Light, Deep, REM), or -1 for both when every\n"
    "channel is noisy. One instance serves one stream, epoch after epoch.";

}  // namespace

// Sets up the namespace first, then loads the files, then defines the class. The bindings are made
// in an order that counts: a name bound later replaces an earlier one, and the loader and
// NUM_CHANNELS need names bound before them.
ZYVRA_MODULE(sleep_bundle, m) {
    m.doc() =
        "EEG sleep staging: SleepBundle gives each 30-second epoch four stage probabilities\n"
        "(Wake, Light, Deep, REM) and a probability of being asleep. Loading the module\n"
        "decrypts the stage network and the cleaner's reference (family auto_sleep_scoring):\n"
        "both, and ZYVRA_MODEL_KEY, must be in place before the import.";
    gl::bind(m, "copy", gl::import("copy"));
    gl::bind(m, "tqdm", gl::import("tqdm.notebook").attr("tqdm"));
    gl::bind(m, "logging", gl::import("logging"));
    // Importing the package alone need not load its signal submodule; this line makes scipy.signal
    // reachable through the scipy binding that follows.
    gl::import("scipy.signal");
    gl::bind(m, "scipy", gl::import("scipy"));
    gl::bind(m, "random", gl::import("random"));
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters");
    gl::bind(m, "ASR", gl::import("zyvratoolkit.utils.asr_reduced").attr("ASR"));
    gl::star_import(m, "zyvratoolkit.utils.params");
    py::module_ channel_pick = gl::import("zyvratoolkit.utils.channel_pick");
    for (const char* name : {"is_epoch_signal_bad", "clip_signal", "preprocess_emg"})
        gl::bind(m, name, channel_pick.attr(name));
    py::module_ feature_calc = gl::import("zyvratoolkit.utils.feature_calc");
    for (const char* name : {"compute_sleep_scoring_eeg_features", "compute_eog_features",
                             "get_emg_epoch_features", "extract_spectrogram"})
        gl::bind(m, name, feature_calc.attr(name));
    py::module_ quality_check = gl::import("zyvratoolkit.utils.quality_check");
    for (const char* name : {"get_sqc_epoch", "get_sqc"})
        gl::bind(m, name, quality_check.attr(name));
    gl::star_import(
        m, "zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.Sleep_Stage_Nets");
    gl::star_import(m, "zyvratoolkit.STATE.algorithms.sleep_helpers");
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "enc_loader", m.attr("EncryptedLoader")());
    // Counted once at import. Replacing eeg_channel_names afterwards changes the number of
    // prefilters in new instances but not this value, which would have to be replaced as well.
    gl::bind(m, "NUM_CHANNELS", py::int_(py::len(m.attr("eeg_channel_names"))));

    const Namespace ns(m);
    py::object loader = m.attr("enc_loader");
    // Runs during the import, so a failure to load either file surfaces there and not when the
    // first SleepBundle is made.
    py::object model_path =
        loader.attr("load_encrypted_file")(kNetwork, py::arg("subdirectory") = kSubdirectory);
    py::object reference_path =
        loader.attr("load_encrypted_file")(kReference, py::arg("subdirectory") = kSubdirectory);

    py::object cls = gl::make_class(m, "SleepBundle", kSleepBundleClassDoc);
    // The default paths and rate are fixed when the method is defined; rebinding enc_loader later
    // does not change them.
    gl::def_method(
        cls, "__init__",
        [ns](py::object self, py::object sqc_model, py::object model_path,
             py::object reference_data_fpath, py::object fs, py::object hw_ver) {
            construct(ns, self, sqc_model, model_path, reference_data_fpath, fs, hw_ver);
        },
        kInitDoc, py::arg("sqc_model"), py::arg("model_path") = model_path,
        py::arg("reference_data_fpath") = reference_path, py::arg("fs") = dev::eeg_sampling_rate,
        py::arg("hw_ver") = "x8");
    gl::def_method(
        cls, "_initialize_filters", [ns](py::object self) { initialize_filters(ns, self); },
        "SleepBundle._initialize_filters(self)");
    gl::def_method(
        cls, "get_prediction",
        [ns](py::object self, py::object data, py::object time_step, py::object sqc_scores) {
            return get_prediction(ns, self, data, time_step, sqc_scores);
        },
        "SleepBundle.get_prediction(self, data, time_step, sqc_scores)", py::arg("data"),
        py::arg("time_step"), py::arg("sqc_scores"));
    gl::def_method(
        cls, "_process_channels",
        [ns](py::object self, py::object data, py::object channel_data) {
            return process_channels(ns, self, data, channel_data);
        },
        "SleepBundle._process_channels(self, data_30s_before_preprocess, channel_data)",
        py::arg("data_30s_before_preprocess"), py::arg("channel_data"));
    gl::def_method(
        cls, "_process_channel_data",
        [ns](py::object self, py::object epoch_x, py::object window_x, py::object ch_idx,
             py::object epoch, py::object feature_buffers, py::object bp_prevs) {
            return process_channel_data(ns, self, epoch_x, window_x, ch_idx, epoch,
                                        feature_buffers, bp_prevs);
        },
        "SleepBundle._process_channel_data(self, channel_epoch_data, channel_window_data, "
        "ch_idx, epoch, feature_buffers, bp_prevs)",
        py::arg("channel_epoch_data"), py::arg("channel_window_data"), py::arg("ch_idx"),
        py::arg("epoch"), py::arg("feature_buffers"), py::arg("bp_prevs"));
    // Ignores the instance and just returns the features; storing them in rem_features is left to
    // _process_channel_data.
    gl::def_method(
        cls, "_compute_rem_features",
        [](py::object, py::object eog_signal, py::object fs) {
            return rem::rem_feature_set(eog_signal, fs);
        },
        "SleepBundle._compute_rem_features(self, eog_signal, fs)", py::arg("eog_signal"),
        py::arg("fs"));
    // This measure and the two burst measures below are given no instance either, and
    // rem_feature_set is not handed one, so overriding them in a subclass does not alter what
    // _compute_rem_features returns.
    gl::def_method(
        cls, "_compute_dominant_frequency",
        [](py::object, py::object signal, py::object fs) {
            return rem::dominant_frequency(signal, fs);
        },
        "SleepBundle._compute_dominant_frequency(self, signal, fs)", py::arg("signal"),
        py::arg("fs"));
    gl::def_method(
        cls, "_compute_burst_duration",
        [](py::object, py::object signal, py::object fs) {
            return rem::burst_duration(signal, fs);
        },
        "SleepBundle._compute_burst_duration(self, signal, fs)", py::arg("signal"),
        py::arg("fs"));
    gl::def_method(
        cls, "_compute_burst_frequency",
        [](py::object, py::object signal, py::object fs) {
            return rem::burst_frequency(signal, fs);
        },
        "SleepBundle._compute_burst_frequency(self, signal, fs)", py::arg("signal"),
        py::arg("fs"));
    // ch_idx is accepted to fit the call in get_prediction but plays no part in the weight.
    gl::def_method(
        cls, "_calculate_channel_weight",
        [](py::object self, py::object epoch_data, py::object window_data, py::object) {
            return channel_weight(self, epoch_data, window_data);
        },
        "SleepBundle._calculate_channel_weight(self, epoch_data, window_data, ch_idx)",
        py::arg("epoch_data"), py::arg("window_data"), py::arg("ch_idx"));
    // Gives the score on its own. channel_weight calls the core directly, so overriding this
    // method or _calculate_stability leaves the channel weights unchanged; override
    // _calculate_channel_weight for that.
    gl::def_method(
        cls, "_calculate_snr",
        [](py::object self, py::object signal) {
            gl::OneChannel x = one_channel(signal, "signal");
            return sl::snr_score(x.span(), gl::as_number(self.attr("fs")));
        },
        "SleepBundle._calculate_snr(self, signal)", py::arg("signal"));
    gl::def_method(
        cls, "_calculate_stability",
        [](py::object self, py::object signal) {
            gl::OneChannel x = one_channel(signal, "signal");
            return sl::stability_score(x.span(), gl::as_number(self.attr("fs")));
        },
        "SleepBundle._calculate_stability(self, signal)", py::arg("signal"));
    // Bound as a plain function because it looks up nothing in the module namespace; its state is
    // held in the instance's prev_probs.
    gl::def_method(cls, "_apply_temporal_smoothing", &apply_temporal_smoothing,
                   "SleepBundle._apply_temporal_smoothing(self, current_probs)",
                   py::arg("current_probs"));
}
