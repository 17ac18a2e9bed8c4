// Mixed-radix passes in FFTPACK's self-sorting order (each pass reads radix-strided blocks
// and writes them in output order, so there is no bit-reversal step), Bluestein's algorithm
// for lengths with a large prime factor, and the even-length real transform on half as many
// complex points.
#include "zyvra/dsp/fft.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

// std::complex's operator* checks for NaN and infinities through a library call (C99
// Annex G), far slower than the plain formulas, which are what scipy's transforms compute.
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a * conj(b)
inline Complex mulc(Complex a, Complex b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

// Twiddle tables hold the forward roots exp(-2 pi i m / n); the backward transform uses
// their conjugates.
template <bool Fwd>
inline Complex twiddle(Complex a, Complex w) {
    return Fwd ? mul(a, w) : mulc(a, w);
}

// a * (-i) forward, a * i backward: a quarter turn in the transform's direction.
template <bool Fwd>
inline Complex quarter(Complex a) {
    return Fwd ? Complex(a.imag(), -a.real()) : Complex(-a.imag(), a.real());
}

// exp(-2 pi i m / n). The angle is folded into the first octant in integers, so roots that
// are symmetric (or exactly 1, -1, i, -i) come out exactly so, and evaluated in long double,
// so each root is the correctly rounded value in all but rare ties.
Complex root(std::size_t m, std::size_t n) {
    constexpr long double pi = 3.141592653589793238462643383279502884L;
    std::size_t p = 8 * (m % n);  // angle = 2 pi p / (8 n)
    const std::size_t full = 8 * n;
    bool neg_sin = false, neg_cos = false, swapped = false;
    if (p > full / 2) {
        p = full - p;
        neg_sin = true;
    }
    if (p > full / 4) {
        p = full / 2 - p;
        neg_cos = true;
    }
    if (p > full / 8) {
        p = full / 4 - p;
        swapped = true;
    }
    const long double angle =
        pi * static_cast<long double>(p) / (4.0L * static_cast<long double>(n));
    double c = static_cast<double>(std::cos(angle));
    double s = static_cast<double>(std::sin(angle));
    if (swapped) std::swap(c, s);
    if (neg_cos) c = -c;
    if (neg_sin) s = -s;
    return {c, -s};
}

// ---- butterflies: y_q = sum_j a_j w^(j q) in place, w = exp(-+2 pi i / radix) ----

template <bool Fwd>
struct Radix2 {
    static constexpr std::size_t size = 2;
    void operator()(Complex* a) const {
        const Complex t = a[0] - a[1];
        a[0] += a[1];
        a[1] = t;
    }
};

template <bool Fwd>
struct Radix3 {
    static constexpr std::size_t size = 3;
    void operator()(Complex* a) const {
        constexpr double s3 = 0.86602540378443864676;  // sin(2 pi / 3)
        const Complex t1 = a[1] + a[2];
        const Complex t2 = a[0] - 0.5 * t1;
        const Complex d = s3 * quarter<Fwd>(a[1] - a[2]);
        a[0] += t1;
        a[1] = t2 + d;
        a[2] = t2 - d;
    }
};

template <bool Fwd>
struct Radix4 {
    static constexpr std::size_t size = 4;
    void operator()(Complex* a) const {
        const Complex t1 = a[0] + a[2], t2 = a[0] - a[2];
        const Complex t3 = a[1] + a[3], t4 = quarter<Fwd>(a[1] - a[3]);
        a[0] = t1 + t3;
        a[1] = t2 + t4;
        a[2] = t1 - t3;
        a[3] = t2 - t4;
    }
};

template <bool Fwd>
struct Radix5 {
    static constexpr std::size_t size = 5;
    void operator()(Complex* a) const {
        constexpr double c1 = 0.30901699437494742410;   // cos(2 pi / 5)
        constexpr double s1 = 0.95105651629515357212;   // sin(2 pi / 5)
        constexpr double c2 = -0.80901699437494742410;  // cos(4 pi / 5)
        constexpr double s2 = 0.58778525229247312917;   // sin(4 pi / 5)
        const Complex t1 = a[1] + a[4], t4 = a[1] - a[4];
        const Complex t2 = a[2] + a[3], t3 = a[2] - a[3];
        const Complex x0 = a[0];
        a[0] = x0 + t1 + t2;
        const Complex ca = x0 + c1 * t1 + c2 * t2;
        const Complex cb = quarter<Fwd>(s1 * t4 + s2 * t3);
        const Complex da = x0 + c2 * t1 + c1 * t2;
        const Complex db = quarter<Fwd>(s2 * t4 - s1 * t3);
        a[1] = ca + cb;
        a[4] = ca - cb;
        a[2] = da + db;
        a[3] = da - db;
    }
};

// One pass over l1 blocks of ido * radix points: the radix-point transform of each strided
// set, its outputs turned by the pass's twiddles (wa[(i - 1) * (radix - 1) + q - 1]).
template <bool Fwd, class Butterfly>
void pass(std::size_t ido, std::size_t l1, const Complex* cc, Complex* ch, const Complex* wa) {
    constexpr std::size_t r = Butterfly::size;
    const Butterfly butterfly;
    // Loops over the radix are fully unrolled, so the points stay in registers (a loop over
    // a stack array stalls on every load that follows a store of its halves).
    for (std::size_t k = 0; k < l1; ++k) {
        const Complex* in = cc + ido * r * k;
        Complex* out = ch + ido * k;
        Complex a[r];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < r; ++j) a[j] = in[ido * j];
        butterfly(a);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < r; ++q) out[ido * l1 * q] = a[q];
        const Complex* w = wa;
        for (std::size_t i = 1; i < ido; ++i, w += r - 1) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < r; ++j) a[j] = in[i + ido * j];
            butterfly(a);
            out[i] = a[0];
