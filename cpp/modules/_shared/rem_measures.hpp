// The eye-movement (REM) measures of one EOG channel that the sleep staging object and the
// onset analyser both offer as methods: the feature set (amplitude, dominant frequency, mean
// peak spacing and its reciprocal), each measure alone, as numpy float64 values and the
// integer 0 where fewer than two peaks are found.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::rem_measures {

namespace py = pybind11;

// {"amplitude", "frequency", "burst_duration", "burst_frequency"} of a 1-D EOG run at rate fs.
py::dict rem_feature_set(py::handle eog_signal, py::handle fs);

// The frequency of the largest real-FFT magnitude of a 1-D run.
py::object dominant_frequency(py::handle signal, py::handle fs);

// Mean spacing in seconds of the run's peaks, and its reciprocal; the integer 0 with fewer
// than two peaks.
py::object burst_duration(py::handle signal, py::handle fs);
py::object burst_frequency(py::handle signal, py::handle fs);

}  // namespace zyvra::rem_measures
