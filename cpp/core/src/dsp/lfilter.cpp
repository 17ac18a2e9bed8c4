// Direct form II transposed filtering in the order of operations scipy's compiled
// lfilter uses, and the steady state of scipy.signal.lfilter_zi, solved in closed form with
// exact sums (accurate whatever the conditioning, with no particular BLAS order to follow).
#include "zyvra/dsp/lfilter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

// Two doubles advanced together. With GCC and Clang this is a SIMD register; each lane gets
// exactly the scalar operations (no contraction into fused multiply-adds is allowed).
#if defined(__GNUC__)
using Pair = double __attribute__((vector_size(16)));
#else
struct Pair {
    double v[2];
    double operator[](int i) const { return v[i]; }
    friend Pair operator+(Pair p, Pair q) { return {p.v[0] + q.v[0], p.v[1] + q.v[1]}; }
    friend Pair operator-(Pair p, Pair q) { return {p.v[0] - q.v[0], p.v[1] - q.v[1]}; }
    friend Pair operator*(Pair p, Pair q) { return {p.v[0] * q.v[0], p.v[1] * q.v[1]}; }
};
#endif

#if defined(__GNUC__)
[[gnu::always_inline]]
#endif
inline Pair load_pair(const double* p) {
    return Pair{p[0], p[1]};
}

// The recursion of scipy's filter loop for M state values, in its order of operations:
//   y = z[0] + b[0] x;  z[i] = (z[i+1] + x b[i+1]) - y a[i+1];  z[M-1] = x b[M] - y a[M].
// Short delay lines (up to 4 values: second-order sections, order-2 band-passes) sit in
// registers one value each: the recursion's chain from y to the next y is then a multiply, a
// subtraction and an addition, nothing more. Longer ones sit as pairs (z[0], z[1]),
// (z[2], z[3]), ... each updated at once, which saves more instructions than the shuffles
// the pairs put on that chain cost. The value shifted in past the end of the last pair is
// -0.0, which added to any v gives v bit for bit, so the last state value comes out exactly
// as x b[M] - y a[M]. b and a hold b[0] then b[1...] padded with zeros to whole pairs.
// Always inlined: the state must stay in registers, whatever the size of this unit (the many
// fused-cascade instances would otherwise exhaust the compiler's inlining budget).
#if defined(__GNUC__)
#define ZYVRA_INLINE [[gnu::always_inline]] inline
#else
#define ZYVRA_INLINE inline
#endif

template <std::size_t M>
class PairedState {
public:
    ZYVRA_INLINE PairedState(const double* b, const double* a, const double* zio) : b_(b), a_(a) {
        if constexpr (kScalar) {
#pragma GCC unroll 16
            for (std::size_t i = 0; i < M; ++i) s_[i] = zio[i];
        } else {
#pragma GCC unroll 16
            for (std::size_t j = 0; j < P; ++j)
                z_[j] = Pair{zio[2 * j], 2 * j + 1 < M ? zio[2 * j + 1] : -0.0};
        }
    }

    ZYVRA_INLINE void store(double* zio) const {
        if constexpr (kScalar) {
#pragma GCC unroll 16
            for (std::size_t i = 0; i < M; ++i) zio[i] = s_[i];
        } else {
#pragma GCC unroll 16
            for (std::size_t j = 0; j < P; ++j) {
                zio[2 * j] = z_[j][0];
                if (2 * j + 1 < M) zio[2 * j + 1] = z_[j][1];
            }
        }
    }

    ZYVRA_INLINE double step(double xn) {
        if constexpr (kScalar) {
            const double yn = s_[0] + b_[0] * xn;
#pragma GCC unroll 16
            for (std::size_t i = 0; i + 1 < M; ++i)
                s_[i] = (s_[i + 1] + xn * b_[i + 1]) - yn * a_[i + 1];
            s_[M - 1] = xn * b_[M] - yn * a_[M];
            return yn;
        } else {
            const double yn = z_[0][0] + b_[0] * xn;
            const Pair xv{xn, xn}, yv{yn, yn};
#pragma GCC unroll 16
            for (std::size_t j = 0; j < P; ++j) {
                const Pair next{2 * j + 1 < M ? z_[j][1] : -0.0, j + 1 < P ? z_[j + 1][0] : -0.0};
                z_[j] = next + xv * load_pair(b_ + 1 + 2 * j) - yv * load_pair(a_ + 1 + 2 * j);
            }
            return yn;
        }
    }

private:
    static constexpr bool kScalar = M <= 4;
    static constexpr std::size_t P = (M + 1) / 2;
    const double* b_;
    const double* a_;
    double s_[kScalar ? M : 1];
    Pair z_[kScalar ? 1 : P];
};