#pragma GCC unroll 8
            for (std::size_t q = 1; q < r; ++q)
                out[i + ido * l1 * q] = twiddle<Fwd>(a[q], w[q - 1]);
        }
    }
}

// The same pass for any odd radix p, from the p-th roots of unity; inputs j and p - j are
// paired so each output pair costs (p - 1) / 2 real-times-complex products per input pair.
template <bool Fwd>
void pass_generic(std::size_t p, std::size_t ido, std::size_t l1, const Complex* cc, Complex* ch,
                  const Complex* wa, const Complex* roots, Complex* work) {
    const std::size_t h = (p - 1) / 2;
    Complex* s = work;      // a_j + a_(p-j), j = 1..h
    Complex* d = work + h;  // a_j - a_(p-j)
    Complex* y = work + 2 * h;
    for (std::size_t k = 0; k < l1; ++k) {
        for (std::size_t i = 0; i < ido; ++i) {
            const auto at = [&](std::size_t j) { return cc[i + ido * (j + p * k)]; };
            const Complex a0 = at(0);
            Complex sum = a0;
            for (std::size_t j = 1; j <= h; ++j) {
                const Complex u = at(j), v = at(p - j);
                s[j - 1] = u + v;
                d[j - 1] = u - v;
                sum += s[j - 1];
            }
            y[0] = sum;
            for (std::size_t q = 1; q <= h; ++q) {
                Complex even = a0, odd = 0.0;
                std::size_t m = 0;
                for (std::size_t j = 1; j <= h; ++j) {
                    m += q;
                    if (m >= p) m -= p;
                    even += roots[m].real() * s[j - 1];
                    odd += roots[m].imag() * d[j - 1];
                }
                // roots hold exp(-2 pi i m / p): odd * i is the forward term.
                const Complex turn = Fwd ? Complex(-odd.imag(), odd.real())
                                         : Complex(odd.imag(), -odd.real());
                y[q] = even + turn;
                y[p - q] = even - turn;
            }
            ch[i + ido * k] = y[0];
            for (std::size_t q = 1; q < p; ++q) {
                Complex v = y[q];
                if (i != 0) v = twiddle<Fwd>(v, wa[(i - 1) * (p - 1) + q - 1]);
                ch[i + ido * (k + l1 * q)] = v;
            }
        }
    }
}

