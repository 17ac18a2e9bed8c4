// zyvratoolkit.STATE.algorithms.focus_next: the model-based focus calculator and the TensorFlow
// Lite model handler it runs its three sequence models through. A window's EEG and IMU feature
// columns are buffered, the last five form the models' sequences, and the models' outputs are
// combined with the low-beta percentile and the band-ratio calibration into a 0-100 score
// that is eased and boosted (zyvra::focus). Everything an owner may replace (the feature
// calculator, the handlers, the easing filter, the lists, the module's logger) is read at
// each call, as Python code reads its attributes and globals.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/focus/model_score.hpp>

#include "array_resources.hpp"
#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "epoch_windows.hpp"
#include "errors.hpp"
#include "fastcall.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "plain_class.hpp"
#include "pyrules.hpp"
#include "tflite_interpreter.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zepochs = zyvra::epoch_windows;
namespace ztfl = zyvra::tflite_interpreter;
namespace zres = zyvra::array_resources;
namespace fo = zyvra::focus;

namespace {

constinit gl::Lazy np_array("numpy.array");
constinit gl::Lazy np_zeros("numpy.zeros");
constinit gl::Lazy np_float32("numpy.float32");
constinit gl::Lazy np_float64("numpy.float64");
// The class itself is needed, not just pybind11's value_error, because tflite_prepare_input builds
// the exception as an object and sets its __context__ before raising it.
constinit gl::Lazy value_error("builtins.ValueError");

// Names read or written on every window, made once.
constinit gl::Name kAppend("append");
constinit gl::Name kAstype("astype");
constinit gl::Name kAvgChannelFreqRatio1("avg_channel_freq_ratio_1");
constinit gl::Name kBufferFeatures("buffer_features");
constinit gl::Name kDict("__dict__");
constinit gl::Name kDistractedImuList("distracted_imu_list");
constinit gl::Name kEpochCount("epoch_count");
constinit gl::Name kFeatureCalc("feature_calc");
constinit gl::Name kFilterData("filter_data");
constinit gl::Name kFlgBegin("flgBegin");
constinit gl::Name kFocusEegFeaturesList("focus_eeg_features_list");
constinit gl::Name kFocusFeatureMaker("focus_feature_maker");
constinit gl::Name kFocusImuFeaturesList("focus_imu_features_list");
constinit gl::Name kFocusScoreEasingFilter("focus_score_easing_filter");
constinit gl::Name kFocusScoreHistory("_focus_score_history");
constinit gl::Name kGetFeatures("get_features");
constinit gl::Name kGetInputShape("get_input_shape");
constinit gl::Name kGetTensor("get_tensor");
constinit gl::Name kISegment("i_segment");
constinit gl::Name kImuFeatureCalc("imu_feature_calc");
constinit gl::Name kIndex("index");
constinit gl::Name kInitializeFilterParams("initialize_filter_params");
constinit gl::Name kInputDetails("input_details");
constinit gl::Name kInterpreter("interpreter");
constinit gl::Name kInvoke("invoke");
constinit gl::Name kMeanBetas("mean_betas");
constinit gl::Name kModelHandler1("model_handler_1");
constinit gl::Name kModelHandler2("model_handler_2");
constinit gl::Name kModelHandler3("model_handler_3");
constinit gl::Name kOutputDetails("output_details");
constinit gl::Name kPop("pop");
constinit gl::Name kPredict("predict");
constinit gl::Name kPredictionSmooth("prediction_smooth");
constinit gl::Name kPrepareInput("_prepare_input");
constinit gl::Name kPrevModelScore("prev_model_score");
constinit gl::Name kSession("session");
constinit gl::Name kSetTensor("set_tensor");
constinit gl::Name kShape("shape");
constinit gl::Name kSmoothingWindow("smoothing_window");
constinit gl::Name kTest("test");

constexpr const char* kLoggerName = "zyvratoolkit.STATE.algorithms.focus_next";
constexpr const char* kSubdirectory = "focus_scoring";
// The order matters: entry k is loaded into the handler named by kHandlerNames[k]. The first two
// models are fed the sequence without IMU columns and the third the joined EEG and IMU sequence,
// so swapping entries would feed a network the wrong width.
constexpr std::array<const char*, 3> kModels{
    "lstm_focus_2024_1209_imu0_ppg0_f18_c2.tflite",
    "lstm_focus_2024_1209_imu0_ppg0_f18_c2_1.tflite",
    "lstm_focus_2024_1209_imu1_ppg0_f24_c2.tflite",
};
constexpr std::array<const char*, 3> kHandlerNames{"model_handler_1", "model_handler_2",
                                                   "model_handler_3"};
// This one number serves as the rows per model sequence, the count of buffered windows needed
// before scoring starts, and the cap on the score history that is averaged. Changing it changes
// all three, and the networks' input shape must still fit.
constexpr std::size_t kSequenceRows = 5;

// The module's globals, read at call time.
struct Module {
    gl::Namespace g;
    // The function as bound at import. calculator_epochs passes it to cut_epochs next to the
    // global as it stands at the call, so both are at hand even after an owner rebinds the global.
    py::object view_as_windows_at_load;
    // TensorFlowLiteModelHandler's own _prepare_input, get_input_shape and predict, to tell
    // when a subclass or an owner has replaced one of them.
    py::object prepare_input, input_shape, predict;
    // Focus_Calculator_v2's own buffer_features, get_features and test, likewise.
    py::object buffer_features, get_features, test;
    // TensorFlowLiteModelHandler watched for replaced input steps, so that a prediction on
    // an instance of exactly that class reads its state in the instance's __dict__.
    gl::PlainClass* tflite_class = nullptr;

