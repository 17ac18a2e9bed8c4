// zyvratoolkit.STATE.algorithms.focus: Focus_Calculator, the focus score of two-second EEG
// windows from the band powers of the two forehead channels, with its calibration, sequence
// model, score smoothing and eye stage.
//
// The calculator is a plain class whose state lives in the instance __dict__; its methods
// read the instance's attributes and the module's names when they run, so a caller that
// replaces a model, the cleaner, the percentile table or a module function is heard at the
// next call. The signal work runs in zyvra::focus, zyvra::dsp and zyvra::quality, and so does
// the model blend whenever numpy would compute it in float64; a blend with other operands (the
// model's float32 output, a float32 score) is left to numpy, whose promotion decides its type.
// The sub-scores, their mean and the percentile blend stay arithmetic on the Python objects,
// which may be numpy numbers or arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array_resources.hpp>
#include <cleaning_blocks.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/band_power.hpp>
#include <zyvra/dsp/filter_design.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/focus/band_ratios.hpp>
#include <zyvra/focus/band_vector.hpp>
#include <zyvra/focus/score.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zres = zyvra::array_resources;
namespace zclean = zyvra::cleaning_blocks;
namespace dsp = zyvra::dsp;
namespace focus = zyvra::focus;
namespace dev = zyvra::device;

