// The TensorFlow Lite interpreter behind the model wrappers: LiteRT's
// (ai_edge_litert.interpreter.Interpreter), or TensorFlow's own tf.lite.Interpreter where
// LiteRT is not installed. Both read a model file given as `model_path`, with the default
// thread count and no delegates chosen here.
//
// Every wrapper runs its network once per window or epoch, and for the small networks the
// package ships the interpreter's own per-call costs weigh as much as the network: each
// get_input_details() rebuilds its dictionaries (tens of microseconds), set_tensor wants a
// new float32 array, which it then copies, and set_tensor, invoke and get_tensor are Python
// methods handing the work to the interpreter's native wrapper (its _interpreter). The helpers
// below take the short way where nobody can tell it from the public methods: on an
// interpreter of exactly the class make_tflite_interpreter builds, whose class still holds its
// own set_tensor, invoke (with its safety check) and get_tensor and whose instance has not
// replaced the one in use. Anywhere else (a proxy, a subclass, a replaced method) they call
// the public methods, so what the network receives and every error a caller sees stay the
// interpreter's.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>

#include "arrays.hpp"

namespace zyvra::tflite_interpreter {

namespace py = pybind11;

// A new interpreter for the model file at `model_path`; the interpreter's own errors (a missing
// file, a file that is no model) propagate.
py::object make_tflite_interpreter(py::handle model_path);

// interpreter.set_tensor(index, value), interpreter.invoke() and interpreter.get_tensor(index)
// (a copy of the tensor). invoke keeps the interpreter's rule that it does not run while a
// view of its memory (or any other reference to its native wrapper) is alive: the public
// invoke then raises its RuntimeError.
void set_tensor(py::handle interpreter, py::handle index, py::handle value);
void invoke(py::handle interpreter);
py::object get_tensor(py::handle interpreter, py::handle index);

// The input tensor `index` of `interpreter`, open for writing where it lies. It opens only
// where set_tensor may be passed by (see above) and on a float32 tensor of exactly `shape`;
// otherwise it stays closed and nothing was written. The interpreter refuses to run while a
// view of its memory is alive, so the object must be gone before the interpreter runs.
class InputTensor {
public:
    InputTensor(py::handle interpreter, py::handle index, std::span<const py::ssize_t> shape);

    explicit operator bool() const { return data_ != nullptr; }
    std::span<float> values() const { return {data_, size_}; }

private:
    py::object view_;
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

// interpreter.set_tensor(index, float32_values(x, shape, limits)): written in place when x is
// read in one pass and holds as many values as `shape`, through set_tensor (with numpy's and
// the interpreter's errors) otherwise.
void set_float32_input(py::handle interpreter, py::handle index, py::handle x,
                       std::span<const py::ssize_t> shape, glue::Float32Limits limits = {});

}  // namespace zyvra::tflite_interpreter
