// Windowed filtering: a signal that arrives in chunks is filtered as one continuous signal by
// carrying the direct-form II transposed delay line of scipy.signal.lfilter from chunk to
// chunk: lfilter(b, a, x, zi=z) -> (y, zf) along the last axis, with zi shapes checked and
// broadcast as lfilter does. An empty chunk leaves the delay line as it was. A chain of such
// filters gives the same numbers as running its members one after the other.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zyvra::dsp {

// How a delay-line array of shape `z_shape` is laid over a chunk of shape `x_shape`:
// filtering runs along the last axis, so z must have x's number of dimensions, the state
// length on the last axis and, on every other axis, x's extent or 1 (broadcast).
struct StateLayout {
    std::vector<std::size_t> shape;  // full state shape: x_shape with the last axis = order
    std::size_t rows = 0;            // signals in the chunk (product of the leading axes)
    std::size_t length = 0;          // samples per signal
    std::size_t order = 0;           // delay-line values per signal
};

// lfilter runs along the last axis, which an input without axes (a scalar, a 0-d array) lacks:
// ValueError "selected axis is out of range", raised before its values are looked at.
void require_last_axis(std::size_t ndim);

// Throws ValueError with lfilter's messages when z does not fit x.
StateLayout state_layout(std::span<const std::size_t> x_shape,
                         std::span<const std::size_t> z_shape, std::size_t order);

// A delay-line array where it lies: its shape (checked by state_layout) and its strides,
// counted in elements.
struct StateView {
    const double* data = nullptr;
    std::span<const std::size_t> shape;
    std::span<const std::ptrdiff_t> strides;
};

// lfilter(b, a, x, zi=z) -> (y, zf) over a chunk whose shapes state_layout has settled, into
// buffers the caller made: y (x's size) and zf (layout.rows x layout.order, row-major). Each
// of the layout.rows signals of layout.length samples (row-major x) is filtered from its own
// delay line, z read where it lies and repeated over the axes it is broadcast along; zf holds
// the final states. Checks b and a as lfilter does (non-empty, a[0] != 0) even for empty
// chunks, whose final state is z itself.
void window_lfilter(std::span<const double> b, std::span<const double> a,
                    std::span<const double> x, std::span<double> y, const StateView& z,
                    const StateLayout& layout, std::span<double> zf);

// The fusion plan of a filter chain. Neighbouring members that each filter the same single
// signal from their own delay line (a "run") are filtered in passes of several members at once
// (lfilter_cascade), so their recursions overlap; the numbers are those of one member after the
// other. A run is cut into passes of two, with one pass of three where a member would otherwise
// be left to run alone (odd runs). Given how many members of the run are left, counting the
// current one (a caller need look no further than kFusionLookahead), returns how many of them
// the next pass takes.
constexpr std::size_t kFusionLookahead = 4;
std::size_t fused_pass_length(std::size_t run_left);

class LinearFilter;

// Part of a lane's signal: n samples of x, `x_stride` elements apart, filtered into n
// contiguous samples of y (which may be the memory of x when the stride is 1).
struct LaneSegment {
    const double* x;
    std::ptrdiff_t x_stride;
    double* y;
    std::size_t n;
};

// One signal path of a joint pass: its filters in cascade, each from its own delay line
// (states[i]: filters[i]->state_size() values, moved on to the final state), over its
// segments in order, the delay lines carried from each segment to the next.
struct FilterLane {
    std::span<const LinearFilter* const> filters;
    std::span<double* const> states;
    std::span<const LaneSegment> segments;
};

// Filters independent lanes (no delay line in two of them), each exactly as running its
// filters one after the other over its segments one after the other would. Lanes of a single
// filter and a single contiguous segment of equal length whose filters have equal state sizes
// are filtered two at a time side by side, so that their recursions overlap; every other lane
// runs its filters in passes as the fusion plan cuts them.
void filter_lanes(std::span<const FilterLane> lanes);

}  // namespace zyvra::dsp