std::vector<std::size_t> factorize(std::size_t n) {
    std::vector<std::size_t> f;
    while (n % 4 == 0) {
        f.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        n /= 2;
        f.insert(f.begin(), 2);
    }
    for (std::size_t p = 3; p * p <= n; p += 2) {
        while (n % p == 0) {
            f.push_back(p);
            n /= p;
        }
    }
    if (n > 1) f.push_back(n);
    return f;
}

// Mixed-radix transform of one length, all passes' twiddles in one table.
class MixedRadix {
public:
    explicit MixedRadix(std::size_t n) : n_(n) {
        std::size_t l1 = 1;
        for (const std::size_t r : factorize(n)) {
            const std::size_t ido = n / (l1 * r);
            Stage st{r, ido, l1, table_.size(), 0};
            for (std::size_t i = 1; i < ido; ++i)
                for (std::size_t q = 1; q < r; ++q) table_.push_back(root(q * l1 * i, n));
            if (r > 5) {
                st.roots = table_.size();
                for (std::size_t m = 0; m < r; ++m) table_.push_back(root(m, r));
                largest_generic_ = std::max(largest_generic_, r);
            }
            stages_.push_back(st);
            l1 *= r;
        }
    }

    // Scratch: n points for the ping-pong passes, plus the generic butterfly's sums.
    std::size_t scratch_size() const { return n_ + 2 * largest_generic_; }

    // In place, unscaled.
    template <bool Fwd>
    void run(Complex* c, Complex* scratch) const {
        Complex* src = c;
        Complex* dst = scratch;
        Complex* work = scratch + n_;
        for (const Stage& st : stages_) {
            const Complex* wa = table_.data() + st.twiddles;
            switch (st.radix) {
                case 2: pass<Fwd, Radix2<Fwd>>(st.ido, st.l1, src, dst, wa); break;
                case 3: pass<Fwd, Radix3<Fwd>>(st.ido, st.l1, src, dst, wa); break;
                case 4: pass<Fwd, Radix4<Fwd>>(st.ido, st.l1, src, dst, wa); break;
                case 5: pass<Fwd, Radix5<Fwd>>(st.ido, st.l1, src, dst, wa); break;
                default:
                    pass_generic<Fwd>(st.radix, st.ido, st.l1, src, dst, wa,
                                      table_.data() + st.roots, work);
            }
            std::swap(src, dst);
        }
        if (src != c) std::copy_n(src, n_, c);
    }

private:
    struct Stage {
        std::size_t radix, ido, l1, twiddles, roots;
    };
    std::size_t n_;
    std::size_t largest_generic_ = 0;
    std::vector<Stage> stages_;
    std::vector<Complex> table_;
};

// Operation count of the mixed-radix passes, up to a common factor; primes above 5 run
// through the generic butterfly and cost a little more per point.
double cost_guess(std::size_t n) {
    double passes = 0;
    const double points = static_cast<double>(n);
    while (n % 2 == 0) {
        passes += 2;
        n /= 2;
    }
    for (std::size_t p = 3; p * p <= n; p += 2) {
        while (n % p == 0) {
            passes += p <= 5 ? static_cast<double>(p) : 1.1 * static_cast<double>(p);
            n /= p;
        }
    }
    if (n > 1) passes += n <= 5 ? static_cast<double>(n) : 1.1 * static_cast<double>(n);
    return passes * points;
}

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    while (n % 2 == 0) {
        largest = 2;
        n /= 2;
    }
    for (std::size_t p = 3; p * p <= n; p += 2) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? n : largest;
}

// The smallest 2^a 3^b 5^c at or above n.
std::size_t smooth_size(std::size_t n) {
    if (n <= 6) return n;
    std::size_t best = 1;
    while (best < n) best *= 2;
    for (std::size_t f5 = 1; f5 < best; f5 *= 5) {
        for (std::size_t f35 = f5; f35 < best; f35 *= 3) {
            std::size_t x = f35;
            while (x < n) x *= 2;
            best = std::min(best, x);
        }
    }
    return best;
}

bool wants_bluestein(std::size_t n) {
    if (n < 50) return false;
    const std::size_t p = largest_prime_factor(n);
    if (p * p <= n) return false;
    return 2 * cost_guess(smooth_size(2 * n - 1)) * 1.5 < cost_guess(n);
}

