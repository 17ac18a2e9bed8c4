// Binding code of the posture rules that the posture module and its older edition share:
// the posture id table and the six functions both define the same way. Every function reads
// the module's G when it is called (rebinding G changes the angles), while the magnitude
// limit of remove_outliers defaults to the value G had at load (9.8). In the older edition the
// functions also call the module's current binding of each sibling they use, so a script that
// replaces one of them (a patched infer_posture, say) changes its callers too.
#pragma once

#include <array>

#include <pybind11/pybind11.h>

#include <zyvra/body/posture.hpp>

#include "namespace.hpp"

namespace zyvra::posture_rules {

namespace py = pybind11;

// posture_id_mapping: label -> id, in the table's order.
py::dict posture_id_mapping();

// The module's G as a double, looked up now.
double module_gravity(const glue::Namespace& g);

// The label as a Python str.
py::str posture_label(body::Posture p);

// Whether the functions call their siblings through the module's namespace.
enum class Siblings { built_in, looked_up };

// A sibling function as its caller sees it: the module's own function, or (when looked up)
// whatever the module binds to the name at the time of the call.
class Sibling {
public:
    // Takes the module's current binding of the name as its own function.
    Sibling(const glue::Namespace& g, const char* name, Siblings mode);
    // The object to call: the module's binding now (a NameError when it is gone).
    py::object current() const;
    // Whether the name still binds the module's own function, so the caller may use the
    // core rules in place of a call through Python.
    bool original() const;

private:
    glue::Namespace g_;
    const char* name_;
    py::object own_;
    Siblings mode_;
};

// compute_acc_magnitude, remove_outliers, compute_pitch_angle, compute_yaw_angle,
// infer_posture and is_device_inverted, defined in this order.
void def_posture_rules(py::module_& m, Siblings mode = Siblings::built_in);

// (x, y, z) of a remove_outliers result, unpacked as `x, y, z, _ = result` would.
std::array<py::object, 3> unpack_retained(py::handle result);

}  // namespace zyvra::posture_rules
