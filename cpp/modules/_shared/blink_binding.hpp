// The blink peak search as blink_finder's get_blink_peak_inds gives it, shared with the online
// blink detector of eye_gesture, which calls it on slices of its histories without a Python
// call when neither module's function has been replaced.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <zyvra/eye/blink.hpp>

namespace zyvra::blink_binding {

namespace py = pybind11;

// get_blink_peak_inds on two segments: a new list of start_idx + p for each peak p (start_idx
// added as Python adds). The runs of threshold samples come from `consecutive` (blink_finder's
// get_consective_inds as it is bound now) through Python when it is not `native` (the one
// blink_finder bound at load), else in C++. A candidate of prominence 0 gives scipy's
// PeakPropertyWarning.
py::list blink_peak_inds(std::span<const double> left, std::span<const double> right,
                         py::handle start_idx, const zyvra::eye::BlinkPeakBounds& bounds,
                         py::handle consecutive, py::handle native);

}  // namespace zyvra::blink_binding
