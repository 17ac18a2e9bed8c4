// Block-wise cleaning shared by the online EEG cleaning (sleep_helpers.preprocess_data_online,
// KOVa_Calculator.preprocess_data_online) and asr_reduced.asr_process: whole blocks of a
// channels-by-samples array go to a cleaner's transform in time order and each result is
// written back over its block.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace zyvra::cleaning_blocks {

namespace py = pybind11;

// For i = 0, L, 2L, ... with i + L at most the number of columns: work[:, i:i+L] =
// cleaner.transform(work[:, i:i+L]). A trailing part shorter than L is left as it is; a
// negative L cleans nothing. work is a C-ordered rows × n float64 array.
void transform_blocks(const py::array& work, py::handle cleaner, py::ssize_t length);

// work[row, :] = values, read in place when values is a float64 run of the row's length
// (numpy's assignment, with its broadcasting and errors, otherwise).
void assign_row(const py::array& work, py::ssize_t row, py::handle values);

// The online cleaning of a window of multichannel EEG (channels by samples): row r through
// filters[r].filter_data (without filters, the rows are copied as float64), then, with a
// cleaner, each whole block of int(fs * window_s) samples through cleaner.transform. Returns a
// new rows × n float64 array; data is not changed.
py::array clean_online(py::handle data, py::handle fs, py::handle filters, py::handle cleaner,
                       py::handle window_s);

}  // namespace zyvra::cleaning_blocks