// Bluestein: with kq = (k^2 + q^2 - (q - k)^2) / 2, the transform is the chirp
// w_q = exp(-pi i q^2 / n) times the convolution of x_k w_k with conj(w), done as
// transforms of a 2-3-5-smooth length n2 >= 2n - 1 (long enough that nothing wraps).
class Bluestein {
public:
    explicit Bluestein(std::size_t n) : n_(n), n2_(smooth_size(2 * n - 1)), sub_(n2_) {
        chirp_.resize(n);
        // k^2 mod 2n, stepped as (k + 1)^2 = k^2 + 2k + 1, so no square overflows.
        std::size_t sq = 0;
        for (std::size_t k = 0; k < n; ++k) {
            chirp_[k] = root(sq, 2 * n);
            sq = (sq + 2 * k + 1) % (2 * n);
        }
        kernel_.assign(n2_, Complex(0.0));
        kernel_[0] = std::conj(chirp_[0]);
        for (std::size_t k = 1; k < n; ++k) kernel_[k] = kernel_[n2_ - k] = std::conj(chirp_[k]);
        std::vector<Complex> scratch(sub_.scratch_size());
        sub_.run<true>(kernel_.data(), scratch.data());
        const double scale = 1.0 / static_cast<double>(n2_);
        for (Complex& v : kernel_) v *= scale;  // folds the inverse's 1/n2 into the kernel
    }

    std::size_t scratch_size() const { return n2_ + sub_.scratch_size(); }

    template <bool Fwd>
    void run(Complex* c, Complex* scratch) const {
        // The backward transform is the conjugate of the forward one of the conjugate.
        Complex* a = scratch;
        Complex* sub_scratch = scratch + n2_;
        for (std::size_t k = 0; k < n_; ++k) a[k] = mul(Fwd ? c[k] : std::conj(c[k]), chirp_[k]);
        std::fill(a + n_, a + n2_, Complex(0.0));
        sub_.run<true>(a, sub_scratch);
        for (std::size_t m = 0; m < n2_; ++m) a[m] = mul(a[m], kernel_[m]);
        sub_.run<false>(a, sub_scratch);
        for (std::size_t q = 0; q < n_; ++q) {
            const Complex v = mul(a[q], chirp_[q]);
            c[q] = Fwd ? v : std::conj(v);
        }
    }

private:
    std::size_t n_, n2_;
    MixedRadix sub_;
    std::vector<Complex> chirp_, kernel_;
};

class ComplexPlan {
public:
    explicit ComplexPlan(std::size_t n) {
        if (wants_bluestein(n))
            bluestein_ = std::make_unique<Bluestein>(n);
        else
            direct_ = std::make_unique<MixedRadix>(n);
    }

    std::size_t scratch_size() const {
        return direct_ ? direct_->scratch_size() : bluestein_->scratch_size();
    }

    template <bool Fwd>
    void run(Complex* c, Complex* scratch) const {
        if (direct_)
            direct_->run<Fwd>(c, scratch);
        else
            bluestein_->run<Fwd>(c, scratch);
    }

private:
    std::unique_ptr<MixedRadix> direct_;
    std::unique_ptr<Bluestein> bluestein_;
};

// A few recent plans per kind, shared by all threads. Plans never change once built, so a
// caller holds its own reference while transforming and eviction cannot pull one away.
// A plan is built outside the lock: a long Bluestein set-up never blocks other lengths.
constexpr std::size_t max_cached_plans = 16;

template <class Plan>
std::shared_ptr<const Plan> plan_for(std::size_t n) {
    static std::mutex mutex;
    static std::vector<std::pair<std::size_t, std::shared_ptr<const Plan>>> plans;  // LRU last
    const auto find = [&] {
        return std::find_if(plans.begin(), plans.end(),
                            [n](const auto& e) { return e.first == n; });
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = find(); it != plans.end()) {
            std::rotate(it, it + 1, plans.end());
            return plans.back().second;
        }
    }
    auto built = std::make_shared<const Plan>(n);
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = find(); it != plans.end()) return it->second;  // another thread was quicker
    if (plans.size() >= max_cached_plans) plans.erase(plans.begin());
    plans.emplace_back(n, built);
    return built;
}

