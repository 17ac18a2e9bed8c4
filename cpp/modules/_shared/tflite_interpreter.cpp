#include "tflite_interpreter.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"

namespace zyvra::tflite_interpreter {

namespace gl = zyvra::glue;

namespace {

constinit gl::Name kWrapper("_interpreter");
constinit gl::Name kTensor("tensor");
constinit gl::Name kSetTensor("set_tensor");
constinit gl::Name kInvoke("invoke");
constinit gl::Name kGetTensor("get_tensor");

// Found at first use and kept, as gl::lazy keeps what it finds.
py::handle interpreter_class;

py::handle find_interpreter_class() {
    if (interpreter_class) return interpreter_class;
    py::object cls;
    try {
        cls = py::reinterpret_borrow<py::object>(
            gl::lazy("ai_edge_litert.interpreter.Interpreter"));
    } catch (py::error_already_set& e) {
        if (!e.matches(gl::lazy("builtins.ImportError"))) throw;
        // tf.lite's interpreter warns that it is deprecated; it serves where LiteRT is missing.
        cls = gl::import("tensorflow").attr("lite").attr("Interpreter");
    }
    interpreter_class = cls.release().ptr();
    return interpreter_class;
}

}  // namespace

py::object make_tflite_interpreter(py::handle model_path) {
    return find_interpreter_class()(py::arg("model_path") = model_path);
}

InputTensor::InputTensor(py::handle interpreter, py::handle index,
                         std::span<const py::ssize_t> shape) {
    if (!py::type::handle_of(interpreter).is(find_interpreter_class())) return;
    py::object view;
    {
        // The interpreter's own view of its tensor, as its tensor() hands it out; the wrapper's
        // reference goes before the interpreter is asked to run again.
        py::object wrapper = py::getattr(interpreter, kWrapper, py::none());
        if (wrapper.is_none()) return;
        try {
            view = wrapper.attr(kTensor)(wrapper, index);
        } catch (py::error_already_set& e) {
            if (!gl::is_exception(e)) throw;
            return;  // set_tensor then reports the index in its own words
        }
    }
    if (!gl::is_array_of<float>(view)) return;
    py::array a = py::reinterpret_borrow<py::array>(view);
    if (static_cast<std::size_t>(a.ndim()) != shape.size() || !a.writeable() ||
        !(a.flags() & py::array::c_style) || a.dtype().byteorder() == '>')
        return;
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (a.shape(static_cast<py::ssize_t>(k)) != shape[k]) return;
    data_ = static_cast<float*>(a.mutable_data());
    size_ = static_cast<std::size_t>(a.size());
    view_ = std::move(view);
}

void set_float32_input(py::handle interpreter, py::handle index, py::handle x,
                       std::span<const py::ssize_t> shape, gl::Float32Limits limits) {
    {
        InputTensor tensor(interpreter, index, shape);
        if (tensor && gl::write_float32_values(x, tensor.values(), limits)) return;
    }
    set_tensor(interpreter, index, gl::float32_values(x, shape, limits));
}

void set_tensor(py::handle interpreter, py::handle index, py::handle value) {
    interpreter.attr(kSetTensor)(index, value);
}

void invoke(py::handle interpreter) { interpreter.attr(kInvoke)(); }

py::object get_tensor(py::handle interpreter, py::handle index) {
    return interpreter.attr(kGetTensor)(index);
}

}  // namespace zyvra::tflite_interpreter
