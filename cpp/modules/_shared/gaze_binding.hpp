// Binding code of the lateral-gaze functions, which two modules define in their own editions
// (STATE.algorithms.gaze_finder and STATE.algorithms.gesture): the direction of one movement,
// the candidate eye movements of a window and the window's gaze detection over the module's
// own filter chains. Every module name they use (the chains, the candidate and direction
// functions, the direction table) is looked up in the defining module when they run, so a
// rebound name applies at the next call; the module's own functions run in C++ when found
// there unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <zyvra/eye/gaze.hpp>

#include "namespace.hpp"

namespace zyvra::gaze_binding {

struct Edition {
    // The gesture edition: diagnostic lines while searching, no grouping state carried in or
    // out (every call starts fresh and returns the window's codes alone).
    bool gesture;
};

// Binds get_lateral_gaze_direction and get_candidate_eye_movements into m, in that order.
void def_gaze_functions(pybind11::module_& m, const Edition& ed);

// Binds detect_gaze into m; call it once the chains are bound.
void def_detect_gaze(pybind11::module_& m, const Edition& ed);

// The gaze window settings and the LF5/RF6 parameter table, in their order.
void bind_gaze_params(pybind11::module_& m);

// The code of a direction as the module's direction table (EYE_GAZE_MAPPING, read now from
// the namespace `g`) gives it: the "Unknown Gaze" entry is read first, then the direction's.
pybind11::object gaze_code(const glue::Namespace& g, eye::Gaze gaze);

// The direction table and its reverse, built from it.
void bind_direction_tables(pybind11::module_& m);

}  // namespace zyvra::gaze_binding