template <std::size_t M>
void run_pairs(const double* b, const double* a, const double* x, std::ptrdiff_t xs, double* y,
               std::ptrdiff_t ys, std::size_t n, double* zio) {
    PairedState<M> s(b, a, zio);
    for (std::size_t k = 0; k < n; ++k)
        y[static_cast<std::ptrdiff_t>(k) * ys] = s.step(x[static_cast<std::ptrdiff_t>(k) * xs]);
    s.store(zio);
}

template <std::size_t... Ms>
bool dispatch_pairs(std::size_t m, std::index_sequence<Ms...>, const double* b, const double* a,
                    const double* x, std::ptrdiff_t xs, double* y, std::ptrdiff_t ys, std::size_t n,
                    double* z) {
    return ((m == Ms + 1 ? (run_pairs<Ms + 1>(b, a, x, xs, y, ys, n, z), true) : false) || ...);
}

// Two signals side by side, one per lane, each through its own filter of M state values
// (b0/a0 for the first, b1/a1 for the second; the same coefficients for rows of one signal
// set): every lane gets exactly the scalar recursion (same operations, same order), and the
// two recursions overlap.
template <std::size_t M>
void run_two_rows(const double* b0, const double* a0, const double* b1, const double* a1,
                  const double* x0, const double* x1, double* y0, double* y1, std::size_t n,
                  double* z0, double* z1) {
    Pair z[M], bv[M + 1], av[M + 1];
#pragma GCC unroll 17
    for (std::size_t i = 0; i <= M; ++i) {
        bv[i] = Pair{b0[i], b1[i]};
        av[i] = Pair{a0[i], a1[i]};
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < M; ++i) z[i] = Pair{z0[i], z1[i]};
    for (std::size_t k = 0; k < n; ++k) {
        const Pair xv{x0[k], x1[k]};
        const Pair yv = z[0] + bv[0] * xv;
#pragma GCC unroll 16
        for (std::size_t i = 0; i + 1 < M; ++i) z[i] = z[i + 1] + xv * bv[i + 1] - yv * av[i + 1];
        z[M - 1] = xv * bv[M] - yv * av[M];
        y0[k] = yv[0];
        y1[k] = yv[1];
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < M; ++i) {
        z0[i] = z[i][0];
        z1[i] = z[i][1];
    }
}

template <std::size_t... Ms>
bool dispatch_two_rows(std::size_t m, std::index_sequence<Ms...>, const double* b0,
                       const double* a0, const double* b1, const double* a1, const double* x0,
                       const double* x1, double* y0, double* y1, std::size_t n, double* z0,
                       double* z1) {
    return ((m == Ms + 1
                 ? (run_two_rows<Ms + 1>(b0, a0, b1, a1, x0, x1, y0, y1, n, z0, z1), true)
                 : false) ||
            ...);
}

// Filters in one pass: sample k leaves the last filter before sample k + 1 enters the first,
// so their recursions (each bound by its own latency) run side by side. Each state is a local
// of its own, so that it stays in registers.
template <std::size_t M1, std::size_t M2>
void run_cascade(const double* const* b, const double* const* a, double* const* z,
                 const double* x, std::ptrdiff_t xs, double* y, std::size_t n) {
    PairedState<M1> s1(b[0], a[0], z[0]);
    PairedState<M2> s2(b[1], a[1], z[1]);
    for (std::size_t k = 0; k < n; ++k)
        y[k] = s2.step(s1.step(x[static_cast<std::ptrdiff_t>(k) * xs]));
    s1.store(z[0]);
    s2.store(z[1]);
}

