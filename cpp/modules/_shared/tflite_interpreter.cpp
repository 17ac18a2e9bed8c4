#include "tflite_interpreter.hpp"

#include "glue.hpp"

namespace zyvra::bindings {

namespace gl = zyvra::glue;

namespace {

// Found at first use and kept, as gl::lazy keeps what it finds.
PyObject* interpreter_class = nullptr;

py::handle find_interpreter_class() {
    if (interpreter_class) return interpreter_class;
    py::object cls;
    try {
        cls = py::reinterpret_borrow<py::object>(
            gl::lazy("ai_edge_litert.interpreter.Interpreter"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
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

}  // namespace zyvra::bindings
