#include "tflite_interpreter.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "plain_class.hpp"

namespace zyvra::tflite_interpreter {

namespace gl = zyvra::glue;

namespace {

constinit gl::Name kWrapper("_interpreter");
constinit gl::Name kQualname("__qualname__");
constinit gl::Name kTensor("tensor");
constinit gl::Name kSetTensor("set_tensor");
constinit gl::Name kInvoke("invoke");
constinit gl::Name kGetTensor("get_tensor");
constinit gl::Name kEnsureSafe("_ensure_safe");
constinit gl::Name kSafeToRun("_safe_to_run");
constinit gl::Name kNativeSetTensor("SetTensor");
constinit gl::Name kNativeInvoke("Invoke");
constinit gl::Name kNativeGetTensor("GetTensor");

// The interpreter's methods whose work the short ways below do in their place; invoke's
// safety check lives in _ensure_safe and _safe_to_run.
constexpr std::array<const char*, 5> kShortened{"set_tensor", "invoke", "_ensure_safe",
                                                "_safe_to_run", "get_tensor"};

// Found at first use and kept, as gl::lazy keeps what it finds, with the class watched for
// replaced methods; null when the class, as found, did not hold its own definitions of
// those methods (then every call goes through the public methods).
py::handle interpreter_class;
gl::PlainClass* interpreter_plain = nullptr;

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
    bool own = true;
    for (const char* name : kShortened) {
        py::object qualname =
            py::getattr(py::getattr(cls, name, py::none()), kQualname, py::none());
        own = own && py::isinstance<py::str>(qualname) &&
              qualname.cast<std::string>() == std::string("Interpreter.") + name;
    }
    try {
        if (own)
            interpreter_plain = new gl::PlainClass(
                cls, {kShortened[0], kShortened[1], kShortened[2], kShortened[3], kShortened[4]},
                {"_interpreter"});
    } catch (py::attribute_error&) {
        // Inherited from a base class of that name: the public methods it is.
    }
    interpreter_class = cls.release().ptr();
    return interpreter_class;
}

// The interpreter's native wrapper (its _interpreter), which the methods `methods` hand their
// work to, when going to it directly cannot be told from calling them: `interpreter` is
// exactly the class make_tflite_interpreter builds, the class still holds its own methods
// and the instance has not replaced one of `methods`. None otherwise (a proxy, a subclass, a
// replaced method), and the caller goes through the public methods.
py::object native(py::handle interpreter, std::initializer_list<const gl::Name*> methods) {
    find_interpreter_class();
    gl::InstanceState state(interpreter, interpreter_plain);
    if (!state.direct()) return py::none();
    for (const gl::Name* m : methods)
        if (state.owns(m->get())) return py::none();
    py::handle wrapper = state.peek(kWrapper.get());
    if (!wrapper) return py::none();
    return py::reinterpret_borrow<py::object>(wrapper);
}

}  // namespace

py::object make_tflite_interpreter(py::handle model_path) {
    return find_interpreter_class()(py::arg("model_path") = model_path);
}

InputTensor::InputTensor(py::handle interpreter, py::handle index,
                         std::span<const py::ssize_t> shape) {
    py::object view;
    {
        // The interpreter's own view of its tensor, as its tensor() hands it out; the wrapper's
        // reference goes before the interpreter is asked to run again.
        py::object wrapper = native(interpreter, {&kSetTensor});
        if (wrapper.is_none()) return;
        try {
            view = gl::call_method(wrapper, kTensor, {wrapper, index});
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
    py::object wrapper = native(interpreter, {&kSetTensor});
    if (wrapper.is_none())
        gl::call_method(interpreter, kSetTensor, {index, value});
    else
        gl::call_method(wrapper, kNativeSetTensor, {index, value});
}

void invoke(py::handle interpreter) {
    py::object wrapper = native(interpreter, {&kInvoke, &kEnsureSafe, &kSafeToRun});
    // invoke's safety check: the wrapper is referenced by the interpreter and by us alone,
    // so no view of the interpreter's memory is alive. Otherwise invoke itself raises its
    // RuntimeError.
    if (!wrapper.is_none() && wrapper.ref_count() == 2)
        gl::call_method(wrapper, kNativeInvoke);
    else
        gl::call_method(interpreter, kInvoke);
}

py::object get_tensor(py::handle interpreter, py::handle index) {
    py::object wrapper = native(interpreter, {&kGetTensor});
    if (wrapper.is_none()) return gl::call_method(interpreter, kGetTensor, {index});
    // get_tensor's default subgraph, the model's primary one.
    return gl::call_method(wrapper, kNativeGetTensor, {index, py::int_(0)});
}

}  // namespace zyvra::tflite_interpreter