template <std::size_t M1, std::size_t M2, std::size_t M3>
void run_cascade(const double* const* b, const double* const* a, double* const* z,
                 const double* x, std::ptrdiff_t xs, double* y, std::size_t n) {
    PairedState<M1> s1(b[0], a[0], z[0]);
    PairedState<M2> s2(b[1], a[1], z[1]);
    PairedState<M3> s3(b[2], a[2], z[2]);
    for (std::size_t k = 0; k < n; ++k)
        y[k] = s3.step(s2.step(s1.step(x[static_cast<std::ptrdiff_t>(k) * xs])));
    s1.store(z[0]);
    s2.store(z[1]);
    s3.store(z[2]);
}

// Fused cascades for the common state sizes: first- and second-order sections and
// Butterworth designs of order 4 and 8 (band-passes of order 2 and 4).
constexpr std::size_t kFusedSizes[] = {1, 2, 4, 8};
constexpr std::size_t kSizes = std::size(kFusedSizes);

template <std::size_t I, std::size_t J>
bool cascade_two(const std::size_t* m, const double* const* b, const double* const* a,
                 double* const* z, const double* x, std::ptrdiff_t xs, double* y, std::size_t n) {
    if (m[0] != kFusedSizes[I] || m[1] != kFusedSizes[J]) return false;
    run_cascade<kFusedSizes[I], kFusedSizes[J]>(b, a, z, x, xs, y, n);
    return true;
}

template <std::size_t I, std::size_t J, std::size_t K>
bool cascade_three(const std::size_t* m, const double* const* b, const double* const* a,
                   double* const* z, const double* x, std::ptrdiff_t xs, double* y,
                   std::size_t n) {
    if (m[0] != kFusedSizes[I] || m[1] != kFusedSizes[J] || m[2] != kFusedSizes[K]) return false;
    run_cascade<kFusedSizes[I], kFusedSizes[J], kFusedSizes[K]>(b, a, z, x, xs, y, n);
    return true;
}

template <std::size_t... Is>
bool dispatch_two(std::index_sequence<Is...>, const std::size_t* m, const double* const* b,
                  const double* const* a, double* const* z, const double* x, std::ptrdiff_t xs,
                  double* y, std::size_t n) {
    return (cascade_two<Is / kSizes, Is % kSizes>(m, b, a, z, x, xs, y, n) || ...);
}

template <std::size_t... Is>
bool dispatch_three(std::index_sequence<Is...>, const std::size_t* m, const double* const* b,
                    const double* const* a, double* const* z, const double* x,
                    std::ptrdiff_t xs, double* y, std::size_t n) {
    return (cascade_three<Is / (kSizes * kSizes), Is / kSizes % kSizes, Is % kSizes>(
                m, b, a, z, x, xs, y, n) ||
            ...);
}

// Two signals side by side (as run_two_rows) beside a third signal through one filter (M2 = 0)
// or two in cascade, all in one loop: the three recursions overlap, each with exactly the
// operations it has alone.
struct PairSide {
    const double *b0, *a0, *b1, *a1;
    const double *x0, *x1;
    double *y0, *y1, *z0, *z1;
};

template <std::size_t M1, std::size_t M2, std::size_t P>
void run_cascade_beside_pair(const double* const* b, const double* const* a, double* const* z,
                             const double* x, std::ptrdiff_t xs, double* y, const PairSide& p,
                             std::size_t n) {
    PairedState<M1> s1(b[0], a[0], z[0]);
    // A one-filter run keeps an unused second state (never stepped, never stored).
    PairedState<(M2 == 0 ? 1 : M2)> s2(M2 ? b[1] : b[0], M2 ? a[1] : a[0], M2 ? z[1] : z[0]);
    Pair pz[P], bv[P + 1], av[P + 1];
#pragma GCC unroll 17
    for (std::size_t i = 0; i <= P; ++i) {
        bv[i] = Pair{p.b0[i], p.b1[i]};
        av[i] = Pair{p.a0[i], p.a1[i]};
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < P; ++i) pz[i] = Pair{p.z0[i], p.z1[i]};
    for (std::size_t k = 0; k < n; ++k) {
        const double v = s1.step(x[static_cast<std::ptrdiff_t>(k) * xs]);
        y[k] = M2 ? s2.step(v) : v;
        const Pair xv{p.x0[k], p.x1[k]};
        const Pair yv = pz[0] + bv[0] * xv;
#pragma GCC unroll 16
        for (std::size_t i = 0; i + 1 < P; ++i) pz[i] = pz[i + 1] + xv * bv[i + 1] - yv * av[i + 1];
        pz[P - 1] = xv * bv[P] - yv * av[P];
        p.y0[k] = yv[0];
        p.y1[k] = yv[1];
    }
    s1.store(z[0]);
    if (M2) s2.store(z[1]);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < P; ++i) {
        p.z0[i] = pz[i][0];
        p.z1[i] = pz[i][1];
    }
}

