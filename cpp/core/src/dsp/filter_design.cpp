// Butterworth and notch design following scipy.signal's arithmetic step by step (analog
// prototype, frequency transform, bilinear transform, polynomial expansion) so that the
// coefficients agree with scipy's to rounding.
#include "zyvra/dsp/filter_design.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <sstream>

#include "zyvra/core/errors.hpp"

namespace zyvra::dsp {

namespace {

using cplx = std::complex<double>;

// numpy's complex division (Smith's method), so quotients round as numpy's do.
cplx np_div(cplx x, cplx y) {
    const double ar = x.real(), ai = x.imag(), br = y.real(), bi = y.imag();
    if (std::fabs(br) >= std::fabs(bi)) {
        if (br == 0 && bi == 0) return {ar / std::fabs(br), ai / std::fabs(br)};
        const double rat = bi / br;
        const double scl = 1.0 / (br + bi * rat);
        return {(ar + ai * rat) * scl, (ai - ar * rat) * scl};
    }
    const double rat = br / bi;
    const double scl = 1.0 / (bi + br * rat);
    return {(ar * rat + ai) * scl, (ai * rat - ar) * scl};
}

// Complex products as numpy computes them: scalar reductions (np.prod, np.convolve's dot)
// use the textbook formula; elementwise array loops (multiply, square) use fused
// multiply-adds on the CPUs numpy's SIMD loops target.
cplx np_mul(cplx x, cplx y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}
cplx np_mul_elementwise(cplx x, cplx y) {
    return {std::fma(x.real(), y.real(), -(x.imag() * y.imag())),
            std::fma(x.real(), y.imag(), x.imag() * y.real())};
}

// A real number as numpy promotes it against a complex array.
cplx re(double v) { return {v, 0.0}; }
cplx np_add(cplx x, cplx y) { return {x.real() + y.real(), x.imag() + y.imag()}; }
cplx np_sub(cplx x, cplx y) { return {x.real() - y.real(), x.imag() - y.imag()}; }

// np.prod of a complex array: the multiply reduction starts from its identity 1.
cplx np_prod(const std::vector<cplx>& v) {
    cplx r(1.0, 0.0);
    for (const cplx& x : v) r = np_mul(r, x);
    return r;
}

std::vector<cplx> negated(const std::vector<cplx>& v) {
    std::vector<cplx> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = cplx(-v[i].real(), -v[i].imag());
    return out;
}

struct Zpk {
    std::vector<cplx> z, p;
    double k = 1.0;
};

// Python's float repr (shortest round-trip digits; exponent form below 1e-4 and from 1e16),
// used in scipy's messages.
std::string py_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e = sci.find('e');
    std::string mant = sci.substr(0, e);
    const int ex = std::stoi(sci.substr(e + 1));
    const bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (ex < -4 || ex >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", ex < 0 ? '-' : '+', std::abs(ex));
        out += eb;
    } else if (ex < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-ex - 1), '0') + digits;
    } else {
        const auto int_len = static_cast<std::size_t>(ex + 1);
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return neg ? "-" + out : out;
}

Zpk buttap(int n) {
    if (n < 0) throw ValueError("Filter order must be a nonnegative integer");
    Zpk r;
    const cplx j_pi(0.0, std::numbers::pi);
    for (int m = -n + 1; m < n; m += 2) {
        // 1j * pi * m / (2 * N) with numpy's promotion and division rules.
        const cplx t = np_mul_elementwise(j_pi, cplx(static_cast<double>(m), 0.0));
        const cplx theta = np_div(t, cplx(2.0 * n, 0.0));
        const cplx e = std::exp(theta);
        r.p.push_back(cplx(-e.real(), -e.imag()));
    }
    r.k = 1.0;
    return r;
}