    py::object logger() const { return g("logger"); }
};

// The module's state for the methods bound as fast calls, which capture nothing.
const Module* module_state = nullptr;

// `level` is the name of the logger method to call, such as "info" or "error". The logger is
// looked up anew each time, so one rebound in the module takes effect with the next message.
void log(const Module& mod, const char* level, const py::object& text) {
    mod.logger().attr(level)(text);
}

py::str text(const char* prefix, py::handle value) {
    return py::str(std::string(prefix) + std::string(py::str(value)));
}

py::object float64(double v) { return np_float64(v); }

// A score as the scoring steps leave it: the integers a clamp or the warm-up put in, a
// float otherwise.
py::object score_object(const fo::Score& s) {
    // The distinction reaches Python: a value of 100 marked integral becomes the int 100, and one
    // not marked becomes the float 100.0. The cast drops any fraction, so only whole values may
    // carry the mark.
    if (s.integral) return py::int_(static_cast<long>(s.value));
    return py::float_(s.value);
}

// ---- ModelHandler ----------------------------------------------------------------------

[[noreturn]] void not_implemented(const char* method) {
    throw zyvra::NotImplementedError(std::string("Subclasses must implement ") + method + "()");
}

void handler_init(py::object self, py::object model_path) {
    // None is accepted, but otherwise the type has to be exactly str. The test compares type
    // identity, so an instance of a str subclass is refused as well.
    if (!model_path.is_none() && !py::type::handle_of(model_path).is(
                                      py::type::of(py::str()))) {
        throw py::type_error("argument \"model_path\" must be str, not " +
                             std::string(py::str(py::type::handle_of(model_path).attr(
                                 "__qualname__"))));
    }
    self.attr("model_path") = model_path;
    self.attr("model") = py::none();
}

// ---- TensorFlowLiteModelHandler ----------------------------------------------------------

void tflite_init(py::object self, py::object model_path) {
    handler_init(self, model_path);
    // None marks a handler that has not been loaded. tflite_predict turns a None interpreter into
    // "Model not loaded", and a None input_details makes get_input_shape return None.
    self.attr("interpreter") = py::none();
    self.attr("input_details") = py::none();
    self.attr("output_details") = py::none();
}

// Reports a Python failure as False and a logged error instead of raising, so the caller has to
// check the result. calculator_init does so and turns False into a runtime error. Errors that
// gl::is_exception does not accept are passed on.
bool tflite_load(const Module& mod, py::object self) {
    try {
        py::object model_path = self.attr("model_path");
        py::object interpreter = ztfl::make_tflite_interpreter(model_path);
        self.attr("interpreter") = interpreter;
        // TensorFlow Lite needs its tensors allocated before an input can be set or the model
        // invoked. Doing it here, once per load, lets predict go straight to setting the input.
        interpreter.attr("allocate_tensors")();
        self.attr("input_details") = interpreter.attr("get_input_details")();
        self.attr("output_details") = interpreter.attr("get_output_details")();
        log(mod, "info", text("Successfully loaded TFLite model from ", self.attr("model_path")));
        return true;
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        log(mod, "error", text("Failed to load TFLite model: ", e.value()));
        return false;
    }
}

// Only the first input is described, which suits models with a single input tensor. None means
// that no details have been read yet, and tflite_prepare_input answers that with a ValueError.
py::object tflite_input_shape(py::object self) {
    py::object details = self.attr("input_details");
    if (details.is_none()) return py::none();
    return details[py::int_(0)]["shape"];
}

// Brings features into the model's shape without changing their type; the cast to float32 is left
// to the caller. The reshape only regroups values, so 5 x 18 features fit a [1, 5, 18] input
// because both hold 90 values, while 5 x 17 features hold 85 and raise the mismatch error.
py::object tflite_prepare_input(const Module& mod, py::object self, py::object features) {
    py::object input_array;
    if (gl::is_ndarray(features)) {
        input_array = features;
    } else {
        // Anything that is not an array is taken as a mapping, and its values become a single row:
        // {"a": 1.0, "b": 2.0} gives [[1.0, 2.0]]. The keys are ignored, so the mapping's own
        // order decides which model input each value reaches.
        py::list outer;
        outer.append(py::list(features.attr("values")()));
        input_array = np_array(outer);
    }
    // Called through the instance so that a subclass's get_input_shape is respected. This is also
    // why own_input_steps has to check that method before the direct route may skip it.
    py::object input_shape = self.attr("get_input_shape")();
    if (input_shape.is_none()) throw py::value_error("Could not determine model input shape");
    try {
        return input_array.attr("reshape")(input_shape);
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        const std::string got = py::str(input_array.attr("shape"));
        const std::string expected = py::str(input_shape);
        log(mod, "error", text("Error reshaping input: ", e.value()));
        log(mod, "error",
            py::str("Input array shape: " + got + ", expected shape: " + expected));
        // The reshape error is the context of the mismatch, as a raise inside its handler
        // makes it, not its cause.
        py::object mismatch =
            value_error(py::str("Input shape mismatch: " + got + " vs " + expected));
        mismatch.attr("__context__") = e.value();
        py::set_error(value_error.get(), mismatch);
        throw py::error_already_set();
    }
}

// Whether `self` calls the handler's own method `name` (`ours`): neither its class nor the
// instance has replaced it.
bool own_method(py::handle self, const gl::Name& name, const py::object& ours) {
    // Identity is compared on the class first, which covers subclasses and patched classes, and
    // then the instance's __dict__ is searched for an override. An object without a dict counts as
    // replaced; that only sends the caller down the ordinary attribute call, so a false answer
    // costs time and not correctness.
    if (!py::object(py::type::handle_of(self).attr(name)).is(ours)) return false;
    py::object attributes = py::getattr(self, kDict, py::none());
    return py::isinstance<py::dict>(attributes) &&
           !py::reinterpret_borrow<py::dict>(attributes).contains(name.get());
}

// The first input's shape when it is a 1-D integer array of positive extents (as
// interpreters report it), else nothing.
std::optional<std::vector<py::ssize_t>> model_shape(py::handle shape) {
    const bool int32 = gl::is_array_of<std::int32_t>(shape);
    if (!int32 && !gl::is_array_of<std::int64_t>(shape)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(shape);
    // The extents are copied below as raw bytes, so an array stored in big-endian order would be
    // misread. It is left to the general route, where numpy interprets it.
    if (a.ndim() != 1 || a.dtype().byteorder() == '>') return std::nullopt;
    std::vector<py::ssize_t> dims;
    dims.reserve(static_cast<std::size_t>(a.shape(0)));
    const auto* base = static_cast<const char*>(a.data());
    for (py::ssize_t k = 0; k < a.shape(0); ++k) {
        // Stepping by the stride handles arrays that are slices of others, and copying with memcpy
        // avoids reading through a pointer that may not be aligned.
        const char* at = base + k * a.strides(0);
        std::int64_t extent;
        if (int32) {
            std::int32_t v;
            std::memcpy(&v, at, sizeof v);
            extent = v;
        } else {
            std::memcpy(&extent, at, sizeof extent);
        }
        // An extent such as -1 is a wildcard to numpy's reshape and has no fixed element count.
        // The direct route compares counts, so it has to give up here.
        if (extent <= 0) return std::nullopt;
        dims.push_back(static_cast<py::ssize_t>(extent));
    }
    return dims;
}

// Whether `self` runs the handler's own _prepare_input and get_input_shape: neither its class
// nor the instance has replaced them.
bool own_input_steps(const Module& mod, const gl::InstanceState& state, py::handle self) {
    // With direct state the class is already known to be the handler's own with its input steps in
    // place, so only the instance can hide them. Otherwise both class and instance are checked by
    // own_method.
    if (state.direct())
        return !state.owns(kPrepareInput.get()) && !state.owns(kGetInputShape.get());
    return own_method(self, kPrepareInput, mod.prepare_input) &&
           own_method(self, kGetInputShape, mod.input_shape);
}

// _prepare_input, astype and set_tensor of a prediction in one step, for a numeric array
// holding as many values as the model's input: the values reshaped in row-major order and
// converted to float32 are what numpy's reshape and astype give, and they go straight into
// the interpreter's input tensor. False, with nothing done, wherever a step could behave
// otherwise (a replaced method, a mapping, another number of values, a missing description).
bool set_input_directly(const Module& mod, const gl::InstanceState& state, py::handle self,
                        py::handle interpreter, py::handle features) {
    // All the checks come before the one call that touches the interpreter. Returning false
    // therefore leaves nothing half done, and tflite_predict can start again on the general route
    // with the same features.
    if (!gl::is_ndarray(features) || !gl::float32_readable(features)) return false;
    if (!own_input_steps(mod, state, self)) return false;
    py::object details = state.get(kInputDetails);
    if (!py::isinstance<py::list>(details) || py::len(details) == 0) return false;
    py::object first = py::reinterpret_borrow<py::list>(details)[0];
    if (!py::isinstance<py::dict>(first)) return false;
    auto description = py::reinterpret_borrow<py::dict>(first);
    if (!description.contains(kShape.get()) || !description.contains(kIndex.get())) return false;
    auto shape = model_shape(description[kShape.get()]);
    if (!shape) return false;
    py::ssize_t count = 1;
    for (py::ssize_t d : *shape) count *= d;
    // Equal counts are what make a plain copy match a reshape. For a shape of [1, 5, 18] the count
    // is 90, so 5 x 18 features pass; with any other count the general route runs and raises the
    // detailed shape error.
    if (py::reinterpret_borrow<py::array>(features).size() != count) return false;
    ztfl::set_float32_input(interpreter, description[kIndex.get()], features, *shape);
    return true;
}

// Runs set input, invoke and read output, in that order, on one of two routes. The direct route is
// taken when set_input_directly could fill the tensor; the other goes through the instance's
// attributes step by step, so that replaced methods and details are used.
py::object tflite_predict(const Module& mod, py::object self, py::object features) {
    const gl::InstanceState state(self, mod.tflite_class);
    py::object interpreter = state.get(kInterpreter);
    // Checked outside the try block, so using an unloaded handler raises without being logged as a
    // prediction error.
    if (interpreter.is_none()) throw py::value_error("Model not loaded");
    try {
        if (set_input_directly(mod, state, self, interpreter, features)) {
            ztfl::invoke(interpreter);
            py::object out = py::object(state.get(kOutputDetails))[py::int_(0)][kIndex.get()];
            return ztfl::get_tensor(interpreter, out);
        }
        py::object input_data = self.attr(kPrepareInput)(features);
        py::object index = py::object(self.attr(kInputDetails))[py::int_(0)]["index"];
        // TensorFlow Lite's set_tensor does not convert element types, and the feature sequences
        // are usually float64, so they are cast to float32 first.
        interpreter.attr(kSetTensor)(index, input_data.attr(kAstype)(np_float32.get()));
        interpreter.attr(kInvoke)();
        py::object out = py::object(self.attr(kOutputDetails))[py::int_(0)]["index"];
        return interpreter.attr(kGetTensor)(out);
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        // Unlike tflite_load, which turns a failure into False, a failed prediction is logged and
        // then raised again, so no score is produced from a missing output.
        log(mod, "error", text("Error during TFLite prediction: ", e.value()));
        throw;
    }
}

constexpr const char* kPredictDoc =
    "TensorFlowLiteModelHandler.predict(self, features) -> Any\n\n"
    "Run prediction with TensorFlow Lite model.";
constexpr gl::FastMethod kPredictMethod{"predict", {"features"}, 1, kPredictDoc};

// predict runs once per window for each of the three models, and pybind11's general
// dispatcher would cost about as much as the rest of the handler's own work.
py::object predict_method(py::handle self, const gl::FastArgs& args) {
    return tflite_predict(*module_state, py::reinterpret_borrow<py::object>(self),
                          py::reinterpret_borrow<py::object>(py::handle(args[0])));
}

// ---- Focus_Calculator_v2 -------------------------------------------------------------------

py::list list_of(std::initializer_list<py::object> items) {
    py::list l;
    for (const auto& i : items) l.append(i);
    return l;
}

// Sets the state of one stream. Features, calibration, easing filter and score history all carry
// over from window to window, so feeding a second stream into the same object would mix the two.
// The references that calculator_test compares with are not created here; its first calibration
// call makes them.
void calculator_init(const Module& mod, py::object self) {
    self.attr("prediction_smooth") = py::int_(0);
    // This -1 is what smooth_prediction receives as the previous value on the first scored window.
    // From then on the field holds the smoothed prediction of the window before.
    self.attr("prev_model_score") = py::int_(-1);
    self.attr("_focus_score_history") = py::list();
    self.attr("epoch_count") = py::int_(0);
    self.attr("_eeg_feature_buffer") = py::list();
    self.attr("_imu_feature_buffer") = py::list();
    self.attr("_feature_buffer") = py::list();
    self.attr("_feature_buffer_no_imu") = py::list();
    self.attr("energy_acc_theta_alpha") = py::list();
    self.attr("energy_acc_beta_alpha") = py::list();
    self.attr("energy_acc_gamma_alpha") = py::list();
    self.attr("_last_eeg_timestamp") = py::int_(0);
    self.attr("_last_imu_timestamp") = py::int_(0);
    self.attr("focus_eeg_features_list") = py::list();
    self.attr("focus_imu_features_list") = py::list();
    self.attr("focus_ppg_features_list") = py::list();
    self.attr("mean_betas") = py::list();
    // Starts with one entry, so reading the last flag works even if a replaced buffer_features
    // never appends one. It also means that this list is one longer than the feature lists, so
    // their indices do not line up.
    self.attr("distracted_imu_list") = list_of({py::bool_(false)});
    self.attr("LF_power") = py::list();
    self.attr("RF_power") = py::list();
    self.attr("session") = py::int_(0);
    py::list window;
    for (int k = 0; k < 5; ++k) window.append(py::int_(40));
    self.attr("smoothing_window") = window;
    // The calibration counter. calculator_test raises it by 2 per call while it lies from 2 to 14,
    // so the calibration covers seven calls: 2, 4, 6, 8, 10, 12 and 14.
    self.attr("i_segment") = py::int_(2);
    // The sampling rate of 0.5 corresponds to one score per two-second window. It has to change
    // together with the window spacing, or the easing would act over a different span of time.
    self.attr("focus_score_easing_filter") = mod.g("WindowButterLowpassFilter")(
        py::arg("order") = 1, py::arg("cut") = 0.01, py::arg("fs") = 0.5);
    // False until the first scored window has given the easing filter its starting value. Only
    // after that may filter_data be called.
    self.attr("flgBegin") = py::bool_(false);
    self.attr("focus_feature_maker") = mod.g("FocusFeatureCalc")();

    for (std::size_t k = 0; k < kModels.size(); ++k) {
        // The decrypted copy goes as soon as the handler has built its interpreter from it
        // (also when that fails); the handler keeps naming the path.
        bool loaded = false;
        const char* attr = kHandlerNames[k];
        zres::read_resource(mod.g("enc_loader"), kModels[k], kSubdirectory,
                            [&](py::handle path) -> py::object {
                                py::object handler = mod.g("TensorFlowLiteModelHandler")(path);
                                // The handler class is looked up in the module at this moment, so
                                // a replacement bound by an owner is the one built. The handler is
                                // loaded within this callback because the path's file is there
                                // only while the callback runs.
                                self.attr(attr) = handler;
                                loaded = gl::truth(handler.attr("load")());
                                return py::none();
                            });
        // A model that does not load would otherwise fail only at the fifth window.
        if (!loaded)
            throw std::runtime_error(std::string("focus model \"") + kModels[k] +
                                     "\" could not be loaded");
    }
}

// A logistic curve with slope factor 4, 1 / (1 + exp(-4x)): x = 0 gives 0.5 and x = 0.5 gives
// about 0.881. An exact float takes the short C++ route and comes back as a numpy float64, with
// any warnings heard on the way issued once the value is known.
py::object calculator_sig(py::object, py::object x) {
    if (auto d = gl::exact_double(x)) {
        gl::HeardWarnings heard;
        const double r = fo::logistic(*d, heard.sink());
        heard.issue();
        return float64(r);
    }
    // Arrays and other numbers: element by element with numpy.
    py::object e = gl::lazy("numpy.exp")(py::int_(-4) * x);
    return py::int_(1) / (py::int_(1) + e);
}

py::object calculator_calculate_score(py::object self, py::object value, py::object reference,
                                      py::object percent) {
    auto v = gl::exact_double(value), r = gl::exact_double(reference),
         p = gl::exact_double(percent);
    if (v && r && p) {
        gl::HeardWarnings heard;
        const double s = fo::ratio_score(*v, *r, *p, heard.sink());
        heard.issue();
        return float64(s);
    }
    // The score rests on the relative change from the reference. A value of 1.5 against a
    // reference of 1.0 is a change of 0.5, which sig maps to about 0.881, and a percent of 70
    // gives about 61.7. Equal value and reference give half of percent.
    py::object change = (value - reference) / reference;
    return self.attr("sig")(change) * percent;
}

// These names, those in kReferences and the `ratios` array in calculator_test are matched by
// index: theta, beta and gamma, each over alpha. Reordering one of them without the others would
// compare a ratio with the wrong reference.
constinit std::array<gl::Name, 3> kAccumulators{gl::Name("energy_acc_theta_alpha"),
                                                 gl::Name("energy_acc_beta_alpha"),
                                                 gl::Name("energy_acc_gamma_alpha")};
constinit std::array<gl::Name, 3> kReferences{gl::Name("focus_ref_theta_alpha_10s"),
                                              gl::Name("focus_ref_beta_alpha_10s"),
                                              gl::Name("focus_ref_gamma_alpha_10s")};

// Calibrates and scores in one call. During the first seven calls the window's ratios are added to
// the accumulators and the references are computed again; afterwards the references stay fixed.
// Every call then hands the score, the ratios and the references to calibrated_score.
py::object calculator_test(py::object self, py::object score, py::object mean_theta_alpha,
                           py::object mean_beta_alpha, py::object mean_gamma_alpha) {
    const std::array<py::object, 3> ratios{mean_theta_alpha, mean_beta_alpha,
                                           mean_gamma_alpha};
    gl::HeardWarnings heard;
    const zyvra::WarningSink sink = heard.sink();
    py::object i_segment = self.attr(kISegment);
    const double segment = gl::as_number(i_segment);
    double percent = 100.0;
    // While calibrating, percent is 70; once the counter has reached 16 it is 100 and the
    // accumulators no longer grow. A counter moved past 14 before the first call would skip the
    // creation of the references, and reading them below would raise an AttributeError.
    if (segment >= 2 && segment <= 14) {
        percent = 70.0;
        self.attr(kISegment) = i_segment + py::int_(2);
        // The ratios are appended before the references are computed, so a reference already
        // includes the window being scored and exists from the first call on.
        for (std::size_t k = 0; k < 3; ++k) self.attr(kAccumulators[k]).attr(kAppend)(ratios[k]);
        std::vector<double> values;
        for (std::size_t k = 0; k < 3; ++k) {
            values.clear();
            // The list is read back from the attribute instead of being kept as a running sum, so
            // a list that an owner has swapped or edited determines the new reference.
            for (py::handle v : py::object(self.attr(kAccumulators[k])))
                values.push_back(gl::as_number(v));
            self.attr(kReferences[k]) = float64(fo::reference_mean(values, sink));
        }
    }
    std::array<double, 3> r{}, refs{};
    for (std::size_t k = 0; k < 3; ++k) {
        refs[k] = gl::as_number(self.attr(kReferences[k]));
        r[k] = gl::as_number(ratios[k]);
    }
    const double result = fo::calibrated_score(gl::as_number(score), r, refs, percent, sink);
    // Warnings from the reference means and from the score are collected in one place and issued
    // here, after the counter, accumulators and references have been stored.
    heard.issue();
    return float64(result);
}

py::object calculator_epochs(const Module& mod, py::object, py::object data, py::object num_epoch) {
    try {
        return zepochs::cut_epochs(data, num_epoch, mod.g("view_as_windows"),
                                   mod.view_as_windows_at_load);
    } catch (py::error_already_set& e) {
        // An ordinary Python error while cutting is logged with its traceback and then answered
        // with zeros, so the caller still gets an array. Other errors pass through.
        if (!gl::is_exception(e)) throw;
        py::dict kwargs;
        // The error as a handler's sys.exc_info() would give it (an error raised by C++
        // code has no traceback of its own).
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        kwargs["exc_info"] = py::make_tuple(e.type(), e.value(), trace);
        mod.logger().attr("error")(text("Error creating epochs: ", e.value()), **kwargs);
    }
    py::object shape = data.attr("shape");
    log(mod, "info", text("Creating fallback epoch data with shape ", shape));
    // The placeholder is a single epoch of zeros whose last axis is the data's first dimension:
    // data of shape (6, 250) with num_epoch 5 gives (1, 5, 6).
    return np_zeros(py::make_tuple(1, num_epoch, shape[py::int_(0)]));
}

// Adds one window to the buffers. Both feature calculations finish before the first append, so an
// error in either leaves the lists in step with each other. The band ratios are overwritten, not
// listed, because only the current window's ratios are used in scoring.
void calculator_buffer_features(py::object self, py::object data_2s_eeg, py::object data_2s_imu) {
    auto [features, ratios, low_beta] =
        gl::unpack<3>(self.attr(kFocusFeatureMaker).attr(kFeatureCalc)(data_2s_eeg));
    auto [imu_features, moving] =
        gl::unpack<2>(self.attr(kFocusFeatureMaker).attr(kImuFeatureCalc)(data_2s_imu));
    self.attr(kDistractedImuList).attr(kAppend)(moving);
    self.attr(kFocusEegFeaturesList).attr(kAppend)(features);
    self.attr(kFocusImuFeaturesList).attr(kAppend)(imu_features);
    self.attr(kMeanBetas).attr(kAppend)(low_beta);
    self.attr(kAvgChannelFreqRatio1) = ratios;
}

// The last five columns of each list as rows (5 x (ne + ni) and 5 x ne) when they are all
// float64 columns of one length per list: what stacking and squeezing them gives, made in one
// pass. Otherwise nothing.
std::optional<std::pair<py::array, py::array>> stacked_columns(py::handle eeg, py::handle imu) {
    if (!py::isinstance<py::list>(eeg) || !py::isinstance<py::list>(imu)) return std::nullopt;
    auto e = py::reinterpret_borrow<py::list>(eeg), i = py::reinterpret_borrow<py::list>(imu);
    if (e.size() < kSequenceRows || i.size() < kSequenceRows) return std::nullopt;
    std::vector<gl::Float64View> ev, iv;
    std::size_t ne = 0, ni = 0;
    // Accepts only an n x 1 float64 column with at least one row. The first column taken sets n
    // for its list and later ones must match it, since the rows are written into one rectangular
    // block. EEG and IMU columns may have different lengths from each other.
    auto take = [](py::handle col, std::vector<gl::Float64View>& views, std::size_t& n) {
        if (!gl::is_array_of<double>(col)) return false;
        gl::Float64View v(col);
        if (v.ndim() != 2 || v.shape(1) != 1 || v.shape(0) == 0) return false;
        if (views.empty()) n = v.shape(0);
        if (v.shape(0) != n) return false;
        views.push_back(std::move(v));
        return true;
    };
    for (std::size_t r = 0; r < kSequenceRows; ++r) {
        // Picks the newest five, oldest first: with 7 windows buffered, r runs from 0 to 4 and
        // selects indices 2 to 6. The order matters because the rows are time steps to the
        // sequence models.
        if (!take(e[e.size() - kSequenceRows + r], ev, ne)) return std::nullopt;
        if (!take(i[i.size() - kSequenceRows + r], iv, ni)) return std::nullopt;
    }
    const py::ssize_t rows = kSequenceRows;
    py::array both = gl::new_array<double>({rows, static_cast<py::ssize_t>(ne + ni)});
    py::array eeg_only = gl::new_array<double>({rows, static_cast<py::ssize_t>(ne)});
    double* b = gl::data_of<double>(both);
    double* o = gl::data_of<double>(eeg_only);
    for (std::size_t r = 0; r < kSequenceRows; ++r) {
        for (std::size_t k = 0; k < ne; ++k) {
            // The stride is applied because a column may be a slice of a wider array, whose values
            // do not lie next to each other.
            const double v = ev[r].data()[static_cast<std::ptrdiff_t>(k) * ev[r].stride(0)];
            // Each row holds the EEG values followed by the IMU values. With 18 EEG and 6 IMU
            // features a row is 24 wide, so row 2 starts at 48 and its IMU part at 66, while the
            // same row without IMU starts at 36.
            b[r * (ne + ni) + k] = v;
            o[r * ne + k] = v;
        }
        for (std::size_t k = 0; k < ni; ++k)
            b[r * (ne + ni) + ne + k] =
                iv[r].data()[static_cast<std::ptrdiff_t>(k) * iv[r].stride(0)];
    }
    return std::make_pair(both, eeg_only);
}

// Builds the two model inputs from the newest five windows, with and without IMU columns, and adds
// the low-beta value of the latest window. stacked_columns does it in one pass for ordinary
// columns; the numpy steps cover other kinds of entries and lists.
py::object calculator_get_features(py::object self) {
    py::object eeg = self.attr(kFocusEegFeaturesList);
    py::object imu = self.attr(kFocusImuFeaturesList);
    py::object sequence, sequence_no_imu;
    if (auto fast = stacked_columns(eeg, imu)) {
        sequence = fast->first;
        sequence_no_imu = fast->second;
    } else {
        py::slice last_five(-static_cast<py::ssize_t>(kSequenceRows), std::nullopt, std::nullopt);
        py::object e5 = eeg[last_five], i5 = imu[last_five];
        py::list joined;
        py::handle concatenate = gl::lazy("numpy.concatenate");
        for (py::handle pair : gl::lazy("builtins.zip")(e5, i5)) {
            auto [ec, ic] = gl::unpack<2>(pair);
            // Joining along axis 0 puts the IMU column under the EEG column, so 18 x 1 and 6 x 1
            // become 24 x 1. Five of these stack to 5 x 24 x 1, and the squeeze below removes the
            // last axis.
            joined.append(concatenate(py::make_tuple(ec, ic), py::arg("axis") = 0));
        }
        sequence = np_array(joined);
        sequence_no_imu = np_array(e5);
        py::tuple shape = sequence.attr(kShape);
        // Squeezing an axis that is not of length 1 raises in numpy, so entries that are already
        // flat are left as they are. The joined sequence decides for both arrays.
        if (shape.size() > 0 && py::int_(shape[shape.size() - 1]).equal(py::int_(1))) {
            py::handle squeeze = gl::lazy("numpy.squeeze");
            sequence = squeeze(sequence, py::arg("axis") = -1);
            sequence_no_imu = squeeze(sequence_no_imu, py::arg("axis") = -1);
        }
    }
    py::object mean_beta = self.attr(kMeanBetas)[py::int_(-1)];
    return py::make_tuple(sequence, sequence_no_imu, mean_beta);
}

// The entry [0][1] of a model's output as a float (read where it lies in the interpreter's
// usual float32 output).
double probability(py::object output) {
    if (gl::is_array_of<float>(output)) {
        py::array a = py::reinterpret_borrow<py::array>(output);
        // Both extents are checked because entry [0][1] is read straight from memory. Other
        // outputs, including ones too small, go through Python indexing, which raises the usual
        // error for a missing entry.
        if (a.ndim() == 2 && a.shape(0) >= 1 && a.shape(1) >= 2 && a.dtype().byteorder() != '>')
            return *static_cast<const float*>(a.data(0, 1));
    }
    return gl::as_number(output[py::int_(0)][py::int_(1)]);
}

// handler.predict(x), calling the handler's own predict directly unless it was replaced.
py::object predict_with(const Module& mod, py::handle handler, py::handle x) {
    auto h = py::reinterpret_borrow<py::object>(handler);
    auto features = py::reinterpret_borrow<py::object>(x);
    if (own_method(h, kPredict, mod.predict)) return tflite_predict(mod, h, features);
    // Any object with a suitable predict can stand in as a handler: its class attribute differs
    // from the recorded one, so its own method is called.
    return h.attr(kPredict)(features);
}

// BETA_PERCENTILE_VALUES as the module binds it now.
int base_score(const Module& mod, double mean_beta) {
    py::object table = mod.g("BETA_PERCENTILE_VALUES");
    std::array<double, 128> small{};
    // A count of zero means that the table was not read into the 128-entry stack buffer, in which
    // case it is converted to a float64 array instead. Both branches rank mean_beta against the
    // table bound at this moment.
    const std::size_t n = gl::read_number_list(table, small);
    if (n) return fo::percentile_rank(std::span<const double>(small.data(), n), mean_beta);
    gl::Float64Array values = gl::as_float64(table);
    return fo::percentile_rank(std::span<const double>(values.data(), values.size()), mean_beta);
}

// Takes one window through the whole chain: buffer the features, run the three models on the last
// five windows, calibrate the percentile score, blend it with the smoothed model output, ease,
// boost, and average with recent scores. State is updated along the way, so windows have to arrive
// in order and once each.
py::object calculator_calculate_focus_score(const Module& mod, py::object self,
                                            py::object data_2s_eeg, py::object data_2s_imu) {
    self.attr(kPredictionSmooth) = py::int_(0);
    // Counts every window, including the four that return 40, so it stands at 5 on the first
    // scored window of a new calculator. blend_with_model receives this count.
    self.attr(kEpochCount) = py::object(self.attr(kEpochCount)) + py::int_(1);
    // Here and for get_features, predict and test below, the C++ function is called directly
    // unless the class or instance has replaced the method. The attribute call in the other branch
    // is what keeps an override working.
    if (own_method(self, kBufferFeatures, mod.buffer_features))
        calculator_buffer_features(self, data_2s_eeg, data_2s_imu);
    else
        self.attr(kBufferFeatures)(data_2s_eeg, data_2s_imu);
    // The first four windows stop here with the plain int 40. The models, the calibration counter,
    // the easing filter and the score history are all untouched by them, so warm-up values do not
    // pull later scores.
    if (py::len(self.attr(kFocusEegFeaturesList)) < kSequenceRows) return py::int_(40);

    auto [sequence, sequence_no_imu, mean_beta] =
        gl::unpack<3>(own_method(self, kGetFeatures, mod.get_features)
                          ? calculator_get_features(self)
                          : py::object(self.attr(kGetFeatures)()));
    // Taken before this window's score is appended, so it runs 1, 2, 3, 4, 5 over the first scored
    // windows and then stays at 6, because the history is cut back to five entries.
    self.attr(kSession) = py::int_(py::len(self.attr(kFocusScoreHistory)) + 1);
    const double r1 = probability(predict_with(mod, self.attr(kModelHandler1), sequence_no_imu));
    const double r2 = probability(predict_with(mod, self.attr(kModelHandler2), sequence_no_imu));
    const double r3 = probability(predict_with(mod, self.attr(kModelHandler3), sequence));

    // Only the third model, the one that sees movement data, is smoothed and blended into the
    // score. The first two outputs are used later, in the boost.
    const double p = fo::smooth_prediction(r3, gl::as_number(self.attr(kPrevModelScore)));
    self.attr(kPredictionSmooth) = py::float_(p);
    // The smoothed value is stored, not the raw r3, so each prediction is smoothed against a value
    // that already carries earlier ones.
    self.attr(kPrevModelScore) = py::float_(p);

    const int b = base_score(mod, gl::as_number(mean_beta));
    py::object ratios = self.attr(kAvgChannelFreqRatio1);
    // The feature maker's ratios have to come in the order theta, beta, gamma over alpha, as they
    // are read by position here and passed on under those names.
    py::object theta = ratios[py::int_(0)], beta = ratios[py::int_(1)],
               gamma = ratios[py::int_(2)];
    py::object s = own_method(self, kTest, mod.test)
                       ? calculator_test(self, py::int_(b), theta, beta, gamma)
                       : py::object(self.attr(kTest)(py::arg("score") = b,
                                                     py::arg("mean_theta_alpha") = theta,
                                                     py::arg("mean_beta_alpha") = beta,
                                                     py::arg("mean_gamma_alpha") = gamma));
    py::object window = self.attr(kSmoothingWindow);
    if (gl::truth(window)) window[py::int_(-1)] = s;

    // The last flag belongs to the current window, since buffer_features has just appended it.
    const bool moving = gl::truth(self.attr(kDistractedImuList)[py::int_(-1)]);
    const fo::Score blended =
        fo::blend_with_model(gl::as_number(s), p, moving, gl::as_number(self.attr(kEpochCount)));
    py::object easing = self.attr(kFocusScoreEasingFilter);
    fo::Score eased = blended;
    // The first scored window only initialises the filter with its blended score and passes
    // through unchanged. Each later one is filtered as a list of one value, and the single result
    // is read back as a float.
    if (gl::truth(self.attr(kFlgBegin))) {
        py::list one;
        one.append(score_object(blended));
        eased = {gl::as_number(easing.attr(kFilterData)(one)[py::int_(0)]), false};
    } else {
        easing.attr(kInitializeFilterParams)(score_object(blended));
        self.attr(kFlgBegin) = py::bool_(true);
    }
    // The boost works on the eased score but takes the three raw model outputs, r3 included, not
    // the smoothed p.
    const fo::Score f = fo::boost(eased, r1, r2, r3);

    py::object history = self.attr(kFocusScoreHistory);
    history.attr(kAppend)(score_object(f));
    // Drops the oldest score once a sixth has been added. With one score added per call, the list
    // never holds more than five when the mean is taken.
    if (py::len(history) > kSequenceRows) history.attr(kPop)(0);
    std::vector<double> kept;
    for (py::handle v : history) kept.push_back(gl::as_number(v));
    // The result is the mean of the kept boosted scores, not the latest one alone. The first
    // scored window returns its own score; if 50 is followed by 60, the second call returns 55.
    return float64(zyvra::dsp::mean(kept));
}

constexpr const char* kFocusCalculatorv2ClassDoc =
    "The model-based focus score of a stream of two-second windows, from 0 to 100.\n\n"
    "Built with no argument, it reads its three TensorFlow Lite sequence networks (family\n"
    "focus_scoring) and the cleaner's reference (auto_sleep_scoring).\n"
    "calculate_focus_score(data_2s_eeg, data_2s_imu) takes six EEG channels by 250 samples at\n"
    "125 Hz and three IMU axes of 100 samples at 50 Hz; it returns 40 for the first four\n"
    "windows, then the eased score. One calculator serves one stream.";

}  // namespace

ZYVRA_MODULE(focus_next, m) {
    m.doc() =
        "The model-based focus score: Focus_Calculator_v2 scores two-second EEG and IMU\n"
        "windows from 0 to 100 with three TensorFlow Lite sequence networks (family\n"
        "focus_scoring); TensorFlowLiteModelHandler loads and runs one network.";
    // The names bound from here on are the module's Python globals. The methods look several of
    // them up by name at each call, so those names are part of the code's contract and renaming
    // one breaks the lookup.
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "logging", gl::import("logging"));
    gl::bind(m, "Any", gl::import("typing").attr("Any"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    gl::bind(m, "view_as_windows", gl::import("skimage.util").attr("view_as_windows"));
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "WindowButterLowpassFilter",
             gl::import("zyvratoolkit.utils.SlidingFilters").attr("WindowButterLowpassFilter"));
    gl::bind(m, "FocusFeatureCalc",
             gl::import("zyvratoolkit.utils.feature_calc_focus").attr("FocusFeatureCalc"));
    // BETA_PERCENTILE_VALUES, which base_score looks up, is not bound by name in this function, so
    // it has to arrive through this import.
    gl::star_import(m, "zyvratoolkit.utils.params");
    // One loader is made at import and used by every calculator for its three model files.
    // calculator_init reads it from the module, so a rebound loader applies to calculators built
    // afterwards.
    gl::bind(m, "enc_loader", m.attr("EncryptedLoader")());
    gl::bind(m, "logger", m.attr("logging").attr("getLogger")(kLoggerName));

    // Never released: the methods capture it, and predict, a fast call that captures nothing,
    // reads it through module_state, which a later initialisation points at its own.
    auto mod = std::shared_ptr<Module>(
        new Module{gl::Namespace(m), m.attr("view_as_windows"), {}, {}, {}, {}, {}, {}},
        [](Module*) {});
    module_state = mod.get();

    py::object base = gl::make_class(m, "ModelHandler",
                                     "Base class for handling different types of ML models.");
    gl::def_method(base, "__init__", &handler_init, R"(ModelHandler.__init__(self, model_path: str)

Initialize the model handler.

Args:
    model_path: Path to the model file)",
                   py::arg("model_path"));
    // The base class's load, predict and get_input_shape only raise NotImplementedError, so a
    // usable handler has to override all three.
    gl::def_method(
        base, "load", [](py::object) -> py::object { not_implemented("load"); },
        R"(ModelHandler.load(self) -> bool

Load the model from the model path.

Returns:
    True if the model was loaded, False otherwise)");
    gl::def_method(
        base, "predict",
        [](py::object, py::object) -> py::object { not_implemented("predict"); },
        R"(ModelHandler.predict(self, features) -> Any

Run prediction on the given features.

Args:
    features: Input features for the model

Returns:
    The model's prediction)",
        py::arg("features"));
    gl::def_method(
        base, "get_input_shape",
        [](py::object) -> py::object { not_implemented("get_input_shape"); },
        R"(ModelHandler.get_input_shape(self) -> Any

Get the expected input shape for the model.

Returns:
    The model's input shape)");

    py::object tflite = gl::make_class(m, "TensorFlowLiteModelHandler",
                                       "Handler for TensorFlow Lite models.",
                                       py::make_tuple(base));
    gl::def_method(tflite, "__init__", &tflite_init,
                   R"(TensorFlowLiteModelHandler.__init__(self, model_path: str)

Initialize the TensorFlow Lite model handler.

Args:
    model_path: Path to the .tflite model file)",
                   py::arg("model_path"));
    gl::def_method(
        tflite, "load", [mod](py::object self) { return tflite_load(*mod, self); },
        "TensorFlowLiteModelHandler.load(self) -> bool\n\nLoad a TensorFlow Lite model.");
    // Bound as a fast call that cannot capture `mod`, so it depends on module_state having been
    // set above.
    gl::def_fast_method<kPredictMethod, predict_method>(tflite);
    gl::def_method(
        tflite, "_prepare_input",
        [mod](py::object self, py::object features) {
            return tflite_prepare_input(*mod, self, features);
        },
        R"(TensorFlowLiteModelHandler._prepare_input(self, features) -> np.ndarray

Prepare the input for the model.

Args:
    features: Features dictionary or array

Returns:
    Numpy array in the shape of the model's input)",
        py::arg("features"));
    gl::def_method(tflite, "get_input_shape", &tflite_input_shape,
                   "TensorFlowLiteModelHandler.get_input_shape(self) -> Any\n\n"
                   "Get the expected input shape for the TFLite model.");
    // Recorded after the methods have been defined on the class, because own_method compares by
    // identity with exactly these objects. Defining one of them again further down would make the
    // built-in method look replaced and turn off the direct routes.
    mod->prepare_input = tflite.attr("_prepare_input");
    mod->input_shape = tflite.attr("get_input_shape");
    mod->predict = tflite.attr("predict");
    // The first list holds the methods that own_input_steps relies on, the second the attributes
    // that tflite_predict reads through InstanceState. The lists have to follow any change in what
    // those two functions use.
    mod->tflite_class = new gl::PlainClass(tflite, {"_prepare_input", "get_input_shape"},
                                           {"interpreter", "input_details", "output_details"});