namespace {

constinit gl::Lazy np_float64("numpy.float64");
constinit gl::Lazy np_int64("numpy.int64");
constinit gl::Lazy np_ndarray("numpy.ndarray");
constinit gl::Lazy load_model("tensorflow.keras.models.load_model");

// Rows 0, 1, 3 and 4 of a window are read; rows 0 and 3 (positions 0 and 2 of those four)
// are the forehead rows that are scored.
constexpr long kReadRows[] = {0, 1, 3, 4};
constexpr long kForeheadPositions[] = {0, 2};
constexpr std::size_t kBands = 13;
constexpr std::size_t kSequence = 7;  // rows of band powers the models take

py::list int_list(std::span<const long> values) {
    py::list out;
    for (long v : values) out.append(v);
    return out;
}

py::array int_array(std::span<const long> values) {
    py::array out = gl::new_array<std::int64_t>({static_cast<py::ssize_t>(values.size())});
    std::copy(values.begin(), values.end(), gl::data_of<std::int64_t>(out));
    return out;
}

// The numpy RuntimeWarnings of a computation, issued at the caller's line once it is done.
void warn_division(zyvra::Warning w) { gl::warn(w, 2); }

// numpy.nanmean of a sequence of numbers, as numpy.float64 ("Mean of empty slice" when every
// value is NaN or there is none).
py::object nanmean_of(py::handle values) {
    gl::Float64View v(values);
    std::vector<double> x(v.size());
    v.copy_to(x.data());
    const double m = dsp::nanmean(x);
    bool any = false;
    for (double e : x) any = any || e == e;
    if (!any) gl::warn(zyvra::Warning::mean_of_empty_slice, 2);
    return np_float64(m);
}

// ---- score shaping ---------------------------------------------------------------------

py::object sig(py::object g_np, py::object x) {
    // numpy's exponential, so numbers, numpy scalars and arrays all work element by element.
    py::object e = g_np.attr("exp")(py::int_(-4) * x);
    return py::int_(1) / (py::int_(1) + e);
}

py::object norm(py::object x, py::object max) {
    py::object temp = x / max;
    return temp * py::int_(100);
}

py::object calculate_score(py::object self, py::object value, py::object reference,
                           py::object percent) {
    py::object percentage_change = (value - reference) / reference;
    return self.attr("sig")(percentage_change) * percent;
}

// ---- band powers -------------------------------------------------------------------------

// The sampling rate as the 2-45 Hz band-pass design takes it first (a zero of any kind reaches
// the design, which refuses it with scipy's ValueError), and fftfreq(n, 1 / fs) then divides
// by it.
double rate_of(py::handle fs) { return gl::rate_for_numpy(fs, gl::band_designed_rate<2, 45>); }

py::array power_calculation(py::object datum, py::object fs) {
    gl::Float64View view(datum, gl::numeric_window_conversion);
    if (view.ndim() != 1)
        throw zyvra::ValueError("power_calculation takes one channel: a 1-D array of samples, got " +
                                std::to_string(view.ndim()) + "-D");
    std::vector<double> x(view.size());
    view.copy_to(x.data());
    const double r = rate_of(fs);
    gl::HeardWarnings heard;
    const std::array<double, 5> kept = [&] {
        py::gil_scoped_release nogil;
        return focus::relative_band_powers(x, r, heard.sink());
    }();
    const focus::BandVector v = focus::band_vector(kept);
    heard.issue(2);
    // The eight quotients are numpy scalar divisions, each with its own warning.
    const double delta = kept[0], theta = kept[1], alpha = kept[2], high_beta = kept[3],
                 gamma = kept[4];
    const std::array<std::array<double, 2>, 8> quotients{{{delta, alpha},
                                                          {delta, high_beta},
                                                          {delta, gamma},
                                                          {theta, alpha},
                                                          {theta, high_beta},
                                                          {theta, gamma},
                                                          {alpha, high_beta},
                                                          {alpha, gamma}}};
    for (const auto& q : quotients)
        if (const auto w = zyvra::division_warning(q[0], q[1])) warn_division(*w);
    return gl::array_of(v.bands);
}

// ---- preprocessing -----------------------------------------------------------------------

// The `asr` argument only switches the cleaning on: the blocks always go to the
// calculator's own cleaner, looked up now.
py::array cleaned(py::object self, py::object data, py::object fs, py::object filters,
                  py::object asr, py::object window_s) {
    py::object cleaner = asr.is_none() ? py::object(py::none()) : py::object(self.attr("asr"));
    return zclean::clean_online(data, fs, filters, cleaner, window_s);
}

py::object preprocess_data_online(py::object self, py::object data, py::object channels,
                                  py::object fs, py::object filters, py::object asr,
                                  py::object window_s) {
    py::array work = cleaned(self, data, fs, filters, asr, window_s);
    return work[py::make_tuple(channels, py::slice())];
}

py::object preprocess_focus_data_online(py::object self, py::object data, py::object fs,
                                        py::object focus_filters, py::object asr,
                                        py::object window_s) {
    return cleaned(self, data, fs, focus_filters, asr, window_s);
}

py::object is_focus_signal_noisy(const gl::Namespace& g, py::object processed_data, py::object fs,
                                 py::object channel_std_dev) {
    const double limit =
        gl::to_float(py::int_(5) * channel_std_dev);
    gl::Float64View view(processed_data, gl::numeric_window_conversion);
    std::vector<double> x(view.size());
    view.copy_to(x.data());
    if (focus::exceeds_amplitude(x, limit)) return py::bool_(true);
    return g("is_signal_noisy")(processed_data, fs);
}

// ---- construction ------------------------------------------------------------------------

py::object keras_model(py::handle path) { return load_model(path); }

void init_calculator(const gl::Namespace& g, py::object self) {
    py::object loader = g("EncryptedLoader")();
    self.attr("start_time") = g("time").attr("time")();
    self.attr("FW_FS") = py::int_(dev::eeg_sampling_rate);
    self.attr("eeg_fs") = py::int_(dev::eeg_sampling_rate);
    self.attr("QB_CHANNELS") = py::list(py::cast(dev::forehead_first_edf_channel_names));
    // Every plaintext copy is read once and removed at once, also when reading fails.
    self.attr("lstm_model") =
        zres::read_resource(loader, "lstm_model_v0.h5", "focus/focus v1.4", &keras_model);
    self.attr("eye_model") =
        zres::read_resource(loader, "eye_model_v0.h5", "eye_stage", &keras_model);
    self.attr("eye_model").attr("compile")(py::arg("optimizer") = "adam");
    self.attr("reference_data") = zres::load_array_resource(
        loader, "asr_ref_data_P100025005_600_680s.npy", "focus/release_0.4");
    self.attr("beta_percentile_vals") =
        zres::load_array_resource(loader, "beta_percentile_vals.npy", "focus/release_0.4");
    for (const char* list_name :
         {"focus_energy_ref", "focus_ref_previous_mean", "focus_scores"})
        self.attr(list_name) = py::list();
    self.attr("flgBegin") = py::bool_(false);
    for (const char* list_name :
         {"energy_acc_theta_alpha", "energy_acc_beta_alpha", "energy_acc_gamma_alpha",
          "energy_acc_low_beta", "power_alls", "focus_ref_theta_alpha_10s",
          "focus_ref_beta_alpha_10s", "focus_ref_gamma_alpha_10s", "beta_calibration_data"})
        self.attr(list_name) = py::list();
    self.attr("imu_decay") = py::float_(0.9);
    self.attr("imu_var_threshold") = py::int_(7);
    self.attr("cntNAN") = py::int_(0);
    self.attr("i_segment") = py::int_(2);
    for (const char* list_name : {"outTest", "frameTest", "prediction_all", "features"})
        self.attr(list_name) = py::list();

    py::object asr = g("ASR")(py::arg("fs") = self.attr("FW_FS"),
                                    py::arg("window_len_s") = 0.5);
    self.attr("asr") = asr;
    asr.attr("fit")(self.attr("reference_data"));
    asr.attr("zi_") = py::none();

    // One value every two seconds: the slow second-order low-pass of the live filter.
    const double cutoff[] = {0.02};
    const dsp::TransferFunction tf =
        dsp::iirfilter(2, cutoff, dsp::BandType::lowpass, 0.5);
    self.attr("live_lfilter") = g("LiveLFilter")(gl::array_of(tf.b), gl::array_of(tf.a));

    self.attr("eye_raw_preds") = py::list();
    self.attr("eye_prediction") = py::list();
    py::object lowpass = g("WindowButterLowpassFilter")(1, py::arg("cut") = 0.01,
                                                              py::arg("fs") = 0.5);
    self.attr("lowpass_focus_score_filter") = lowpass;
    py::list at_rest;
    at_rest.append(py::int_(0));
    lowpass.attr("z") = at_rest;
    py::list members;
    members.append(lowpass);
    self.attr("focus_score_easing_filter") = g("WindowFilter")(members);
    self.attr("smoothing_window_s") = py::int_(5);
    self.attr("smoothing_window") = g("np").attr("full")(
        py::object(self.attr("smoothing_window_s")) - py::int_(1), 35.0);
    self.attr("focus_scores_smoothed") = py::list();
    loader.attr("clean_tmp")();
}

// ---- the score of one window ---------------------------------------------------------------

// The last seven band-power rows, oldest first, as one (1, 7, 13) float64 sequence.
py::array last_sequence(py::handle rows) {
    const py::ssize_t n = py::len(rows);
    py::array out = gl::new_array<double>({1, py::ssize_t(kSequence), py::ssize_t(kBands)});
    double* dst = gl::data_of<double>(out);
    for (std::size_t k = 0; k < kSequence; ++k) {
        py::object row = rows[py::int_(n - py::ssize_t(kSequence) + py::ssize_t(k))];
        gl::Float64View v(row);
        if (v.size() != kBands)
            throw zyvra::ValueError("a band-power row holds " + std::to_string(v.size()) +
                                    " values; the sequence models take rows of 13");
        v.copy_to(dst + k * kBands);
    }
    return out;
}

// numpy.nanmean([a, b], axis=0) of two band-power vectors.
py::array mean_of_rows(py::handle a, py::handle b) {
    gl::Float64View va(a), vb(b);
    if (va.ndim() != 1 || vb.ndim() != 1 || va.size() != vb.size())
        throw zyvra::ValueError("the channels' band-power vectors differ in shape");
    std::vector<double> x(va.size()), y(vb.size());
    va.copy_to(x.data());
    vb.copy_to(y.data());
    std::vector<double> mean(x.size());
    bool empty_slice = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::array<double, 2> pair{x[i], y[i]};
        mean[i] = dsp::nanmean(pair);
        empty_slice = empty_slice || (x[i] != x[i] && y[i] != y[i]);
    }
    if (empty_slice) gl::warn(zyvra::Warning::mean_of_empty_slice, 2);
    return gl::array_of(mean);
}

