// zyvratoolkit.utils.SlidingFilters: stateful windowed filters and the WindowFilter chain,
// with the zero-phase low-pass; the notch accepts (and ignores) a starting level.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module.hpp"
#include "sliding_filters.hpp"

ZYVRA_MODULE(SlidingFilters, m) {
    m.doc() =
        "Filters that carry their state from one window of a stream to the next, alone or\n"
        "chained in a WindowFilter, so that successive windows are filtered as one signal.";
    zyvra::sliding_filters::define_module(
        m, {.has_zero_phase_lowpass = true, .notch_accepts_scale = true, .dc_takes_scale = false});
}
