// The stage network's tensor descriptions, read once per interpreter: every epoch of a night
// runs the same interpreter, and get_input_details() and get_output_details() rebuild their
// dictionaries on every call (tens of microseconds, as much as the small network itself).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace zyvra::sleep_stage_nets {

namespace py = pybind11;

// An input or output as its description gives it.
struct TensorSlot {
    py::object index;
    py::object name;
    std::vector<py::ssize_t> shape;
};

// The descriptions of an interpreter's inputs and outputs, in the order get_input_details()
// and get_output_details() list them.
struct TensorLayout {
    std::vector<TensorSlot> inputs;
    std::vector<TensorSlot> outputs;
};

// The tensors of `interpreter` allocated and its descriptions read once, at its first use, and
// kept for as long as the interpreter lives (an object that takes no weak reference is read
// anew on every call). Allocating tensors that are allocated changes nothing in the network.
std::shared_ptr<const TensorLayout> tensor_layout(py::handle interpreter);

// allocate_tensors() and the descriptions read again: for an input whose shape no longer
// matches the layout (someone resized the interpreter's inputs since).
std::shared_ptr<const TensorLayout> reallocated_layout(py::handle interpreter);

}  // namespace zyvra::sleep_stage_nets
