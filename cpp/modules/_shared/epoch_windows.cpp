/*
 * Cuts a features-by-epochs matrix into overlapping windows of consecutive epochs. cut_epochs
 * first tries to compute the shape and strides of the final view directly, and falls back to
 * general_cut, which performs the same steps through Python calls, whenever a precondition fails
 * or no view can be described.
 */
#include "epoch_windows.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>
#include <zyvra/dsp/sliding_windows.hpp>

#include "callables.hpp"
#include "numbers.hpp"

namespace zyvra::epoch_windows {

namespace gl = zyvra::glue;

namespace {

constinit gl::Lazy np_ndarray("numpy.ndarray");
constinit gl::Lazy np_squeeze("numpy.squeeze");

py::object general_cut(py::handle data, py::handle num_epoch, py::handle view_as_windows) {
    py::object d1 = data.attr("T");
    py::object s1 = d1.attr("shape");
    d1 = d1.attr("reshape")(py::make_tuple(s1[py::int_(0)], 1, s1[py::int_(1)]));
    py::object n_feature = data.attr("shape")[py::int_(0)];
    // For 5 features, 100 epochs and num_epoch 10, the shape goes from (100, 1, 5) to (100, 5),
    // the windows are (91, 1, 10, 5) and the last squeeze gives (91, 10, 5).
    d1 = np_squeeze(d1);
    py::object split = view_as_windows(d1, py::make_tuple(num_epoch, n_feature));
    return np_squeeze(split);
}

}  // namespace

const char* const kEpochsDoc = R"(Split data into epochs using sliding window approach.

Args:
    data: Input data array
    num_epoch: Number of epochs to create

Returns:
    Numpy array with data split into epochs)";

py::object cut_epochs(py::handle data, py::handle num_epoch, py::handle view_as_windows,
                      py::handle original) {
    // The exact type test sends ndarray subclasses to the general path, where their own overrides
    // of these steps still apply.
    if (view_as_windows.is(original) && py::type::handle_of(data).is(np_ndarray.get()) &&
        py::isinstance<py::int_>(num_epoch)) {
        auto arr = py::reinterpret_borrow<py::array>(data);
        // A count beyond 2**53 (or a bool) takes the general path.
        const std::optional<double> n = gl::exact_double(num_epoch);
        if (arr.ndim() == 2 && n) {
            const auto view = zyvra::dsp::epoch_windows(arr.shape(0), arr.shape(1),
                                                        arr.strides(0), arr.strides(1),
                                                        static_cast<std::int64_t>(*n));
            if (view) {
                // Only the first ndim entries are meaningful, as the number of axes left after
                // squeezing varies.
                std::vector<py::ssize_t> shape(view->shape.begin(),
                                               view->shape.begin() + view->ndim);
                std::vector<py::ssize_t> strides(view->strides.begin(),
                                                 view->strides.begin() + view->ndim);
                // The view keeps the input as its base and its writeability.
                return py::array(arr.dtype(), shape, strides, arr.data(), arr);
            }
        }
    }
    // Also reached when no view came back, so the Python steps decide the result or the error.
    return general_cut(data, num_epoch, view_as_windows);
}

}  // namespace zyvra::epoch_windows
