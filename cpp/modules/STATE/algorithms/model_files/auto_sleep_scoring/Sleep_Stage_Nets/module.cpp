// zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.Sleep_Stage_Nets: the EEG sleep
// staging networks. Sleep_Stage_TFLite_Self_Norm runs the TensorFlow Lite network that the
// staging scores every usable channel with (inputs and outputs taken by position: the feature
// sequence, the spectrogram; the four stage probabilities, the onset probability). Beside it,
// the older Keras staging models (feature standardisation from stored means and deviations)
// and two fixed-output stand-ins for tests. Nothing here catches or prints.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <vector>
#include <zyvra/device/stages.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "tensor_layout.hpp"
#include "tflite_interpreter.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace ztfl = zyvra::tflite_interpreter;
namespace nets = zyvra::sleep_stage_nets;

namespace {

constinit gl::Lazy np_float32("numpy.float32");
constinit gl::Lazy np_ndarray("numpy.ndarray");
constinit gl::Name kModelInterpreter("model_interpreter");
constinit gl::Name kSqueeze("squeeze");

// Class documentation strings as written in the class body: a line break and four spaces on
// either side of the text.
constexpr const char* kSelfNormDoc =
    "\n    Sleep scoring model wwith self-normalized using BatchNorm => no need to load mean and "
    "std file as sperated file\n    ";
constexpr const char* kStageModelDoc = "\n    PC Sleep Staging Model Class.\n    ";
constexpr const char* kImuDoc = "\n    IMU Sleep Staging Model Class.\n    ";
constexpr const char* kImuPpgDoc = "\n    IMU and PPG Sleep Staging Model Class.\n    ";
constexpr const char* kMockDoc = "\n    Mock Sleep Staging Model Class for testing.\n    ";

// One network input as the interpreter receives it: x without its axes of length one, as
// float32, as a batch of one. A plain array is written in one pass (into the network's input
// tensor where it lies, when it can be); anything else goes through its own squeeze and astype
// now, and the interpreter makes the batch of the one-item list.
struct NetworkInput {
    py::object array;                // a plain array, written as float32 of `shape`
    py::object batch;                // or the one-item list handed to set_tensor
    std::vector<py::ssize_t> shape;  // what the network's input must be, when known
};

NetworkInput network_input(py::handle x) {
    NetworkInput in;
    in.shape.push_back(1);
    auto add_extents = [&in](const py::array& a) {
        for (py::ssize_t k = 0; k < a.ndim(); ++k)
            if (a.shape(k) != 1) in.shape.push_back(a.shape(k));
    };
    if (py::type::handle_of(x).is(np_ndarray.get())) {
        in.array = py::reinterpret_borrow<py::object>(x);
        add_extents(py::reinterpret_borrow<py::array>(x));
        return in;
    }
    py::object item = x.attr("squeeze")().attr("astype")(np_float32.get());
    in.batch = py::list();
    in.batch.attr("append")(item);
    if (gl::is_ndarray(item))
        add_extents(py::reinterpret_borrow<py::array>(item));
    else
        in.shape.clear();
    return in;
}

bool fits(const NetworkInput& in, const nets::TensorSlot& slot) {
    return !in.shape.empty() && in.shape == slot.shape;
}

void set_input(py::handle interpreter, const nets::TensorSlot& slot, const NetworkInput& in) {
    if (in.batch)
        ztfl::set_tensor(interpreter, slot.index, in.batch);
    else
        ztfl::set_float32_input(interpreter, slot.index, in.array, in.shape);
}

// The network's inputs are the feature sequence at position 0 and the spectrogram at 1, its
// outputs the stage scores and the onset value. Its tensors are allocated and its
// descriptions read once per interpreter, and again only when an input comes in a shape the
// network was not allocated for (someone resized it since): allocating allocated tensors
// changes nothing the network computes.
py::tuple stage_network_predict(py::object self, py::object spectrogram,
                                py::object concat_feature_vector) {
    NetworkInput spectrogram_input = network_input(spectrogram);
    NetworkInput features_input = network_input(concat_feature_vector);
    py::object interpreter = self.attr(kModelInterpreter);
    auto layout = nets::tensor_layout(interpreter);
    if (layout->inputs.size() < 2 || layout->outputs.size() < 2)
        throw py::index_error("list index out of range");
    if (!fits(spectrogram_input, layout->inputs[1]) || !fits(features_input, layout->inputs[0])) {
        layout = nets::reallocated_layout(interpreter);
        if (layout->inputs.size() < 2 || layout->outputs.size() < 2)
            throw py::index_error("list index out of range");
    }
    set_input(interpreter, layout->inputs[1], spectrogram_input);
    set_input(interpreter, layout->inputs[0], features_input);
    ztfl::invoke(interpreter);
    py::object sleep_stage_probs =
        ztfl::get_tensor(interpreter, layout->outputs[0].index).attr(kSqueeze)();
    py::object kova_val = ztfl::get_tensor(interpreter, layout->outputs[1].index).attr(kSqueeze)();
    return py::make_tuple(sleep_stage_probs, kova_val);
}

// (concat_feature_vector - feature_means) / feature_stds, with numpy's broadcasting.
py::object standardised(py::object self, py::object concat_feature_vector) {
    return (concat_feature_vector - self.attr("feature_means")) / self.attr("feature_stds");
}

void load_statistics(const gl::Namespace& g, py::object self, py::object feature_means_fpath,
                     py::object feature_stds_fpath) {
    self.attr("feature_means") = g("np").attr("load")(feature_means_fpath);
    self.attr("feature_stds") = g("np").attr("load")(feature_stds_fpath);
}

py::object fixed_stage_probabilities(const gl::Namespace& g) {
    py::list p;
    for (double v : zyvra::device::stage_prior) p.append(v);
    return g("np").attr("array")(p);
}

// Keras prints a progress bar per predict unless told not to; the classes print nothing.
py::object keras_predict(py::object self, py::list batches) {
    return self.attr("model").attr("predict")(batches, py::arg("verbose") = 0).attr("squeeze")();
}

void def_build_model(const gl::Namespace& g, py::object cls, const std::string& prefix) {
    gl::def_method(
        cls, "build_model",
        [g](py::object, py::object model_fpath) { return g("load_model")(model_fpath); },
        (prefix + "build_model(self, model_fpath)").c_str(), py::arg("model_fpath"));
}

// A Keras model of one input: a vector taken as a batch of one, without standardisation.
void def_vector_model(py::module_& m, const gl::Namespace& g, const char* name, const char* doc,
                      const char* vector_name) {
    py::object cls = gl::make_class(m, name, doc);
    const std::string prefix = std::string(name) + ".";
    gl::def_method(
        cls, "__init__",
        [](py::object self, py::object model_fpath) {
            self.attr("model") = self.attr("build_model")(model_fpath);
        },
        (prefix + "__init__(self, model_fpath)").c_str(), py::arg("model_fpath"));
    def_build_model(g, cls, prefix);
    gl::def_method(
        cls, "predict",
        [g](py::object self, py::object vector) {
            py::list batches;
            batches.append(g("np").attr("expand_dims")(vector, 0));
            return keras_predict(self, batches);
        },
        (prefix + "predict(self, " + vector_name + ")").c_str(), py::arg(vector_name));
}

}  // namespace

