// Binding code of the two signal-quality modules (channel_pick and quality_check): the rate a
// band information is taken at, the band information and its eight features as one array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <zyvra/quality/signal_quality.hpp>

namespace zyvra::quality_binding {

namespace py = pybind11;

// The sampling rate as the band information reads it (fftfreq(n, 1 / fs)): a plain int or
// float zero raises ZeroDivisionError as 1 / fs does, after an empty segment has raised the
// transform's ValueError.
double rate(py::handle fs, std::size_t n);

// Band information of a raw 1-D segment, computed without the GIL.
quality::BandInformation band_information(py::handle datum, py::handle fs);

// The eight band values as one array: float64, or int64 zeros when there is no power (as
// numpy.array makes of the integer zeros).
py::array band_feature_array(const quality::BandInformation& info);

}  // namespace zyvra::quality_binding
