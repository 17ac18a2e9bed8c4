// Binding code of the posture rules that the posture module and its older edition share:
// the posture id table and the six functions both define the same way. Every function reads
// the module's G when it is called (rebinding G changes the angles), while the magnitude
// limit of remove_outliers defaults to the value G had at load (9.8).
#pragma once

#include <pybind11/pybind11.h>

#include <zyvra/body/posture.hpp>

namespace zyvra::bindings {

namespace py = pybind11;

// posture_id_mapping: label -> id, in the table's order.
py::dict posture_id_mapping();

// The module's G as a double, looked up now.
double module_gravity(py::handle module_dict);

// The label as a Python str.
py::str posture_label(body::Posture p);

// compute_acc_magnitude, remove_outliers, compute_pitch_angle, compute_yaw_angle,
// infer_posture and is_device_inverted, defined in this order.
void def_posture_rules(py::module_& m);

}  // namespace zyvra::bindings