struct Chains {
    py::list prefilters, focus_filters;
};

// The chains every call builds afresh, each filter in its constructor's state, so no filter
// state passes from one window to the next. Each chain is built from new filters rather than
// deep-copied from one built chain: the same independent chains in the same state, at a
// quarter of the cost of copy.deepcopy on every window.
Chains build_chains(const gl::Namespace& g, py::handle self) {
    py::object fw_fs = self.attr("FW_FS");
    py::object dc = g("DCBlockingFilter"), notch = g("WindowIIRNotchFilter");
    py::object bandpass = g("WindowButterBandpassFilter");
    py::object chain = g("WindowFilter");
    Chains c;
    for (std::size_t i = 0; i < std::size(kForeheadPositions); ++i) {
        py::list focus_filter;
        for (const dev::Notch& n : dev::mains_notches)
            focus_filter.append(notch(n.frequency, n.quality, fw_fs));
        focus_filter.append(bandpass(1, 0.5, 45, fw_fs));
        c.focus_filters.append(chain(focus_filter));
    }
    for (std::size_t i = 0; i < std::size(kReadRows); ++i) {
        py::list prefilter;
        prefilter.append(dc(py::arg("alpha") = 0.99));
        c.prefilters.append(chain(prefilter));
    }
    return c;
}