// The sizes run together: second-order sections and order-4 designs (order-2 band-passes).
constexpr std::size_t kBesideSizes[] = {2, 4};
constexpr std::size_t kBeside = std::size(kBesideSizes);

template <std::size_t I, std::size_t J, std::size_t K>
bool beside_one(const std::size_t* m, std::size_t count, std::size_t pm, const double* const* b,
                const double* const* a, double* const* z, const double* x, std::ptrdiff_t xs,
                double* y, const PairSide& p, std::size_t n) {
    // J == kBeside stands for a run of one filter.
    constexpr std::size_t M2 = J < kBeside ? kBesideSizes[J] : 0;
    if (m[0] != kBesideSizes[I] || pm != kBesideSizes[K] || count != (M2 ? 2u : 1u) ||
        (M2 && m[1] != M2))
        return false;
    run_cascade_beside_pair<kBesideSizes[I], M2, kBesideSizes[K]>(b, a, z, x, xs, y, p, n);
    return true;
}

template <std::size_t... Is>
bool dispatch_beside(std::index_sequence<Is...>, const std::size_t* m, std::size_t count,
                     std::size_t pm, const double* const* b, const double* const* a,
                     double* const* z, const double* x, std::ptrdiff_t xs, double* y,
                     const PairSide& p, std::size_t n) {
    constexpr std::size_t J = kBeside + 1;
    return (beside_one<Is / (J * kBeside), Is / kBeside % J, Is % kBeside>(m, count, pm, b, a, z,
                                                                          x, xs, y, p, n) ||
            ...);
}

}  // namespace

LinearFilter::LinearFilter(std::span<const double> b, std::span<const double> a) {
    if (b.empty()) throw ValueError("Parameter b is not a non-empty 1d array, since b.shape=(0,)!");
    if (a.empty()) throw ValueError("Parameter a is not a non-empty 1d array, since a.shape=(0,)!");
    if (a[0] == 0.0) throw ValueError("BUG: filter coefficient a[0] == 0 not supported yet");
    size_ = std::max(a.size(), b.size());
    if (2 * width() > inline_.size()) heap_.resize(2 * width());
    double* nb = heap_.empty() ? inline_.data() : heap_.data();
    double* na = nb + width();
    std::fill(nb + b.size(), nb + width(), 0.0);
    std::fill(na + a.size(), na + width(), 0.0);
    const double a0 = a[0];
    if (a0 == 1.0) {
        // Already normalised (as designs are): v / 1.0 is v.
        std::copy(b.begin(), b.end(), nb);
        std::copy(a.begin(), a.end(), na);
        return;
    }
    for (std::size_t i = 0; i < b.size(); ++i) nb[i] = b[i] / a0;
    for (std::size_t i = 0; i < a.size(); ++i) na[i] = a[i] / a0;
}

