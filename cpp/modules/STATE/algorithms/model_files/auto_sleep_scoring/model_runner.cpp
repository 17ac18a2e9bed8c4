// zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.model_runner: the wrappers of
// the TensorFlow Lite body-signal and signal-quality models that the sleep onset analysis and
// the staging's quality check run. Each wrapper decrypts its model once, keeps one interpreter
// and feeds it named inputs taken by position from the caller's list: every item becomes a
// float32 array of its input's shape in one pass (limited to [0, 1e9] for the body-signal
// models, as their training data was), then the inputs are set, the model runs once and its
// first output comes back with the batch axis.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "array_resources.hpp"
#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "tflite_interpreter.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace ztfl = zyvra::tflite_interpreter;
namespace zres = zyvra::array_resources;

namespace {

constinit gl::Lazy np_array("numpy.array");
constinit gl::Lazy np_float32("numpy.float32");
constinit gl::Name kInterpreter("interpreter");
constinit gl::Name kInputDetails("input_details");
constinit gl::Name kOutputDetails("output_details");
constinit gl::Name kName("name");
constinit gl::Name kIndex("index");
constinit gl::Name kClip("clip_input_data_model");

constexpr const char* kSubdirectory = "auto_sleep_scoring";
constexpr float kModelInputCeiling = 1e9f;  // exactly representable in float32

struct Input {
    std::size_t position;  // in the caller's list
    const char* name;      // the input tensor's name in the model's serving signature
    std::array<py::ssize_t, 4> dims;
    std::size_t ndim;

    std::span<const py::ssize_t> shape() const { return {dims.data(), ndim}; }
};

struct Family {
    const char* class_name;
    const char* resource;
    bool clipped;
    bool converts_sequences;  // the first pass also converts lists and tuples
    std::span<const Input> inputs;
};

constexpr std::array<Input, 12> kPpgImuInputs{{
    {0, "serving_default_input_1:0", {1, 36, 1}, 3},
    {1, "serving_default_input_6:0", {1, 36, 13, 5}, 4},
    {2, "serving_default_input_10:0", {1, 36, 26, 5}, 4},
    {3, "serving_default_input_12:0", {1, 22}, 2},
    {4, "serving_default_input_4:0", {1, 6}, 2},
    {5, "serving_default_input_8:0", {1, 36, 26, 5}, 4},
    {6, "serving_default_input_7:0", {1, 36, 13, 5}, 4},
    {7, "serving_default_input_3:0", {1, 90}, 2},
    {8, "serving_default_input_2:0", {1, 36, 1}, 3},
    {9, "serving_default_input_9:0", {1, 36, 26, 5}, 4},
    {10, "serving_default_input_11:0", {1, 36}, 2},
    {11, "serving_default_input_5:0", {1, 36}, 2},
}};

constexpr std::array<Input, 6> kPpgImuKovaInputs{{
    {0, "serving_default_time_encoding_input:0", {1, 6}, 2},
    {1, "serving_default_movement_input:0", {1, 36}, 2},
    {2, "serving_default_posture_input:0", {1, 90}, 2},
    {3, "serving_default_hr_input:0", {1, 36, 1}, 3},
    {4, "serving_default_spo2_input:0", {1, 36, 1}, 3},
    {5, "serving_default_breath_rate_input:0", {1, 36}, 2},
}};

constexpr std::array<Input, 8> kImuSleepScoringInputs{{
    {0, "serving_default_imu_z_spectrogram_input:0", {1, 36, 26, 5}, 4},
    {1, "serving_default_imu_y_spectrogram_input:0", {1, 36, 26, 5}, 4},
    {2, "serving_default_imu_x_spectrogram_input:0", {1, 36, 26, 5}, 4},
    {3, "serving_default_expert_feature_input:0", {1, 10}, 2},
    {4, "serving_default_time_encoding_input:0", {1, 6}, 2},
    {5, "serving_default_movement_input:0", {1, 36}, 2},
    {6, "serving_default_posture_input:0", {1, 90}, 2},
    {7, "serving_default_breath_rate_input:0", {1, 36}, 2},
}};

constexpr std::array<Input, 4> kImuInputs{{
    {0, "serving_default_input_21:0", {1, 90}, 2},
    {1, "serving_default_input_23:0", {1, 36}, 2},
    {2, "serving_default_input_24:0", {1, 36}, 2},
    {3, "serving_default_input_22:0", {1, 6}, 2},
}};

constexpr std::array<Input, 1> kSqcInputs{{
    {0, "serving_default_feature_input:0", {1, 14}, 2},
}};

// In the module's order of classes.
constexpr std::array<Family, 5> kFamilies{{
    {"PPG_IMU_MODEL", "kqdl_ppg_imu_model_t1533_d2408_mac0.53.tflite", true, false,
     kPpgImuInputs},
    {"PPG_IMU_KOVA_MODEL", "kova_ppg_imu_model_t1727_d2508_mac0.76.tflite", true, false,
     kPpgImuKovaInputs},
    {"IMU_SLEEP_SCORING_MODEL", "kqdl_imu_model_t1321_d2609_acc0.58.tflite", true, false,
     kImuSleepScoringInputs},
    {"IMU_MODEL", "imu_model_t1351_d2208_C0precision0.94.tflite", true, false, kImuInputs},
    {"SQC_MODEL", "sqc_model_t1810_d1409_f0.95.tflite", false, true, kSqcInputs},
}};

constexpr std::size_t kMaxInputs = 12;

// The decrypted copy goes as soon as the interpreter has read it (also when that fails) and
// leaves the loader's list with it, so the loader's clean_tmp never meets a missing file.
void construct(const gl::Namespace& g, const Family& fam, py::object self) {
    py::object interpreter = zres::read_resource(g("enc_loader"), fam.resource, kSubdirectory,
                                                 &ztfl::make_tflite_interpreter);
    self.attr("interpreter") = interpreter;
    interpreter.attr("allocate_tensors")();
    self.attr("input_details") = interpreter.attr("get_input_details")();
    self.attr("output_details") = interpreter.attr("get_output_details")();
}

// Whether the first pass converts the item: arrays (anything with a dtype) always, lists and
// tuples for the quality model. Items whose conversion cannot fail and changes nothing the map
// build reads are left for the map build's one pass.
bool first_pass_converts(py::handle item, bool converts_sequences) {
    if (gl::float32_readable(item)) return false;
    if (converts_sequences && (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item)))
        return true;
    return py::hasattr(item, "dtype");
}