// Rows 0, 1, 3 and 4 of the window; outside the guarded step, so a malformed window is
// refused before anything changes.
py::object read_rows(py::object window) {
    py::array arr = gl::as_array(window);
    if (arr.ndim() != 2)
        throw zyvra::ValueError("allchnl_data_2s must be a 2-D array (channels by samples), got " +
                                std::to_string(arr.ndim()) + "-D");
    return arr[py::make_tuple(int_list(kReadRows), py::slice())];
}

py::object prefiltered_rows(py::object self, py::object data_2s, const Chains& chains) {
    try {
        py::object rows = self.attr("preprocess_data_online")(
            py::arg("data") = data_2s, py::arg("channels") = int_array(kForeheadPositions),
            py::arg("fs") = self.attr("eeg_fs"), py::arg("filters") = chains.prefilters,
            py::arg("asr") = self.attr("asr"), py::arg("asr_window_len_s") = 1);
        self.attr("previous_filtered_data") = rows;
        return rows;
    } catch (py::error_already_set& failure) {
        // Only ordinary errors are set aside: an interrupt or an exit request goes on.
        if (!gl::is_exception(failure)) throw;
        try {
            return self.attr("previous_filtered_data");
        } catch (py::error_already_set& missing) {
            // As a handler's own error, it carries the one it replaced as its context.
            missing.value().attr("__context__") = failure.value();
            throw;
        }
    }
}

// The shaping as numpy computes it, in the order Python evaluates `score * 0.6 + p * 100 *
// 0.4`: numpy's promotion decides the result's type (float32 stays float32) and its errors
// reach the caller (Decimal * 0.7, text, a prediction of several values compared with 0.8).
py::object shaped_by_numpy(py::handle score, py::handle prediction) {
    if (!prediction) return score * py::float_(focus::score_without_prediction);
    const focus::Blend blend = prediction > py::float_(focus::high_prediction) ? focus::high_blend
                                                                              : focus::low_blend;
    py::object own = score * py::float_(blend.score);
    py::object part = prediction * py::int_(focus::prediction_scale);
    part = part * py::float_(blend.prediction);
    return own + part;
}

// The combined score shaped by the model's prediction (none while the model does not run yet),
// with numpy's value and type. Where every operand is one float64 value (a Python int or
// float, a numpy float64, a one-value float64 array), numpy computes in float64 whatever its
// promotion rules, so the core computes and only the type is settled here: a Python float
// from Python numbers, an array of the prediction's shape, a numpy float64 otherwise. Any
// other operand goes through numpy's own arithmetic.
py::object shaped_by_model(py::handle score, py::handle prediction) {
    const std::optional<double> s = gl::float64_operand(score);
    if (!s) return shaped_by_numpy(score, prediction);
    if (!prediction) {
        const double v = focus::shape_without_prediction(*s);
        if (gl::is_python_number(score)) return py::float_(v);
        return gl::float64_scalar(v);
    }
    if (const std::optional<double> p = gl::float64_operand(prediction)) {
        const double v = focus::shape_with_prediction(*s, true, *p);
        if (gl::is_python_number(score) && gl::is_python_number(prediction)) return py::float_(v);
        return gl::float64_scalar(v);
    }
    // numpy's own arrays only: a subclass may compute otherwise.
    const bool own_array = py::type::handle_of(prediction).is(np_ndarray.get());
    if (!own_array || !gl::is_array_of<double>(prediction))
        return shaped_by_numpy(score, prediction);
    const gl::Float64View p(prediction);
    if (p.size() != 1) return shaped_by_numpy(score, prediction);
    const double v = focus::shape_with_prediction(*s, true, p.data()[0]);
    // A 0-d array computes to a numpy scalar.
    if (p.ndim() == 0) return gl::float64_scalar(v);
    std::vector<py::ssize_t> shape(p.ndim());
    for (std::size_t k = 0; k < p.ndim(); ++k) shape[k] = static_cast<py::ssize_t>(p.shape(k));
    py::array out = gl::new_array<double>(shape);
    gl::data_of<double>(out)[0] = v;
    return out;
}