void lfilter_cascade(std::span<const LinearFilter* const> filters, std::span<double* const> z,
                     const double* x, std::ptrdiff_t x_stride, double* y, std::size_t n) {
    const std::size_t count = filters.size();
    if (count == 0 || count != z.size())
        throw ValueError("lfilter_cascade: one state per filter, at least one filter");
    const double* b[3];
    const double* a[3];
    std::size_t m[3];
    if (count <= 3) {
        for (std::size_t i = 0; i < count; ++i) {
            b[i] = filters[i]->b();
            a[i] = filters[i]->a();
            m[i] = filters[i]->state_size();
        }
        if (count == 2 && dispatch_two(std::make_index_sequence<kSizes * kSizes>{}, m, b, a,
                                       z.data(), x, x_stride, y, n))
            return;
        if (count == 3 && dispatch_three(std::make_index_sequence<kSizes * kSizes * kSizes>{}, m,
                                         b, a, z.data(), x, x_stride, y, n))
            return;
    }
    filters[0]->run(x, x_stride, y, 1, n, z[0]);
    for (std::size_t i = 1; i < count; ++i) filters[i]->run(y, 1, y, 1, n, z[i]);
}

void LinearFilter::run_rows(const double* x, double* y, std::size_t rows, std::size_t n,
                            double* z) const {
    const std::size_t m = state_size();
    std::size_t r = 0;
    // Rows two at a time for delay lines of up to 8 values (order-8 filters, order-4
    // band-passes); the rest one by one.
    if (m >= 1 && m <= 8)
        for (; r + 2 <= rows; r += 2)
            dispatch_two_rows(m, std::make_index_sequence<8>{}, b(), a(), b(), a(), x + r * n,
                              x + (r + 1) * n, y + r * n, y + (r + 1) * n, n, z + r * m,
                              z + (r + 1) * m);
    for (; r < rows; ++r) run(x + r * n, 1, y + r * n, 1, n, z + r * m);
}

bool lfilter_side_by_side(const LinearFilter& f0, const LinearFilter& f1, const double* x0,
                          const double* x1, double* y0, double* y1, std::size_t n, double* z0,
                          double* z1) {
    const std::size_t m = f0.state_size();
    if (m != f1.state_size() || m < 1 || m > 8) return false;
    return dispatch_two_rows(m, std::make_index_sequence<8>{}, f0.b(), f0.a(), f1.b(), f1.a(),
                             x0, x1, y0, y1, n, z0, z1);
}

bool lfilter_cascade_beside_pair(std::span<const LinearFilter* const> cascade,
                                 std::span<double* const> z, const double* x,
                                 std::ptrdiff_t x_stride, double* y, const LinearFilter& f0,
                                 const LinearFilter& f1, const double* x0, const double* x1,
                                 double* y0, double* y1, double* z0, double* z1, std::size_t n) {
    const std::size_t count = cascade.size();
    const std::size_t pm = f0.state_size();
    if (count < 1 || count > 2 || z.size() != count || f1.state_size() != pm) return false;
    const double* b[2];
    const double* a[2];
    std::size_t m[2];
    for (std::size_t i = 0; i < count; ++i) {
        b[i] = cascade[i]->b();
        a[i] = cascade[i]->a();
        m[i] = cascade[i]->state_size();
    }
    const PairSide p{f0.b(), f0.a(), f1.b(), f1.a(), x0, x1, y0, y1, z0, z1};
    return dispatch_beside(std::make_index_sequence<kBeside * (kBeside + 1) * kBeside>{}, m, count,
                           pm, b, a, z.data(), x, x_stride, y, p, n);
}

void LinearFilter::run(const double* x, std::ptrdiff_t xs, double* y, std::ptrdiff_t ys,
                       std::size_t n, double* z) const {
    const std::size_t len = size_;
    const double* b = this->b();
    const double* a = this->a();
    if (len == 1) {
        for (std::size_t k = 0; k < n; ++k)
            y[static_cast<std::ptrdiff_t>(k) * ys] = x[static_cast<std::ptrdiff_t>(k) * xs] * b[0];
        return;
    }
    // Up to 16 state values (order-8 band-passes) in registers.
    if (dispatch_pairs(len - 1, std::make_index_sequence<16>{}, b, a, x, xs, y, ys, n, z)) return;
    for (std::size_t k = 0; k < n; ++k) {
        const double xn = x[static_cast<std::ptrdiff_t>(k) * xs];
        const double yn = z[0] + b[0] * xn;
        for (std::size_t i = 0; i + 2 < len; ++i) z[i] = z[i + 1] + xn * b[i + 1] - yn * a[i + 1];
        z[len - 2] = xn * b[len - 1] - yn * a[len - 1];
        y[static_cast<std::ptrdiff_t>(k) * ys] = yn;
    }
}

