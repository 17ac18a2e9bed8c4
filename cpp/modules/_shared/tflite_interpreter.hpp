// The TensorFlow Lite interpreter behind the model wrappers: LiteRT's
// (ai_edge_litert.interpreter.Interpreter), or TensorFlow's own tf.lite.Interpreter where
// LiteRT is not installed. Both read a model file given as `model_path`, with the default
// thread count and no delegates chosen here.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::bindings {

namespace py = pybind11;

// A new interpreter for the model file at `model_path`; the interpreter's own errors (a missing
// file, a file that is no model) propagate.
py::object make_tflite_interpreter(py::handle model_path);

}  // namespace zyvra::bindings