// Working memory of the calling thread, kept between calls (it only grows): allocating it
// per call would map and fault in fresh pages for every large transform. One user at a
// time: a caller takes it, transforms and is done before anything else asks for it.
Complex* workspace(std::size_t size) {
    thread_local std::vector<Complex> buffer;
    if (buffer.size() < size) {
        buffer.clear();
        buffer.resize(size);
    }
    return buffer.data();
}

template <bool Fwd>
void transform(Complex* c, std::size_t n) {
    if (n == 1) return;
    const auto plan = plan_for<ComplexPlan>(n);
    plan->run<Fwd>(c, workspace(plan->scratch_size()));
}

// Even lengths n = 2m: the m-point transform Z of z_k = x_2k + i x_2k+1 holds the even
// samples' spectrum E_q = (Z_q + conj Z_m-q) / 2 and the odd samples' O_q = (Z_q - conj
// Z_m-q) / 2i, and X_q = E_q + exp(-2 pi i q / n) O_q.
class RealPlan {
public:
    explicit RealPlan(std::size_t n) : n_(n) {
        if (n % 2 == 0 && n >= 4) {
            half_ = plan_for<ComplexPlan>(n / 2);
            for (std::size_t q = 0; q <= n / 4; ++q) w_.push_back(root(q, n));
        } else if (n > 1) {
            full_ = plan_for<ComplexPlan>(n);
        }
    }

    // x: n samples; out: n / 2 + 1 bins.
    void forward(const double* x, Complex* out) const {
        if (n_ == 1) {
            out[0] = x[0];
        } else if (n_ == 2) {
            out[0] = x[0] + x[1];
            out[1] = x[0] - x[1];
        } else if (full_) {
            Complex* c = workspace(n_ + full_->scratch_size());
            std::copy_n(x, n_, c);
            full_->run<true>(c, c + n_);
            std::copy_n(c, n_ / 2 + 1, out);
            out[0] = c[0].real();  // a real signal's mean has no imaginary part
        } else {
            const std::size_t m = n_ / 2;
            Complex* z = workspace(m + half_->scratch_size());
            for (std::size_t k = 0; k < m; ++k) z[k] = Complex(x[2 * k], x[2 * k + 1]);
            half_->run<true>(z, z + m);
            out[0] = Complex(z[0].real() + z[0].imag(), 0.0);
            out[m] = Complex(z[0].real() - z[0].imag(), 0.0);
            for (std::size_t q = 1; 2 * q <= m; ++q) {
                const Complex a = z[q], b = std::conj(z[m - q]);
                const Complex e = 0.5 * (a + b);
                const Complex t = mul(quarter<true>(0.5 * (a - b)), w_[q]);
                out[q] = e + t;
                out[m - q] = std::conj(e - t);  // conj(E_q) - conj(w^q O_q)
            }
        }
    }

    // bins: n / 2 + 1; out: n samples, scaled by 1 / n.
    void backward(const Complex* bins, double* out) const {
        const double fct = 1.0 / static_cast<double>(n_);
        if (n_ == 1) {
            out[0] = bins[0].real() * fct;
        } else if (n_ == 2) {
            out[0] = (bins[0].real() + bins[1].real()) * fct;
            out[1] = (bins[0].real() - bins[1].real()) * fct;
        } else if (full_) {
            Complex* c = workspace(n_ + full_->scratch_size());
            c[0] = bins[0].real();
            for (std::size_t k = 1; k <= n_ / 2; ++k) {
                c[k] = bins[k];
                c[n_ - k] = std::conj(bins[k]);
            }
            full_->run<false>(c, c + n_);
            for (std::size_t k = 0; k < n_; ++k) out[k] = c[k].real() * fct;
        } else {
            // Z = 2 (E + i O): the factor 2 goes into the final 1 / n.
            const std::size_t m = n_ / 2;
            Complex* z = workspace(m + half_->scratch_size());
            const double x0 = bins[0].real(), xm = bins[m].real();
            z[0] = Complex(x0 + xm, x0 - xm);
            for (std::size_t q = 1; 2 * q <= m; ++q) {
                const Complex a = bins[q], b = std::conj(bins[m - q]);
                const Complex e = a + b;
                const Complex o = mulc(a - b, w_[q]);
                z[q] = e + quarter<false>(o);
                z[m - q] = std::conj(e) + quarter<false>(std::conj(o));
            }
            half_->run<false>(z, z + m);
            for (std::size_t k = 0; k < m; ++k) {
                out[2 * k] = z[k].real() * fct;
                out[2 * k + 1] = z[k].imag() * fct;
            }
        }
    }

private:
    std::size_t n_;
    std::shared_ptr<const ComplexPlan> half_, full_;
    std::vector<Complex> w_;  // exp(-2 pi i q / n), q = 0..n/4
};