py::object get_focus(const gl::Namespace& g, py::object self, py::object window) {
    const Chains chains = build_chains(g, self);
    py::object data_2s = read_rows(window);
    py::object eeg_fs = self.attr("eeg_fs");
    py::object prefiltered = prefiltered_rows(self, data_2s, chains);
    py::object filtered = self.attr("preprocess_focus_data_online")(
        prefiltered, eeg_fs, py::arg("focus_filters") = chains.focus_filters);

    std::vector<py::object> clean_rows;
    const py::ssize_t row_count = py::len(filtered);
    for (py::ssize_t i = 0; i < row_count; ++i) {
        py::object row = filtered[py::int_(i)];
        py::object noisy =
            self.attr("is_focus_signal_noisy")(row, eeg_fs, py::arg("channel_std_dev") = 14);
        if (!gl::truth(noisy)) clean_rows.push_back(row);
    }

    py::object powers_0 = self.attr("power_calculation")(filtered[py::int_(0)], eeg_fs);
    py::object powers_1 = self.attr("power_calculation")(filtered[py::int_(1)], eeg_fs);
    py::list power_alls = self.attr("power_alls");
    power_alls.append(mean_of_rows(powers_0, powers_1));

    const bool model_runs = py::len(power_alls) > kSequence - 1;
    py::object prediction_smooth;
    if (model_runs)
        prediction_smooth = self.attr("lstm_model").attr("predict")(last_sequence(power_alls),
                                                                   py::arg("verbose") = 0);

    py::list betas, theta_alpha, beta_alpha, gamma_alpha;
    py::list low_beta_band;
    low_beta_band.append(12);
    low_beta_band.append(20);
    for (const py::object& row : clean_rows) {
        py::object shares = g("compute_band_powers")(row, eeg_fs, low_beta_band,
                                                           py::arg("normalize") = true);
        betas.append(shares[py::int_(0)]);
        auto [ta, ba, ga] = gl::unpack<3>(g("compute_band_power_ratios1")(row, eeg_fs));
        theta_alpha.append(ta);
        beta_alpha.append(ba);
        gamma_alpha.append(ga);
    }

    py::object score;
    if (betas.empty()) {
        score = self.attr("smoothing_window")[py::int_(-1)];
        self.attr("cntNAN") = py::object(self.attr("cntNAN")) + py::int_(1);
    } else {
        py::object mean_beta = nanmean_of(betas);
        py::object mean_theta_alpha = nanmean_of(theta_alpha);
        py::object mean_beta_alpha = nanmean_of(beta_alpha);
        py::object mean_gamma_alpha = nanmean_of(gamma_alpha);

        gl::Float64View table(self.attr("beta_percentile_vals"));
        std::vector<double> values(table.size());
        table.copy_to(values.data());
        const std::optional<std::size_t> rank =
            focus::first_above(values, gl::as_number(mean_beta));
        score = rank ? np_int64(*rank) : py::object(py::int_(focus::top_percentile));

        const std::array<const char*, 3> acc_names{
            "energy_acc_theta_alpha", "energy_acc_beta_alpha", "energy_acc_gamma_alpha"};
        const std::array<const char*, 3> ref_names{
            "focus_ref_theta_alpha_10s", "focus_ref_beta_alpha_10s", "focus_ref_gamma_alpha_10s"};
        const std::array<py::object, 3> means{mean_theta_alpha, mean_beta_alpha,
                                              mean_gamma_alpha};
        py::object i_segment = self.attr("i_segment");
        const bool calibrating = py::int_(2) <= i_segment && i_segment <= py::int_(14);
        py::object percent = py::int_(100);
        if (calibrating) {
            self.attr("i_segment") = i_segment + py::int_(2);
            for (std::size_t k = 0; k < 3; ++k) self.attr(acc_names[k]).attr("append")(means[k]);
            for (std::size_t k = 0; k < 3; ++k)
                self.attr(ref_names[k]) = nanmean_of(self.attr(acc_names[k]));
            percent = py::int_(70);
        }
        py::object calculate = self.attr("calculate_score");
        py::object score1 = calculate(means[0], self.attr(ref_names[0]), percent);
        py::object score2 = calculate(means[1], self.attr(ref_names[1]), percent);
        py::object score3 = calculate(means[2], self.attr(ref_names[2]), percent);
        py::object score_update = (score1 + score2 + score3) / py::int_(3);
        if (calibrating)
            gl::print(py::str("score: ") + py::str(score) + py::str("; score_update: ") +
                      py::str(score_update));
        score = py::float_(0.5) * score + py::float_(0.5) * score_update;
    }

    score = shaped_by_model(score, model_runs ? prediction_smooth : py::object());
    self.attr("focus_scores").attr("append")(score);

    py::object easing = self.attr("focus_score_easing_filter");
    py::object processed_score;
    if (!gl::truth(self.attr("flgBegin"))) {
        self.attr("flgBegin") = py::bool_(true);
        easing.attr("initialize_filter_params")(score);
        processed_score = score;
    } else {
        py::list one;
        one.append(score);
        processed_score = easing.attr("filter_data")(one)[py::int_(0)];
    }
    self.attr("focus_scores_smoothed").attr("append")(processed_score);
    return processed_score / py::int_(100);
}

