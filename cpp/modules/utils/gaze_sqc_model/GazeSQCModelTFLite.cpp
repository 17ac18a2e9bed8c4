// zyvratoolkit.utils.gaze_sqc_model.GazeSQCModelTFLite: a stand-in for the gaze signal-quality
// model (the trained model is not shipped). GazeSQCModelTFLite(model_path, means_path,
// stds_path) reads a TensorFlow Lite network with one float32 input of shape [1, 6] and one
// output value, and the feature means and standard deviations (plain .npy files, never
// pickles); predict standardises six features, runs the network once and gives the
// probability that the channel is unusable. Everything is read before the constructor
// returns, so the caller may remove the files at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "tflite_interpreter.hpp"
#include "zyvra/core/errors.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace ztfl = zyvra::tflite_interpreter;

namespace {

constexpr py::ssize_t kFeatures = 6;

constinit gl::Lazy np_load("numpy.load");
constinit gl::Lazy np_float32("numpy.float32");

constexpr const char* kClassDoc =
    "Stand-in gaze signal-quality model: the probability that an EOG channel is unusable,\n"
    "from its six quality features.";
constexpr const char* kInitDoc =
    "GazeSQCModelTFLite.__init__(self, model_path, means_path, stds_path)";
constexpr const char* kPredictDoc =
    "GazeSQCModelTFLite.predict(self, features)\n\n"
    "(features - means) / stds as float32 [1, 6] through the network; its output as a float64\n"
    "array of shape (1,).";

// A 1-D float64 array of six values from a .npy file; `role` names it in errors.
py::array read_statistics(py::handle path, const char* role, bool divisor) {
    py::object loaded = np_load(path, py::arg("allow_pickle") = false);
    const std::string what = std::string("the feature ") + role;
    if (!gl::is_array_of<double>(loaded))
        throw zyvra::ValueError(what + " must be a float64 array");
    py::array a = py::reinterpret_borrow<py::array>(loaded);
    if (a.ndim() != 1 || a.shape(0) != kFeatures)
        throw zyvra::ValueError(what + " must be a 1-D array of 6 values");
    if (divisor) {
        gl::Float64Array values = gl::as_float64(a);
        for (py::ssize_t k = 0; k < kFeatures; ++k) {
            const double v = values.data()[k];
            if (!std::isfinite(v) || v == 0.0)
                throw zyvra::ValueError(what + " must be finite and non-zero");
        }
    }
    // A contiguous copy in native byte order, so predict reads it in place.
    return gl::as_float64(a.attr("copy")());
}

// A tensor's shape as the interpreter describes it (an array of int32).
std::vector<long> dims_of(const py::object& detail) {
    std::vector<long> dims;
    for (py::handle d : py::object(detail["shape"]).attr("tolist")())
        dims.push_back(gl::as_index(d));
    return dims;
}

// The network's one input and one output, as the stand-in requires them.
void check_network(const py::object& inputs, const py::object& outputs) {
    if (py::len(inputs) != 1)
        throw zyvra::ValueError("the quality network must have exactly one input");
    py::object in = inputs[py::int_(0)];
    if (dims_of(in) != std::vector<long>{1, kFeatures} ||
        !py::object(in["dtype"]).is(np_float32.get()))
        throw zyvra::ValueError("the quality network's input must be float32 of shape [1, 6]");
    if (py::len(outputs) != 1)
        throw zyvra::ValueError("the quality network must have exactly one output");
    long values = 1;
    for (long d : dims_of(outputs[py::int_(0)])) values *= d;
    if (values != 1) throw zyvra::ValueError("the quality network must give exactly one value");
}

void construct(py::object self, py::object model_path, py::object means_path,
               py::object stds_path) {
    py::object interpreter = ztfl::make_tflite_interpreter(model_path);
    py::array means = read_statistics(means_path, "means", false);
    py::array stds = read_statistics(stds_path, "standard deviations", true);
    interpreter.attr("allocate_tensors")();
    py::object inputs = interpreter.attr("get_input_details")();
    py::object outputs = interpreter.attr("get_output_details")();
    check_network(inputs, outputs);
    self.attr("interpreter") = interpreter;
    self.attr("feature_means") = means;
    self.attr("feature_stds") = stds;
    self.attr("input_details") = inputs;
    self.attr("output_details") = outputs;
}

py::array predict(py::object self, py::handle features) {
    gl::Float64Array x = gl::as_float64(features);
    if (x.size() != kFeatures) throw zyvra::ValueError("predict takes 6 feature values");
    gl::Float64Array means = gl::as_float64(self.attr("feature_means"));
    gl::Float64Array stds = gl::as_float64(self.attr("feature_stds"));
    if (means.size() != kFeatures || stds.size() != kFeatures)
        throw zyvra::ValueError("the feature means and standard deviations must hold 6 values");

    auto standardise = [&](float* in) {
        for (py::ssize_t k = 0; k < kFeatures; ++k)
            in[k] = static_cast<float>((x.data()[k] - means.data()[k]) / stds.data()[k]);
    };

    py::object interpreter = self.attr("interpreter");
    py::object input_index = py::object(self.attr("input_details"))[py::int_(0)]["index"];
    py::object output_index = py::object(self.attr("output_details"))[py::int_(0)]["index"];
    {
        constexpr std::array<py::ssize_t, 2> shape{1, kFeatures};
        ztfl::InputTensor tensor(interpreter, input_index, shape);
        if (tensor) {
            standardise(tensor.values().data());
        } else {
            py::array input = gl::new_array<float>(shape);
            standardise(gl::data_of<float>(input));
            interpreter.attr("set_tensor")(input_index, input);
        }
    }
    interpreter.attr("invoke")();
    py::array output = gl::as_array(interpreter.attr("get_tensor")(output_index));
    if (output.size() != 1)
        throw zyvra::ValueError("the quality network gave not exactly one value");
    py::array result = gl::new_array<double>({1});
    gl::data_of<double>(result)[0] = gl::to_float(output.attr("item")());
    return result;
}

}  // namespace

ZYVRA_MODULE(GazeSQCModelTFLite, m) {
    m.doc() =
        "The gaze signal-quality model: GazeSQCModelTFLite(model_path, means_path, stds_path)\n"
        "standardises the six features of a window and gives the probability that the channel\n"
        "is unusable.";
    py::object cls = gl::make_class(m, "GazeSQCModelTFLite", kClassDoc);
    gl::def_method(cls, "__init__", &construct, kInitDoc, py::arg("model_path"),
                   py::arg("means_path"), py::arg("stds_path"));
    gl::def_method(cls, "predict", &predict, kPredictDoc, py::arg("features"));
}
