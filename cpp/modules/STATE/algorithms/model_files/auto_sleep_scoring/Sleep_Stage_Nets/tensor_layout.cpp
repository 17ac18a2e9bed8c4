#include "tensor_layout.hpp"

#include <unordered_map>
#include <utility>

#include "numbers.hpp"

namespace zyvra::sleep_stage_nets {

namespace {

// Interpreters seen by tensor_layout, each with the weak reference that forgets it when the
// interpreter goes (so a later object at the same address is never taken for it). Never
// destroyed: its references must not be released after the interpreter has shut down.
struct Seen {
    py::object ref;
    std::shared_ptr<const TensorLayout> layout;
};
std::unordered_map<const void*, Seen>& seen() {
    static auto* interpreters = new std::unordered_map<const void*, Seen>();
    return *interpreters;
}

TensorSlot slot_of(py::handle description) {
    py::object d = py::reinterpret_borrow<py::object>(description);
    TensorSlot slot{d["index"], d["name"], {}};
    for (py::handle extent : py::object(d["shape"]))
        slot.shape.push_back(glue::as_index(extent));
    return slot;
}

std::shared_ptr<const TensorLayout> read_layout(py::handle interpreter) {
    interpreter.attr("allocate_tensors")();
    auto layout = std::make_shared<TensorLayout>();
    for (py::handle d : interpreter.attr("get_input_details")())
        layout->inputs.push_back(slot_of(d));
    for (py::handle d : interpreter.attr("get_output_details")())
        layout->outputs.push_back(slot_of(d));
    return layout;
}

std::shared_ptr<const TensorLayout> remember(py::handle interpreter,
                                             std::shared_ptr<const TensorLayout> layout) {
    const void* key = interpreter.ptr();
    auto& interpreters = seen();
    if (auto it = interpreters.find(key); it != interpreters.end()) {
        it->second.layout = layout;
        return layout;
    }
    if (glue::as_index(py::type::handle_of(interpreter).attr("__weakrefoffset__")) == 0)
        return layout;
    py::cpp_function forget([key](py::handle) { seen().erase(key); });
    interpreters.emplace(key, Seen{py::weakref(interpreter, forget), layout});
    return layout;
}

}  // namespace

std::shared_ptr<const TensorLayout> tensor_layout(py::handle interpreter) {
    auto& interpreters = seen();
    if (auto it = interpreters.find(interpreter.ptr()); it != interpreters.end())
        return it->second.layout;
    return remember(interpreter, read_layout(interpreter));
}

std::shared_ptr<const TensorLayout> reallocated_layout(py::handle interpreter) {
    return remember(interpreter, read_layout(interpreter));
}

}  // namespace zyvra::sleep_stage_nets