namespace {

// A sum of doubles without rounding error: the running total is kept as non-overlapping
// partials (Shewchuk's algorithm, as Python's math.fsum) and rounded once, to nearest.
class ExactSum {
public:
    void add(double x) {
        std::size_t kept = 0;
        for (double y : partials_) {
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0) partials_[kept++] = lo;
            x = hi;
        }
        partials_.resize(kept);
        partials_.push_back(x);
    }

    // p * q exactly: the rounded product and its rounding error (a fused multiply-add).
    void add_product(double p, double q) {
        const double h = p * q;
        add(h);
        add(std::fma(p, q, -h));
    }

    double value() const {
        std::size_t n = partials_.size();
        if (n == 0) return 0.0;
        double hi = partials_[--n], lo = 0.0;
        while (n > 0) {
            const double x = hi, y = partials_[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        // Halfway between two doubles: the partials below decide the direction.
        if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
            const double y = lo * 2, x = hi + y;
            if (y == x - hi) hi = x;
        }
        return hi;
    }

private:
    std::vector<double> partials_;
};

// LU with partial pivoting of the row-major m x m matrix, then the solve for rhs. Returns
// false when a pivot is exactly zero, the test by which LAPACK (and so numpy.linalg.solve)
// reports a singular matrix; the solution then holds inf/nan.
bool lu_solve(std::vector<double> mat, std::size_t m, std::vector<double>& rhs) {
    auto at = [&](std::size_t r, std::size_t c) -> double& { return mat[r * m + c]; };
    bool regular = true;
    for (std::size_t j = 0; j < m; ++j) {
        std::size_t p = j;
        for (std::size_t i = j + 1; i < m; ++i)
            if (std::fabs(at(i, j)) > std::fabs(at(p, j))) p = i;
        if (p != j) {
            for (std::size_t c = 0; c < m; ++c) std::swap(at(j, c), at(p, c));
            std::swap(rhs[j], rhs[p]);
        }
        if (at(j, j) == 0.0) {
            regular = false;
            continue;
        }
        for (std::size_t i = j + 1; i < m; ++i) {
            const double l = at(i, j) / at(j, j);
            for (std::size_t c = j + 1; c < m; ++c) at(i, c) -= l * at(j, c);
            rhs[i] -= l * rhs[j];
        }
    }
    for (std::size_t k = m; k-- > 0;) {
        double s = rhs[k];
        for (std::size_t c = k + 1; c < m; ++c) s -= at(k, c) * rhs[c];
        rhs[k] = s / at(k, k);
    }
    return regular;
}

// The steady state in closed form. The system (I - companion(a).T) zi = b[1:] - a[1:] b[0]
// telescopes: with A = sum(a), B = sum(b) and the step response's final value y = B / A,
//   zi[i] = sum(b[i+1:]) - y sum(a[i+1:]) = N[i] / A,
//   N[i] = sum over k > i >= j of (b[k] a[j] - b[j] a[k])
//        = N[i-1] + sum over k of (b[k] a[i] - b[i] a[k]).
// A and N[i] are sums of exact products, summed exactly, so each zi[i] carries three
// roundings whatever the conditioning: the system's condition number grows as 1 / A, beyond
// 1e16 for narrow low-frequency bands of order 4 and more, where any elimination in double
// loses every digit. b and a must be finite and normalised (a[0] = 1).
std::vector<double> steady_state_exact(std::vector<double> b, std::vector<double> a) {
    const std::size_t m = a.size() - 1;
    // Powers of two bring the largest coefficients near 1, so that no product overflows;
    // a's scale cancels in N / A, b's is put back at the end.
    auto exponent = [](const std::vector<double>& v) {
        double top = 0.0;
        for (double c : v) top = std::max(top, std::fabs(c));
        return top == 0.0 ? 0 : std::ilogb(top);
    };
    const int eb = exponent(b), ea = exponent(a);
    for (double& c : b) c = std::ldexp(c, -eb);
    for (double& c : a) c = std::ldexp(c, -ea);
    ExactSum total;
    for (double c : a) total.add(c);
    const double sum_a = total.value();
    std::vector<double> zi(m);
    ExactSum n;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t k = 0; k <= m; ++k) {
            if (k == i) continue;
            n.add_product(b[k], a[i]);
            n.add_product(-b[i], a[k]);
        }
        zi[i] = std::ldexp(n.value() / sum_a, eb);
    }
    return zi;
}

}  // namespace

