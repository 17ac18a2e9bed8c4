// The epoch cut of the focus models' feature columns, shared by focus_next (method epochs,
// with its fallback) and model_probe (function epochs, without): the features-by-epochs
// matrix transposed, reshaped to (epochs, 1, features), squeezed, cut by scikit-image's
// view_as_windows into windows of (num_epoch, features) and squeezed again.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::epoch_windows {

namespace py = pybind11;

// The cut of `data` into windows of `num_epoch` epochs, a view of data's storage. A plain
// two-axis array cut by the module's own view_as_windows (`view_as_windows` is what the module
// binds under that name now, `original` what it bound at load) is described without running
// Python code; anything else takes the steps through numpy and `view_as_windows`, so every
// failure is the libraries' own error.
py::object cut_epochs(py::handle data, py::handle num_epoch, py::handle view_as_windows,
                      py::handle original);

// The documentation string both editions carry after their signature line.
extern const char* const kEpochsDoc;

}  // namespace zyvra::epoch_windows
