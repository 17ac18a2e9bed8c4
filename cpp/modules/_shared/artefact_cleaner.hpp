// The C++ side of zyvratoolkit.utils.asr_reduced.ASR instances, shared with the modules that
// clean blocks with them, so that an ASR used as it is can be run on an array's blocks in place
// without a Python call per block.
#pragma once

#include <pybind11/pybind11.h>

#include <zyvra/body/artefact_clamp.hpp>

namespace zyvra::cleaning_blocks {

namespace py = pybind11;

struct ArtefactCleaner {
    explicit ArtefactCleaner(double cutoff) : clamp(cutoff) {}
    body::ComponentClamp clamp;
    py::object fs, window_len_s, cutoff;
    // Written by the owners after fit (None or a 4 × 8 table), never read here.
    py::object zi = py::none(), zi_ = py::none();
};

}  // namespace zyvra::cleaning_blocks
