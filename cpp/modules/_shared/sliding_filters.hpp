// The windowed filter classes, shared by the two editions of the module
// (zyvratoolkit.utils.SlidingFilters and zyvratoolkit.utils.SlidingFilters_focus), which
// differ only in which classes take a starting level and whether the zero-phase low-pass
// exists.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::sliding_filters {

// What one edition offers.
struct Edition {
    bool has_zero_phase_lowpass;  // WindowButterLowpassFltFilter
    bool notch_accepts_scale;     // the notch takes (and ignores) a scale
    bool dc_takes_scale;          // the DC blocker starts from a given level
};

// Binds the edition's names into m, in their order.
void define_module(pybind11::module_& m, const Edition& ed);

}  // namespace zyvra::sliding_filters
