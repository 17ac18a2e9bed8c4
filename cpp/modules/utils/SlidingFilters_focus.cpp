// zyvratoolkit.utils.SlidingFilters_focus: the second edition of the windowed filters, without
// the zero-phase low-pass; the DC blocker starts from a given level, the notch takes none.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module.hpp"
#include "sliding_filters.hpp"

ZYVRA_MODULE(SlidingFilters_focus, m) {
    m.doc() =
        "The focus edition of the windowed filters: filters that carry their state from one\n"
        "window of a stream to the next, alone or chained in a WindowFilter.";
    zyvra::sliding_filters::define_module(
        m, {.has_zero_phase_lowpass = false, .notch_accepts_scale = false, .dc_takes_scale = true});
}