// The model input of one item: float32, limited to [0, 1e9] for the body-signal models,
// reshaped to the input's shape. A module whose clip_input_data_model was replaced gets the
// replacement's result.
py::object model_input(const gl::Namespace& g, const py::object& clip_at_load, const Family& fam,
                       const Input& in, py::handle item) {
    if (!fam.clipped) return gl::float32_values(item, in.shape());
    if (g.still_binds(kClip, clip_at_load))
        return gl::float32_values(item, in.shape(), {0.0f, kModelInputCeiling});
    py::object clip = g(kClip.get());
    py::tuple shape(in.ndim);
    for (std::size_t k = 0; k < in.ndim; ++k) shape[k] = py::int_(in.dims[k]);
    py::object values = np_array(item, py::arg("dtype") = np_float32.get());
    return clip(values).attr("reshape")(shape);
}

// Whether the model input of `item` is read in one pass (so making it cannot fail) and holds
// the input's number of values.
bool written_in_one_pass(py::handle item, const Input& in) {
    if (!gl::float32_readable(item)) return false;
    py::ssize_t values = 1;
    for (py::ssize_t d : in.shape()) values *= d;
    const py::ssize_t n = gl::is_ndarray(item) ? py::reinterpret_borrow<py::array>(item).size()
                                               : static_cast<py::ssize_t>(py::len(item));
    return n == values;
}

// The "index" of the first description named `name`, or None.
py::object input_index(const py::object& details, const py::object& name) {
    for (py::handle d : details) {
        py::object desc = py::reinterpret_borrow<py::object>(d);
        if (py::object(desc[kName.get()]).equal(name)) return desc[kIndex.get()];
    }
    return py::none();
}