std::vector<double> poly_real(const std::vector<cplx>& roots) {
    // np.poly: repeated np.convolve with [1, -root]. numpy's complex dot product keeps the
    // four real products in separate sums (re = sum(xr*yr) - sum(xi*yi), im = sum(xr*yi) +
    // sum(xi*yr)), taken over a[k - 1] * (-root) first, then a[k] * 1; conjugate pairs
    // make the result real.
    std::vector<cplx> a{cplx(1.0, 0.0)};
    for (const cplx& r : roots) {
        const cplx mr = -r;
        std::vector<cplx> next(a.size() + 1);
        for (std::size_t k = 0; k < next.size(); ++k) {
            double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
            if (k >= 1) {
                const cplx x = a[k - 1];
                d0 += x.real() * mr.real();
                d1 += x.imag() * mr.imag();
                d2 += x.real() * mr.imag();
                d3 += x.imag() * mr.real();
            }
            if (k < a.size()) {
                const cplx x = a[k];
                d0 += x.real() * 1.0;
                d1 += x.imag() * 0.0;
                d2 += x.real() * 0.0;
                d3 += x.imag() * 1.0;
            }
            next[k] = cplx(d0 - d1, d2 + d3);
        }
        a.swap(next);
    }
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i].real();
    return out;
}

TransferFunction zpk2tf(const Zpk& f) {
    TransferFunction tf;
    tf.b = poly_real(f.z);
    for (double& v : tf.b) v = f.k * v;
    tf.a = poly_real(f.p);
    return tf;
}

}  // namespace

BandType parse_band_type(const std::string& btype) {
    std::string s = btype;
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "band" || s == "bandpass" || s == "pass" || s == "bp") return BandType::bandpass;
    if (s == "bs" || s == "bandstop" || s == "bands" || s == "stop") return BandType::bandstop;
    if (s == "l" || s == "low" || s == "lowpass" || s == "lp") return BandType::lowpass;
    if (s == "high" || s == "highpass" || s == "h" || s == "hp") return BandType::highpass;
    throw ValueError("'" + s + "' is an invalid bandtype for filter.");
}

