// Chunk-by-chunk filtering with a carried delay line, on top of the lfilter core so every
// path runs the same recursion.
#include "zyvra/dsp/window_filter.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zyvra/core/errors.hpp"
#include "zyvra/dsp/lfilter.hpp"

namespace zyvra::dsp {

namespace {

// numpy's tuple formatting as lfilter's compiled check prints it: "(3,1)" and "(8,)".
std::string shape_text(std::span<const std::size_t> shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ",";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    return s + ")";
}

}  // namespace

void require_last_axis(std::size_t ndim) {
    if (ndim == 0) throw ValueError("selected axis is out of range");
}

StateLayout state_layout(std::span<const std::size_t> x_shape,
                         std::span<const std::size_t> z_shape, std::size_t order) {
    require_last_axis(x_shape.size());
    if (z_shape.size() < x_shape.size())
        throw ValueError("object of too small depth for desired array");
    if (z_shape.size() > x_shape.size())
        throw ValueError("object too deep for desired array");
    StateLayout l;
    l.shape.assign(x_shape.begin(), x_shape.end());
    l.shape.back() = order;
    l.order = order;
    l.length = x_shape.back();
    l.rows = 1;
    for (std::size_t k = 0; k + 1 < x_shape.size(); ++k) l.rows *= x_shape[k];
    bool fits = z_shape.back() == order;
    for (std::size_t k = 0; fits && k + 1 < x_shape.size(); ++k)
        fits = z_shape[k] == x_shape[k] || z_shape[k] == 1;
    if (!fits) {
        const std::string sep = x_shape.size() == 1 ? " " : "  ";
        throw ValueError("Unexpected shape for zi:" + sep + "expected " + shape_text(l.shape) +
                         ", found " + shape_text(z_shape) + ".");
    }
    return l;
}

namespace {

// Copies z into the full rows x order layout `out`, repeating it over broadcast axes.
void broadcast_state(const StateView& z, const StateLayout& layout, std::span<double> out) {
    const std::size_t nd = layout.shape.size();
    if (z.shape.size() != nd || z.strides.size() != nd)
        throw ValueError("window_lfilter: the state's shape does not match the state layout");
    // z's strides, zero on the axes it is broadcast along.
    std::vector<std::ptrdiff_t> stride(nd, 0);
    for (std::size_t k = 0; k < nd; ++k)
        stride[k] = (z.shape[k] == 1 && layout.shape[k] != 1) ? 0 : z.strides[k];
    std::vector<std::size_t> idx(nd, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::ptrdiff_t src = 0;
        for (std::size_t k = 0; k < nd; ++k) src += static_cast<std::ptrdiff_t>(idx[k]) * stride[k];
        out[i] = z.data[src];
        for (std::size_t k = nd; k-- > 0;) {
            if (++idx[k] < layout.shape[k]) break;
            idx[k] = 0;
        }
    }
}

}  // namespace

void window_lfilter(std::span<const double> b, std::span<const double> a,
                    std::span<const double> x, std::span<double> y, const StateView& z,
                    const StateLayout& layout, std::span<double> zf) {
    if (x.size() != layout.rows * layout.length || y.size() != x.size() ||
        zf.size() != layout.rows * layout.order)
        throw ValueError("window_lfilter: buffer sizes do not match the state layout");
    // Checks b and a as lfilter does, even when there is nothing to filter.
    const LinearFilter f(b, a);
    if (f.state_size() != layout.order)
        throw ValueError("window_lfilter: the state layout does not match the filter order");
    broadcast_state(z, layout, zf);
    // An empty chunk leaves every delay line as it was.
    if (layout.length > 0) f.run_rows(x.data(), y.data(), layout.rows, layout.length, zf.data());
}

std::size_t fused_pass_length(std::size_t run_left) {
    // Three at once only when one would otherwise be left over: two pairs overlap better than
    // a triple plus a lone member.
    if (run_left == 3) return 3;
    return run_left < 2 ? run_left : 2;
}

namespace {

bool runs_side_by_side(const FilterLane& l) {
    return l.filters.size() == 1 && l.segments.size() == 1 && l.segments[0].x_stride == 1;
}

// The lane from sample `skip` of its first segment on (the samples before it already filtered).
void run_lane(const FilterLane& lane, std::size_t skip = 0) {
    const std::size_t count = lane.filters.size();
    for (const LaneSegment& seg : lane.segments) {
        LaneSegment s = seg;
        s.x += static_cast<std::ptrdiff_t>(skip) * s.x_stride;
        s.y += skip;
        s.n -= skip;
        skip = 0;
        if (count == 0) {
            // No filter: the signal as it is.
            for (std::size_t k = 0; k < s.n; ++k) s.y[k] = s.x[static_cast<std::ptrdiff_t>(k) * s.x_stride];
            continue;
        }
        if (s.n == 0) continue;
        const double* x = s.x;
        std::ptrdiff_t stride = s.x_stride;
        for (std::size_t i = 0; i < count;) {
            const std::size_t pass = fused_pass_length(count - i);
            lfilter_cascade(lane.filters.subspan(i, pass), lane.states.subspan(i, pass), x,
                            stride, s.y, s.n);
            x = s.y;
            stride = 1;
            i += pass;
        }
    }
}

// Lanes i and j side by side (each of one filter and one segment of n samples), with a third
// lane's first n samples in the same loop when one fits (see lfilter_cascade_beside_pair);
// false when the two cannot run side by side. `done` marks the lanes that have run.
bool run_pair(std::span<const FilterLane> lanes, std::size_t i, std::size_t j,
              std::uint64_t& done) {
    const FilterLane &a = lanes[i], &b = lanes[j];
    const LaneSegment &sa = a.segments[0], &sb = b.segments[0];
    const std::size_t n = sa.n;
    for (std::size_t c = 0; c < lanes.size() && c < 64; ++c) {
        const FilterLane& l = lanes[c];
        if (c == i || c == j || (done >> c & 1) || l.segments.empty() || l.segments[0].n < n ||
            l.filters.size() < 1 || l.filters.size() > 2)
            continue;
        const LaneSegment& s = l.segments[0];
        if (lfilter_cascade_beside_pair(l.filters, l.states, s.x, s.x_stride, s.y,
                                        *a.filters[0], *b.filters[0], sa.x, sb.x, sa.y, sb.y,
                                        a.states[0], b.states[0], n)) {
            done |= std::uint64_t(1) << i | std::uint64_t(1) << j | std::uint64_t(1) << c;
            run_lane(l, n);
            return true;
        }
    }
    if (!lfilter_side_by_side(*a.filters[0], *b.filters[0], sa.x, sb.x, sa.y, sb.y, n,
                              a.states[0], b.states[0]))
        return false;
    done |= std::uint64_t(1) << i | std::uint64_t(1) << j;
    return true;
}

}  // namespace

void filter_lanes(std::span<const FilterLane> lanes) {
    for (const FilterLane& l : lanes)
        if (l.states.size() != l.filters.size())
            throw ValueError("filter_lanes: one delay line per filter");
    // Lanes already run (pairs and their company are looked for among the first 64 lanes).
    // Pairs first, each with a lane beside it when one fits; then every lane left alone.
    std::uint64_t done = 0;
    constexpr std::size_t kPaired = 64;
    const std::size_t paired = std::min(lanes.size(), kPaired);
    for (std::size_t i = 0; i < paired; ++i) {
        if ((done >> i & 1) || !runs_side_by_side(lanes[i])) continue;
        for (std::size_t j = i + 1; j < paired; ++j) {
            const FilterLane& b = lanes[j];
            if ((done >> j & 1) || !runs_side_by_side(b) ||
                b.segments[0].n != lanes[i].segments[0].n)
                continue;
            if (run_pair(lanes, i, j, done)) break;
        }
    }
    for (std::size_t i = 0; i < lanes.size(); ++i)
        if (i >= kPaired || !(done >> i & 1)) run_lane(lanes[i]);
}

}  // namespace zyvra::dsp