py::object get_eye_stage(const gl::Namespace& g, py::object self) {
    py::object rows = self.attr("power_alls");
    if (py::len(rows) < kSequence) return py::none();
    py::object np = g("np");
    py::object stacked = np.attr("array")(rows);
    py::object last = stacked[py::slice(-py::ssize_t(kSequence), std::nullopt, std::nullopt)];
    py::object sequence = last.attr("reshape")(1, kSequence, kBands);
    py::object output = self.attr("eye_model").attr("predict")(sequence, py::arg("verbose") = 0);
    py::object raw = self.attr("eye_raw_preds");
    raw.attr("append")(output);
    return np.attr("mean")(raw[py::slice(-3, std::nullopt, std::nullopt)]);
}

// ---- documentation -------------------------------------------------------------------------

const char* const kPowerCalculationDoc =
    "Focus_Calculator.power_calculation(datum, fs)\n"
    "\n"
    "        Computes ratios of the common EEG bands.\n"
    "        input:\n"
    "            datum - 1-dimentional array\n"
    "            fs - sampling rate in Hz\n"
    "        output:\n"
    "            ratios: an array of EEG bandpower ratios\n"
    "        ";

constexpr const char* kFocusCalculatorClassDoc =
    "The band-power focus score of a stream of two-second EEG windows, from 0 to 1.\n\n"
    "Built with no argument, it reads its trained resources: lstm_model_v0.h5 (family\n"
    "focus/focus v1.4), eye_model_v0.h5 (eye_stage), the cleaner's reference and\n"
    "beta_percentile_vals.npy (focus/release_0.4). get_focus(allchnl_data_2s) takes one\n"
    "window, six EEG channels by 250 samples at 125 Hz, and returns the score. The first\n"
    "seven clean windows calibrate the band-ratio references; for each of them it prints\n"
    "\"score: <n>; score_update: <value>\". One calculator serves one stream.";

}  // namespace