ZYVRA_MODULE(Sleep_Stage_Nets, m) {
    m.doc() =
        "Wrappers of the EEG sleep stage network (Sleep_Stage_TFLite_Self_Norm), the older\n"
        "Keras staging models and two fixed-output stand-ins.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "load_model", gl::import("tensorflow.keras.models").attr("load_model"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    const gl::Namespace g(m);

    py::object stage = gl::make_class(m, "Sleep_Stage_Model", kStageModelDoc);
    gl::def_method(
        stage, "__init__",
        [g](py::object self, py::object model_fpath, py::object feature_means_fpath,
            py::object feature_stds_fpath) {
            load_statistics(g, self, feature_means_fpath, feature_stds_fpath);
            self.attr("model") = self.attr("build_model")(model_fpath);
        },
        "Sleep_Stage_Model.__init__(self, model_fpath, feature_means_fpath, feature_stds_fpath)",
        py::arg("model_fpath"), py::arg("feature_means_fpath"), py::arg("feature_stds_fpath"));
    def_build_model(g, stage, "Sleep_Stage_Model.");
    gl::def_method(
        stage, "predict",
        [g](py::object self, py::object spectrogram, py::object concat_feature_vector) {
            py::object features = standardised(self, concat_feature_vector);
            py::list batches;
            batches.append(g("np").attr("expand_dims")(spectrogram, 0));
            batches.append(g("np").attr("expand_dims")(features, 0));
            return keras_predict(self, batches);
        },
        "Sleep_Stage_Model.predict(self, spectrogram, concat_feature_vector)",
        py::arg("spectrogram"), py::arg("concat_feature_vector"));

    def_vector_model(m, g, "IMU_Sleep_Stage_Model", kImuDoc, "imu_features_vector");
    def_vector_model(m, g, "IMU_PPG_Sleep_Stage_Model", kImuPpgDoc, "imu_ppg_features_vector");

    py::object mock = gl::make_class(m, "Sleep_Stage_Model_TFLite", kMockDoc);
    gl::def_method(
        mock, "__init__",
        [g](py::object self, py::object, py::object feature_means_fpath,
            py::object feature_stds_fpath) {
            load_statistics(g, self, feature_means_fpath, feature_stds_fpath);
        },
        "Sleep_Stage_Model_TFLite.__init__(self, model_fpath, feature_means_fpath, "
        "feature_stds_fpath)",
        py::arg("model_fpath"), py::arg("feature_means_fpath"), py::arg("feature_stds_fpath"));
    gl::def_method(
        mock, "predict",
        [g](py::object self, py::object, py::object concat_feature_vector) {
            standardised(self, concat_feature_vector);  // shapes that do not broadcast fail
            return fixed_stage_probabilities(g);
        },
        "Sleep_Stage_Model_TFLite.predict(self, spectrogram, concat_feature_vector)",
        py::arg("spectrogram"), py::arg("concat_feature_vector"));

    py::object kova_mock =
        gl::make_class(m, "Sleep_Stage_KoVa_Model_TFLite", nullptr, py::make_tuple(mock));
    gl::def_method(
        kova_mock, "predict",
        [g](py::object self, py::object, py::object concat_feature_vector) {
            standardised(self, concat_feature_vector);
            return py::make_tuple(fixed_stage_probabilities(g), py::float_(0.7));
        },
        "Sleep_Stage_KoVa_Model_TFLite.predict(self, spectrogram, concat_feature_vector)",
        py::arg("spectrogram"), py::arg("concat_feature_vector"));

    py::object self_norm = gl::make_class(m, "Sleep_Stage_TFLite_Self_Norm", kSelfNormDoc);
    gl::def_method(
        self_norm, "__init__",
        [](py::object self, py::object model_fpath) {
            py::object interpreter = ztfl::make_tflite_interpreter(model_fpath);
            self.attr("model_interpreter") = interpreter;
            interpreter.attr("allocate_tensors")();
        },
        "Sleep_Stage_TFLite_Self_Norm.__init__(self, model_fpath)", py::arg("model_fpath"));
    gl::def_method(self_norm, "predict", &stage_network_predict,
                   "Sleep_Stage_TFLite_Self_Norm.predict(self, spectrogram, concat_feature_vector)",
                   py::arg("spectrogram"), py::arg("concat_feature_vector"));
}