std::size_t lfilter_state_size(std::span<const double> b, std::span<const double> a) {
    const std::size_t n = std::max(a.size(), b.size());
    return n == 0 ? 0 : n - 1;
}

namespace {

std::vector<double> steady_state(std::span<const double> b_in, std::span<const double> a_in,
                                 bool& regular) {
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
    // (I - companion(a).T) zi = b[1:] - a[1:] * b[0], as scipy.signal.lfilter_zi states it.
    const std::size_t m = n - 1;
    std::vector<double> mat(m * m, 0.0);  // row-major m x m
    auto at = [&](std::size_t r, std::size_t c) -> double& { return mat[r * m + c]; };
    for (std::size_t r = 0; r < m; ++r) {
        at(r, r) = 1.0;
        at(r, 0) += a[r + 1];
        if (r + 1 < m) at(r, r + 1) -= 1.0;
    }
    std::vector<double> rhs(m);
    for (std::size_t r = 0; r < m; ++r) rhs[r] = b[r + 1] - a[r + 1] * b[0];
    // Elimination decides singularity as numpy does; its values serve only for coefficients
    // that are not finite (where inf/nan spread through it as through numpy's solve).
    regular = lu_solve(std::move(mat), m, rhs);
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(a.begin(), a.end(), finite) || !std::all_of(b.begin(), b.end(), finite))
        return rhs;
    return steady_state_exact(std::move(b), std::move(a));
}

}  // namespace

namespace {

// filtfilt asks for the same coefficients' steady state once per row: each thread keeps the
// last one it solved (NaN coefficients never compare equal, so they are solved afresh).
struct SolvedState {
    std::vector<double> b, a, zi;
    bool regular = true;
};

const SolvedState& steady_state_of(std::span<const double> b, std::span<const double> a) {
    thread_local SolvedState last;
    const bool same = last.b.size() == b.size() && last.a.size() == a.size() &&
                      std::equal(b.begin(), b.end(), last.b.begin()) &&
                      std::equal(a.begin(), a.end(), last.a.begin()) && !last.zi.empty();
    if (!same) {
        SolvedState s;
        s.zi = steady_state(b, a, s.regular);
        s.b.assign(b.begin(), b.end());
        s.a.assign(a.begin(), a.end());
        last = std::move(s);
    }
    return last;
}

}  // namespace

std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a) {
    return steady_state_of(b, a).zi;
}

std::vector<double> lfilter_zi_checked(std::span<const double> b, std::span<const double> a) {
    const SolvedState& s = steady_state_of(b, a);
    if (!s.regular) throw LinAlgError("Singular matrix");
    return s.zi;
}

void lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
             std::span<double> y, std::span<double> zi) {
    if (y.size() != x.size()) throw ValueError("lfilter: output length differs from input");
    lfilter_strided(b, a, x.data(), 1, y.data(), 1, x.size(), zi);
}

void lfilter_strided(std::span<const double> b, std::span<const double> a, const double* x,
                     std::ptrdiff_t x_stride, double* y, std::ptrdiff_t y_stride, std::size_t n,
                     std::span<double> zi) {
    const LinearFilter f(b, a);
    const std::size_t nz = f.state_size();
    if (zi.size() != nz)
        throw ValueError("Unexpected shape for zi: expected (" + std::to_string(nz) +
                         ",), found (" + std::to_string(zi.size()) + ",).");
    f.run(x, x_stride, y, y_stride, n, zi.data());
}

}  // namespace zyvra::dsp