py::object predict(const gl::Namespace& g, const py::object& clip_at_load, const Family& fam,
                   const std::vector<py::object>& names, py::object self,
                   py::object input_data_list) {
    py::list items;
    for (py::handle item : input_data_list) {
        if (first_pass_converts(item, fam.converts_sequences))
            items.append(np_array(item, py::arg("dtype") = np_float32.get()));
        else
            items.append(item);
    }

    // Every input is made before any is set, so a bad item leaves the model's inputs as
    // they were. An item read in one pass cannot fail, so it is not made but written straight
    // into the model's input tensor when that is set.
    std::array<py::object, kMaxInputs> inputs;
    std::array<bool, kMaxInputs> direct{};
    const auto count = static_cast<std::size_t>(py::len(items));
    const bool own_clip = !fam.clipped || g.still_binds(kClip, clip_at_load);
    for (std::size_t k = 0; k < fam.inputs.size(); ++k) {
        const Input& in = fam.inputs[k];
        if (in.position >= count) throw py::index_error("list index out of range");
        py::object item = items[in.position];
        direct[k] = own_clip && written_in_one_pass(item, in);
        inputs[k] = direct[k] ? item : model_input(g, clip_at_load, fam, in, item);
    }

    py::object interpreter = self.attr(kInterpreter);
    py::object details = self.attr(kInputDetails);
    const gl::Float32Limits limits =
        fam.clipped ? gl::Float32Limits{0.0f, kModelInputCeiling} : gl::Float32Limits{};
    for (std::size_t k = 0; k < fam.inputs.size(); ++k) {
        py::object index = input_index(details, names[k]);
        if (index.is_none()) {
            gl::print(py::str("Error: Could not find input tensor for ") + names[k]);
            continue;
        }
        if (direct[k])
            ztfl::set_float32_input(interpreter, index, inputs[k], fam.inputs[k].shape(), limits);
        else
            ztfl::set_tensor(interpreter, index, inputs[k]);
    }

    try {
        ztfl::invoke(interpreter);
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        gl::print(py::str("Error during inference: ") + py::str(e.value()));
        return py::none();
    }
    py::object first_output = py::object(self.attr(kOutputDetails))[py::int_(0)];
    return ztfl::get_tensor(interpreter, first_output[kIndex.get()]);
}

}  // namespace

ZYVRA_MODULE(model_runner, m) {
    m.doc() =
        "TensorFlow Lite wrappers of the body-signal, onset and signal-quality networks\n"
        "(PPG_IMU_MODEL, PPG_IMU_KOVA_MODEL, IMU_SLEEP_SCORING_MODEL, IMU_MODEL, SQC_MODEL),\n"
        "each decrypting its resource of family auto_sleep_scoring when it is built.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "clip_input_data_model",
             gl::import("zyvratoolkit.utils.quality_check").attr("clip_input_data_model"));
    gl::bind(m, "EncryptedLoader",
             gl::import("zyvratoolkit.utils.model_store").attr("EncryptedLoader"));
    gl::bind(m, "enc_loader", m.attr("EncryptedLoader")());

    const gl::Namespace g(m);
    py::object clip_at_load = m.attr("clip_input_data_model");
    for (const Family& fam : kFamilies) {
        const Family* f = &fam;
        std::vector<py::object> names;
        for (const Input& in : fam.inputs) names.push_back(py::str(in.name));

        py::object cls = gl::make_class(m, fam.class_name);
        const std::string prefix = std::string(fam.class_name) + ".";
        gl::def_method(
            cls, "__init__", [g, f](py::object self) { construct(g, *f, self); },
            (prefix + "__init__(self)").c_str());
        gl::def_method(
            cls, "predict",
            [g, clip_at_load, f, names](py::object self, py::object input_data_list) {
                return predict(g, clip_at_load, *f, names, self, input_data_list);
            },
            (prefix + "predict(self, input_data_list)").c_str(), py::arg("input_data_list"));
    }
}
