// The windowed filter classes, shared by the two editions of the module
// (zyvratoolkit.utils.SlidingFilters and zyvratoolkit.utils.SlidingFilters_focus), which
// differ only in which classes take a starting level and whether the zero-phase low-pass
// exists.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace zyvra::sliding_filters {

// What one edition offers.
struct Edition {
    bool has_zero_phase_lowpass;  // WindowButterLowpassFltFilter
    bool notch_accepts_scale;     // the notch takes (and ignores) a scale
    bool dc_takes_scale;          // the DC blocker starts from a given level
};

// Binds the edition's names into m, in their order.
void define_module(pybind11::module_& m, const Edition& ed);

// Windows through several chains at once for another module's C++ code, which gets the
// edition's private `_joint_filter`, a capsule named kJointApiName holding a JointFilterApi:
// what `_filter_in_turn(chains, windows)` does, without making arrays of the windows or the
// outputs, when every chain is one of the edition's own chains that can run together.
struct JointWindows {
    std::size_t count;
    const pybind11::handle* chains;
    const double* const* windows;  // contiguous runs
    const std::size_t* lengths;
    double* const* outputs;  // lengths[i] values each; none the memory of a window
};

struct JointFilterApi {
    // 1: filtered, the chains' states moved on; 0: some chain cannot run this way (nothing
    // read, nothing changed: call the chains' filter_data); -1: a Python error is set.
    int (*filter)(const JointWindows& w) noexcept;
};

inline constexpr const char* kJointApiName = "zyvratoolkit.utils.SlidingFilters._joint_filter";

}  // namespace zyvra::sliding_filters