TransferFunction iirfilter(int order, std::span<const double> wn_in, BandType btype,
                           std::optional<double> fs) {
    std::vector<double> wn(wn_in.begin(), wn_in.end());
    if (fs) {
        const double half = *fs / 2;
        for (double& w : wn) w = w / half;
    }
    for (double w : wn)
        if (w <= 0) throw ValueError("filter critical frequencies must be greater than 0");
    if (wn.size() > 1 && !(wn[0] < wn[1])) throw ValueError("Wn[0] must be less than Wn[1]");

    Zpk f = buttap(order);

    for (double w : wn) {
        if (w <= 0 || w >= 1) {
            if (fs)
                throw ValueError("Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=" +
                                 py_float(*fs) + " -> fs/2=" + py_float(*fs / 2) + ")");
            throw ValueError("Digital filter critical frequencies must be 0 < Wn < 1");
        }
    }
    const double dfs = 2.0;
    std::vector<double> warped(wn.size());
    for (std::size_t i = 0; i < wn.size(); ++i)
        warped[i] = 2 * dfs * std::tan(std::numbers::pi * wn[i] / dfs);

    const int degree = static_cast<int>(f.p.size() - f.z.size());
    if (btype == BandType::lowpass || btype == BandType::highpass) {
        if (wn.size() != 1)
            throw ValueError(
                "Must specify a single critical frequency Wn for lowpass or highpass filter");
        const double wo = warped[0];
        if (btype == BandType::lowpass) {
            for (auto& z : f.z) z = np_mul_elementwise(re(wo), z);
            for (auto& p : f.p) p = np_mul_elementwise(re(wo), p);
            f.k = f.k * std::pow(wo, degree);
        } else {
            const double gain = np_div(np_prod(negated(f.z)), np_prod(negated(f.p))).real();
            for (auto& z : f.z) z = np_div(re(wo), z);
            for (auto& p : f.p) p = np_div(re(wo), p);
            f.z.insert(f.z.end(), degree, re(0.0));
            f.k = f.k * gain;
        }
    } else {
        if (warped.size() < 2)
            throw ValueError(
                "Wn must specify start and stop frequencies for bandpass or bandstop filter");
        const double bw = warped[1] - warped[0];
        const double wo = std::sqrt(warped[0] * warped[1]);
        const double wo2 = std::pow(wo, 2.0);
        // Both shifts place each root at base +- sqrt(base**2 - wo**2); numpy's signed zeros
        // decide the branch of the square root, so every step keeps them as numpy does.
        auto shift = [&](const std::vector<cplx>& base) {
            std::vector<cplx> out(2 * base.size());
            for (std::size_t i = 0; i < base.size(); ++i) {
                const cplx sq = np_mul_elementwise(base[i], base[i]);
                const cplx root = std::sqrt(cplx(sq.real() - wo2, sq.imag() - 0.0));
                out[i] = np_add(base[i], root);
                out[base.size() + i] = np_sub(base[i], root);
            }
            return out;
        };
        if (btype == BandType::bandpass) {
            auto scale = [&](std::vector<cplx> v) {
                for (auto& x : v) x = np_div(np_mul_elementwise(x, re(bw)), re(2.0));
                return v;
            };
            f.z = shift(scale(f.z));
            f.p = shift(scale(f.p));
            f.z.insert(f.z.end(), degree, re(0.0));
            f.k = f.k * std::pow(bw, degree);
        } else {
            const double gain = np_div(np_prod(negated(f.z)), np_prod(negated(f.p))).real();
            auto invert = [&](std::vector<cplx> v) {
                for (auto& x : v) x = np_div(re(bw / 2), x);
                return v;
            };
            f.z = shift(invert(f.z));
            f.p = shift(invert(f.p));
            f.z.insert(f.z.end(), degree, cplx(0.0, wo));
            f.z.insert(f.z.end(), degree, cplx(0.0, -wo));
            f.k = f.k * gain;
        }
    }

    // Bilinear transform at fs = 2 (scipy designs digital filters at that rate).
    const double fs2 = 2.0 * dfs;
    const int deg = static_cast<int>(f.p.size() - f.z.size());
    std::vector<cplx> dz, dp;
    for (const auto& z : f.z) dz.push_back(np_sub(re(fs2), z));
    for (const auto& p : f.p) dp.push_back(np_sub(re(fs2), p));
    const double gain = np_div(np_prod(dz), np_prod(dp)).real();
    for (auto& z : f.z) z = np_div(np_add(re(fs2), z), np_sub(re(fs2), z));
    for (auto& p : f.p) p = np_div(np_add(re(fs2), p), np_sub(re(fs2), p));
    f.z.insert(f.z.end(), deg, re(-1.0));
    f.k = f.k * gain;
    return zpk2tf(f);
}

TransferFunction butter(int order, std::span<const double> wn, BandType btype,
                        std::optional<double> fs) {
    return iirfilter(order, wn, btype, fs);
}

TransferFunction iirnotch(double w0, double Q, double fs) {
    // scipy divides Python floats here, so a zero rate or quality factor raises.
    if (fs == 0) throw ZeroDivisionError("float division by zero");
    w0 = 2 * w0 / fs;
    if (w0 > 1.0 || w0 < 0.0) throw ValueError("w0 should be such that 0 < w0 < 1");
    if (Q == 0) throw ZeroDivisionError("float division by zero");
    double bw = w0 / Q;
    bw = bw * std::numbers::pi;
    w0 = w0 * std::numbers::pi;
    const double beta = std::tan(bw / 2.0);
    const double gain = 1.0 / (1.0 + beta);
    const double c = std::cos(w0);
    return {{gain * 1.0, gain * (-2.0 * c), gain * 1.0}, {1.0, -2.0 * gain * c, 2.0 * gain - 1.0}};
}

}  // namespace zyvra::dsp
