// Chunk-by-chunk filtering with a carried delay line, and the default-padded zero-phase
// filter, both on top of the lfilter core so every path runs the same recursion.
#include "zyvra/dsp/window_filter.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <string>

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

std::vector<double> steady_state(std::span<const double> b, std::span<const double> a) {
    std::vector<double> zi = lfilter_zi(b, a);  // validates a and the lengths first
    // scipy's LAPACK solve refuses a system whose partial-pivot LU meets an exact zero
    // pivot (a pole at z = 1, as in a notch at 0 Hz or a DC blocker with alpha 1); Eigen
    // would quietly return a number, so look at the same factorisation's pivots.
    std::size_t start = 0;
    while (a.size() - start > 1 && a[start] == 0.0) ++start;
    const std::size_t n = std::max(a.size() - start, b.size());
    const auto m = static_cast<Eigen::Index>(n - 1);
    Eigen::MatrixXd ima = Eigen::MatrixXd::Identity(m, m);
    const double a0 = a[start];
    for (Eigen::Index i = 0; i < m; ++i) {
        const std::size_t k = start + static_cast<std::size_t>(i) + 1;
        const double ak = k < a.size() ? (a0 != 1.0 ? a[k] / a0 : a[k]) : 0.0;
        ima(i, 0) -= -ak;
        if (i + 1 < m) ima(i, i + 1) -= 1.0;
    }
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(ima);
    for (Eigen::Index i = 0; i < m; ++i)
        if (lu.matrixLU()(i, i) == 0.0) throw SingularMatrixError();
    for (double v : zi)
        if (!std::isfinite(v)) throw SingularMatrixError();
    return zi;
}

StateLayout state_layout(std::span<const std::size_t> x_shape,
                         std::span<const std::size_t> z_shape, std::size_t order) {
    if (x_shape.empty()) throw ValueError("selected axis is out of range");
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

void broadcast_state(std::span<const double> z, std::span<const std::size_t> z_shape,
                     const StateLayout& layout, std::span<double> out) {
    const std::size_t nd = layout.shape.size();
    if (out.size() != layout.rows * layout.order)
        throw ValueError("broadcast_state: output size does not match the state layout");
    // Row-major strides of z, zero on the axes it is broadcast along.
    std::vector<std::size_t> stride(nd, 0);
    std::size_t step = 1;
    for (std::size_t k = nd; k-- > 0;) {
        stride[k] = (z_shape[k] == 1 && layout.shape[k] != 1) ? 0 : step;
        step *= z_shape[k];
    }
    if (step != z.size()) throw ValueError("broadcast_state: state size does not match its shape");
    std::vector<std::size_t> idx(nd, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::size_t src = 0;
        for (std::size_t k = 0; k < nd; ++k) src += idx[k] * stride[k];
        out[i] = z[src];
        for (std::size_t k = nd; k-- > 0;) {
            if (++idx[k] < layout.shape[k]) break;
            idx[k] = 0;
        }
    }
}

void window_lfilter(std::span<const double> b, std::span<const double> a,
                    std::span<const double> x, std::span<double> y, std::span<double> state,
                    const StateLayout& layout) {
    if (x.size() != layout.rows * layout.length || y.size() != x.size() ||
        state.size() != layout.rows * layout.order)
        throw ValueError("window_lfilter: buffer sizes do not match the state layout");
    if (layout.rows == 0 || layout.length == 0) {
        // Nothing to filter; still refuse coefficients lfilter would refuse. An empty
        // chunk leaves every delay line as it was.
        std::vector<double> probe(lfilter_state_size(b, a), 0.0);
        lfilter(b, a, {}, {}, probe);
        return;
    }
    for (std::size_t r = 0; r < layout.rows; ++r) {
        lfilter(b, a, x.subspan(r * layout.length, layout.length),
                y.subspan(r * layout.length, layout.length),
                state.subspan(r * layout.order, layout.order));
    }
}

void filtfilt_default(std::span<const double> b, std::span<const double> a,
                      std::span<const double> x, std::span<double> y) {
    if (y.size() != x.size()) throw ValueError("filtfilt: output length differs from input");
    const std::size_t edge = 3 * std::max(a.size(), b.size());
    const std::size_t n = x.size();
    if (n <= edge)
        throw ValueError(
            "The length of the input vector x must be greater than padlen, which is " +
            std::to_string(edge) + ".");
    const std::vector<double> zi = lfilter_zi(b, a);

    // Odd extension: 2*x[0] - x[edge..1] before, 2*x[-1] - x[-2..-edge-1] after.
    std::vector<double> ext(n + 2 * edge);
    for (std::size_t i = 0; i < edge; ++i) ext[i] = 2 * x[0] - x[edge - i];
    for (std::size_t i = 0; i < n; ++i) ext[edge + i] = x[i];
    for (std::size_t i = 0; i < edge; ++i) ext[edge + n + i] = 2 * x[n - 1] - x[n - 2 - i];

    std::vector<double> z(zi.size());
    const double x0 = ext.front();
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * x0;
    lfilter(b, a, ext, ext, z);

    // Backward pass over the reversed forward output, started from its last sample.
    const double y0 = ext.back();
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * y0;
    lfilter_strided(b, a, ext.data() + ext.size() - 1, -1, ext.data() + ext.size() - 1, -1,
                    ext.size(), z);
    for (std::size_t i = 0; i < n; ++i) y[i] = ext[edge + i];
}

}  // namespace zyvra::dsp
