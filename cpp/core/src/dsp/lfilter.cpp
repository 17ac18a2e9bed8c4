// Direct form II transposed filtering in the order of operations scipy's compiled
// lfilter uses, and the steady-state solve of scipy.signal.lfilter_zi.
#include "zyvra/dsp/lfilter.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <string>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

// b and a divided by a[0] and zero-padded to a common length, as scipy's filter loop does.
struct Normalised {
    std::vector<double> b, a;
};

Normalised normalise(std::span<const double> b, std::span<const double> a) {
    if (b.empty())
        throw ValueError("Parameter b is not a non-empty 1d array, since b.shape=(0,)!");
    if (a.empty())
        throw ValueError("Parameter a is not a non-empty 1d array, since a.shape=(0,)!");
    if (a[0] == 0.0) throw ValueError("BUG: filter coefficient a[0] == 0 not supported yet");
    const std::size_t n = std::max(a.size(), b.size());
    Normalised r{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    const double a0 = a[0];
    for (std::size_t i = 0; i < b.size(); ++i) r.b[i] = b[i] / a0;
    for (std::size_t i = 0; i < a.size(); ++i) r.a[i] = a[i] / a0;
    return r;
}

void run(const Normalised& c, const double* x, std::ptrdiff_t xs, double* y, std::ptrdiff_t ys,
         std::size_t n, double* z) {
    const std::size_t len = c.b.size();
    const double* b = c.b.data();
    const double* a = c.a.data();
    if (len == 1) {
        for (std::size_t k = 0; k < n; ++k) y[k * ys] = x[k * xs] * b[0];
        return;
    }
    // Common low orders get fixed-size loops the compiler can keep in registers; the
    // arithmetic is the same as in the general loop.
    auto general = [&]() {
        for (std::size_t k = 0; k < n; ++k) {
            const double xn = x[static_cast<std::ptrdiff_t>(k) * xs];
            const double yn = z[0] + b[0] * xn;
            for (std::size_t i = 0; i + 2 < len; ++i)
                z[i] = z[i + 1] + xn * b[i + 1] - yn * a[i + 1];
            z[len - 2] = xn * b[len - 1] - yn * a[len - 1];
            y[static_cast<std::ptrdiff_t>(k) * ys] = yn;
        }
    };
    if (len == 3) {
        double z0 = z[0], z1 = z[1];
        const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
        for (std::size_t k = 0; k < n; ++k) {
            const double xn = x[static_cast<std::ptrdiff_t>(k) * xs];
            const double yn = z0 + b0 * xn;
            z0 = z1 + xn * b1 - yn * a1;
            z1 = xn * b2 - yn * a2;
            y[static_cast<std::ptrdiff_t>(k) * ys] = yn;
        }
        z[0] = z0;
        z[1] = z1;
    } else {
        general();
    }
}

}  // namespace

std::size_t lfilter_state_size(std::span<const double> b, std::span<const double> a) {
    const std::size_t n = std::max(a.size(), b.size());
    return n == 0 ? 0 : n - 1;
}

std::vector<double> lfilter_zi(std::span<const double> b_in, std::span<const double> a_in) {
    std::size_t start = 0;
    while (a_in.size() - start > 1 && a_in[start] == 0.0) ++start;
    if (a_in.size() - start < 1)
        throw ValueError("There must be at least one nonzero `a` coefficient.");
    std::vector<double> a(a_in.begin() + static_cast<std::ptrdiff_t>(start), a_in.end());
    std::vector<double> b(b_in.begin(), b_in.end());
    if (a[0] != 1.0) {
        const double a0 = a[0];
        for (double& v : b) v = v / a0;
        for (double& v : a) v = v / a0;
    }
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0.0);
    b.resize(n, 0.0);
    if (n < 2) throw ValueError("The length of `a` along the last axis must be at least 2.");
    const auto m = static_cast<Eigen::Index>(n - 1);
    // I - companion(a).T: first column holds 1 + a[1] / a[0] on top and a[i] / a[0] below,
    // the superdiagonal -1.
    Eigen::MatrixXd ima = Eigen::MatrixXd::Identity(m, m);
    for (Eigen::Index i = 0; i < m; ++i) {
        ima(i, 0) -= -a[static_cast<std::size_t>(i) + 1] / a[0];
        if (i + 1 < m) ima(i, i + 1) -= 1.0;
    }
    Eigen::VectorXd rhs(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto k = static_cast<std::size_t>(i) + 1;
        rhs(i) = b[k] - a[k] * b[0];
    }
    Eigen::VectorXd zi = ima.partialPivLu().solve(rhs);
    return {zi.data(), zi.data() + m};
}

void lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
             std::span<double> y, std::span<double> zi) {
    if (y.size() != x.size()) throw ValueError("lfilter: output length differs from input");
    lfilter_strided(b, a, x.data(), 1, y.data(), 1, x.size(), zi);
}

void lfilter_strided(std::span<const double> b, std::span<const double> a, const double* x,
                     std::ptrdiff_t x_stride, double* y, std::ptrdiff_t y_stride, std::size_t n,
                     std::span<double> zi) {
    const Normalised c = normalise(b, a);
    const std::size_t nz = c.b.size() - 1;
    if (zi.size() != nz)
        throw ValueError("Unexpected shape for zi: expected (" + std::to_string(nz) +
                         ",), found (" + std::to_string(zi.size()) + ",).");
    run(c, x, x_stride, y, y_stride, n, zi.data());
}

}  // namespace zyvra::dsp