ZYVRA_MODULE(focus, m) {
    m.doc() =
        "The band-power focus score: Focus_Calculator scores each two-second EEG window from\n"
        "0 to 1. It needs its trained resources (families focus/focus v1.4, eye_stage and\n"
        "focus/release_0.4) and the key.";
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "copy", gl::import("copy"));
    gl::import("os.path");
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "pd", gl::import("pandas"));
    const char* const asr_module = "zyvratoolkit.utils.asr_reduced";
    for (const char* n : {"ASR", "asr_process", "asr_calibrate"})
        gl::bind(m, n, gl::import_name(asr_module, n));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    const char* const pick_module = "zyvratoolkit.utils.channel_pick";
    for (const char* n : {"is_signal_noisy", "is_ppg_segment_valid_hr"})
        gl::bind(m, n, gl::import_name(pick_module, n));
    const char* const features_module = "zyvratoolkit.utils.feature_calc";
    for (const char* n :
         {"compute_band_powers", "compute_band_power_ratios1", "get_hr_peak_indices", "rmssd"})
        gl::bind(m, n, gl::import_name(features_module, n));
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    const char* const store_module = "zyvratoolkit.utils.model_store";
    gl::bind(m, "EncryptedLoader",
             gl::import_name(store_module, "EncryptedLoader"));
    gl::bind(m, "plt", gl::import("matplotlib.pyplot"));
    py::module_ seaborn = gl::import("seaborn");
    gl::bind(m, "sns", seaborn);
    gl::bind(m, "simps", gl::import("scipy.integrate").attr("simpson"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    const char* const live_module = "zyvratoolkit.utils.LiveFilter";
    gl::bind(m, "LiveLFilter", gl::import_name(live_module, "LiveLFilter"));
    seaborn.attr("set_style")("darkgrid");
    gl::bind(m, "time", gl::import("time"));
    gl::bind(m, "loader", m.attr("EncryptedLoader")());

    const gl::Namespace g(m);
    py::object cls = gl::make_class(m, "Focus_Calculator", kFocusCalculatorClassDoc);
    gl::def_method(
        cls, "__init__", [g](py::object self) { init_calculator(g, self); },
        "Focus_Calculator.__init__(self) -> None");
    gl::def_method(
        cls, "sig", [g](py::object, py::object x) { return sig(g("np"), x); },
        "Focus_Calculator.sig(self, x)", py::arg("x"));
    gl::def_method(
        cls, "norm", [](py::object, py::object x, py::object max) { return norm(x, max); },
        "Focus_Calculator.norm(self, x, max)", py::arg("x"), py::arg("max"));
    gl::def_method(cls, "calculate_score", &calculate_score,
                   "Focus_Calculator.calculate_score(self, value, reference, percent)",
                   py::arg("value"), py::arg("reference"), py::arg("percent"));
    cls.attr("power_calculation") = py::staticmethod(
        py::cpp_function(&power_calculation, py::name("power_calculation"),
                         py::doc(kPowerCalculationDoc), py::arg("datum"), py::arg("fs")));
    gl::def_method(
        cls, "preprocess_data_online", &preprocess_data_online,
        "Focus_Calculator.preprocess_data_online(self, data, channels, fs, filters=None, "
        "asr=None, asr_window_len_s=2)",
        py::arg("data"), py::arg("channels"), py::arg("fs"), py::arg("filters") = py::none(),
        py::arg("asr") = py::none(), py::arg("asr_window_len_s") = 2);
    gl::def_method(
        cls, "preprocess_focus_data_online", &preprocess_focus_data_online,
        "Focus_Calculator.preprocess_focus_data_online(self, data, fs, focus_filters=None, "
        "asr=None, asr_window_len_s=2)",
        py::arg("data"), py::arg("fs"), py::arg("focus_filters") = py::none(),
        py::arg("asr") = py::none(), py::arg("asr_window_len_s") = 2);
    gl::def_method(
        cls, "is_focus_signal_noisy",
        [g](py::object, py::object processed_data, py::object fs, py::object channel_std_dev) {
            return is_focus_signal_noisy(g, processed_data, fs, channel_std_dev);
        },
        "Focus_Calculator.is_focus_signal_noisy(self, processed_data, fs, channel_std_dev=15)",
        py::arg("processed_data"), py::arg("fs"), py::arg("channel_std_dev") = 15);
    gl::def_method(
        cls, "get_eyeStage", [g](py::object self) { return get_eye_stage(g, self); },
        "Focus_Calculator.get_eyeStage(self)");
    gl::def_method(
        cls, "get_focus",
        [g](py::object self, py::object window) { return get_focus(g, self, window); },
        "Focus_Calculator.get_focus(self, allchnl_data_2s)", py::arg("allchnl_data_2s"));
}