void check_points(std::size_t n) {
    if (n == 0) throw ValueError("invalid number of data points (0) specified");
}

template <typename T>
std::vector<T> fit(std::span<const T> x, std::size_t n) {
    std::vector<T> v(n, T(0));
    std::copy_n(x.begin(), std::min(n, x.size()), v.begin());
    return v;
}

// rfft of x cropped or zero-filled to n points, into out[0 .. n / 2].
void real_forward(std::span<const double> x, std::size_t n, Complex* out) {
    const auto plan = plan_for<RealPlan>(n);
    if (x.size() >= n) {
        plan->forward(x.data(), out);
    } else {
        const std::vector<double> in = fit(x, n);
        plan->forward(in.data(), out);
    }
}

}  // namespace

std::vector<Complex> fft(std::span<const double> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    std::vector<Complex> out(n);
    real_forward(x, n, out.data());
    for (std::size_t k = n / 2 + 1; k < n; ++k) out[k] = std::conj(out[n - k]);
    return out;
}

std::vector<Complex> fft(std::span<const Complex> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    std::vector<Complex> out = fit(x, n);
    transform<true>(out.data(), n);
    return out;
}

std::vector<Complex> ifft(std::span<const Complex> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    std::vector<Complex> out = fit(x, n);
    transform<false>(out.data(), n);
    const double fct = 1.0 / static_cast<double>(n);
    for (Complex& v : out) v = Complex(v.real() * fct, v.imag() * fct);
    return out;
}

std::vector<Complex> rfft(std::span<const double> x, std::size_t n) {
    if (n == 0) n = x.size();
    check_points(n);
    std::vector<Complex> out(n / 2 + 1);
    real_forward(x, n, out.data());
    return out;
}

std::vector<double> irfft(std::span<const Complex> x, std::size_t n) {
    if (n == 0) {
        const long long points = 2 * static_cast<long long>(x.size()) - 2;
        if (points < 1)
            throw ValueError("Invalid number of data points (" + std::to_string(points) +
                             ") specified");
        n = static_cast<std::size_t>(points);
    }
    const std::vector<Complex> bins = fit(x, n / 2 + 1);
    std::vector<double> out(n);
    plan_for<RealPlan>(n)->backward(bins.data(), out.data());
    return out;
}

std::vector<double> fftfreq(std::size_t n, double d) {
    if (n == 0) throw ZeroDivisionError("float division by zero");
    const double val = 1.0 / (static_cast<double>(n) * d);
    std::vector<double> out(n);
    const std::size_t half = (n - 1) / 2 + 1;
    for (std::size_t k = 0; k < half; ++k) out[k] = static_cast<double>(k) * val;
    const auto neg = static_cast<std::ptrdiff_t>(n / 2);
    for (std::size_t k = half; k < n; ++k)
        out[k] = static_cast<double>(-neg + static_cast<std::ptrdiff_t>(k - half)) * val;
    return out;
}

std::vector<double> rfftfreq(std::size_t n, double d) {
    if (n == 0) throw ZeroDivisionError("float division by zero");
    const double val = 1.0 / (static_cast<double>(n) * d);
    std::vector<double> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<double>(k) * val;
    return out;
}

}  // namespace zyvra::dsp
