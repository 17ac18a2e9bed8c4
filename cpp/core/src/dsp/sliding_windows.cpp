/*
 * Works out the shape and strides of overlapping windows of n epochs without touching any data.
 */
#include <zyvra/dsp/sliding_windows.hpp>

namespace zyvra::dsp {

std::optional<WindowView> epoch_windows(std::ptrdiff_t features, std::ptrdiff_t epochs,
                                        std::ptrdiff_t feature_stride,
                                        std::ptrdiff_t epoch_stride, std::int64_t n) {
    if (features < 2 || epochs < 2 || n < 1 || n > epochs) return std::nullopt;
    // Full window view: (epochs - n + 1, 1, n, features); the axes of length 1 go.
    const std::ptrdiff_t count = epochs - static_cast<std::ptrdiff_t>(n) + 1;
    WindowView v;
    auto add = [&v](std::ptrdiff_t extent, std::ptrdiff_t stride) {
        // Five epochs of three features with n = 2 give shape (4, 2, 3), while n = 1 gives (5, 3).
        if (extent == 1) return;
        v.shape[v.ndim] = extent;
        v.strides[v.ndim] = stride;
        ++v.ndim;
    };
    // The window and in-window axes share epoch_stride, so moving one window on shifts the view by
    // one epoch.
    add(count, epoch_stride);
    add(static_cast<std::ptrdiff_t>(n), epoch_stride);
    add(features, feature_stride);
    return v;
}

}  // namespace zyvra::dsp
