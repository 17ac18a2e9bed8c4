// Overlapping windows of a features-by-epochs matrix as a strided view of its storage: the
// transpose cut into consecutive runs of N epochs with step 1, each run laid out epochs by
// features, with every axis of length 1 dropped (scikit-image's view_as_windows over the
// transposed matrix with window (N, features), then numpy.squeeze). Nothing is copied, so a
// write into a window reaches the input and every window that overlaps it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zyvra::dsp {

// The view's geometry: up to three axes, strides in bytes.
struct WindowView {
    std::size_t ndim = 0;
    std::array<std::ptrdiff_t, 3> shape{};
    std::array<std::ptrdiff_t, 3> strides{};
};

// The windows of N epochs over a two-axis matrix of `features` rows and `epochs` columns with
// the given byte strides. Only the cuts that succeed with at least two features and two epochs
// are described here (1 <= N <= epochs): the result has shape (epochs - N + 1, N, features),
// with the leading axis dropped for a single window and the middle one for N = 1. Every other
// case (a single row or column, N out of range) is nullopt: the caller takes the general path,
// whose errors are the libraries' own.
std::optional<WindowView> epoch_windows(std::ptrdiff_t features, std::ptrdiff_t epochs,
                                        std::ptrdiff_t feature_stride,
                                        std::ptrdiff_t epoch_stride, std::int64_t n);

}  // namespace zyvra::dsp