    py::object calc = gl::make_class(m, "Focus_Calculator_v2", kFocusCalculatorv2ClassDoc);
    gl::def_method(
        calc, "__init__", [mod](py::object self) { calculator_init(*mod, self); },
        "Focus_Calculator_v2.__init__(self)");
    gl::def_method(calc, "sig", &calculator_sig, "Focus_Calculator_v2.sig(self, x)",
                   py::arg("x"));
    gl::def_method(calc, "calculate_score", &calculator_calculate_score,
                   "Focus_Calculator_v2.calculate_score(self, value, reference, percent)",
                   py::arg("value"), py::arg("reference"), py::arg("percent"));
    gl::def_method(calc, "test", &calculator_test,
                   "Focus_Calculator_v2.test(self, score, mean_theta_alpha, mean_beta_alpha, "
                   "mean_gamma_alpha)",
                   py::arg("score"), py::arg("mean_theta_alpha"), py::arg("mean_beta_alpha"),
                   py::arg("mean_gamma_alpha"));
    const std::string epochs_doc =
        std::string("Focus_Calculator_v2.epochs(self, data, num_epoch=5)\n\n") +
        zepochs::kEpochsDoc;
    gl::def_method(
        calc, "epochs",
        [mod](py::object self, py::object data, py::object num_epoch) {
            return calculator_epochs(*mod, self, data, num_epoch);
        },
        epochs_doc.c_str(), py::arg("data"), py::arg("num_epoch") = 5);
    gl::def_method(calc, "buffer_features", &calculator_buffer_features,
                   "Focus_Calculator_v2.buffer_features(self, data_2s_eeg, data_2s_imu)",
                   py::arg("data_2s_eeg"), py::arg("data_2s_imu"));
    gl::def_method(calc, "get_features", &calculator_get_features,
                   "Focus_Calculator_v2.get_features(self)");
    // As with the handler, these references are taken once the methods exist on the class.
    // calculator_calculate_focus_score compares with them on each window to choose between the
    // direct call and the attribute call.
    mod->buffer_features = calc.attr("buffer_features");
    mod->get_features = calc.attr("get_features");
    mod->test = calc.attr("test");
    gl::def_method(
        calc, "calculate_focus_score",
        [mod](py::object self, py::object eeg, py::object imu) {
            return calculator_calculate_focus_score(*mod, self, eeg, imu);
        },
        "Focus_Calculator_v2.calculate_focus_score(self, data_2s_eeg, data_2s_imu)",
        py::arg("data_2s_eeg"), py::arg("data_2s_imu"));
}
