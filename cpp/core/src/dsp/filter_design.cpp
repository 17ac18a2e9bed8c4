// Butterworth and notch design by scipy.signal's steps (analog prototype, frequency
// transform, bilinear transform, polynomial expansion) in plain double and complex
// arithmetic: the coefficients agree with scipy's to a few units in the last place.
#include "zyvra/dsp/filter_design.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>

#include "zyvra/core/errors.hpp"
#include "zyvra/text/python_text.hpp"

namespace zyvra::dsp {

namespace {

using cplx = std::complex<double>;

// The product of the zeros (or poles) negated, as the gain of a frequency transform needs.
cplx prod_negated(const std::vector<cplx>& v) {
    // Starts at 1, so an empty list gives 1. The Butterworth prototype has no zeros and relies on
    // this in the gain ratios.
    cplx r(1.0, 0.0);
    for (const cplx& x : v) r *= -x;
    return r;
}

// Factored form k * prod(s - z) / prod(s - p). The same struct holds the analog prototype, the
// shifted analog filter and, after the bilinear step, the digital one.
struct Zpk {
    std::vector<cplx> z, p;
    double k = 1.0;
};

// Order 2 takes m = -1 and 1, giving about -0.707 -+ 0.707i; an odd order also has m = 0, the real
// pole -1. Order 0 yields no poles, a plain gain of 1.
Zpk buttap(int n) {
    if (n < 0) throw ValueError("Filter order must be a nonnegative integer");
    Zpk r;
    // Poles -exp(1j * pi * m / (2 N)) for m = -N+1, -N+3, ..., N-1: the left half of the
    // unit circle.
    for (int m = -n + 1; m < n; m += 2)
        r.p.push_back(-std::polar(1.0, std::numbers::pi * m / (2.0 * n)));
    r.k = 1.0;
    return r;
}

std::vector<double> poly_real(const std::vector<cplx>& roots) {
    // np.poly: the product of (x - root) over the roots, expanded one root at a time.
    // Conjugate pairs make the result real.
    std::vector<cplx> a{cplx(1.0, 0.0)};
    // Coefficients run from the highest power down. Roots -1 and -1 take {1} to {1, 1} and then
    // {1, 2, 1}; no roots leave {1}.
    for (const cplx& r : roots) {
        std::vector<cplx> next(a.size() + 1);
        next[0] = a[0];
        for (std::size_t k = 1; k < a.size(); ++k) next[k] = a[k] - r * a[k - 1];
        next[a.size()] = -r * a.back();
        a.swap(next);
    }
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i].real();
    return out;
}

// The gain goes into the numerator only, so the denominator keeps its leading coefficient of 1.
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
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char may hold. The error below quotes the lowercased text.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "band" || s == "bandpass" || s == "pass" || s == "bp") return BandType::bandpass;
    if (s == "bs" || s == "bandstop" || s == "bands" || s == "stop") return BandType::bandstop;
    if (s == "l" || s == "low" || s == "lowpass" || s == "lp") return BandType::lowpass;
    if (s == "high" || s == "highpass" || s == "h" || s == "hp") return BandType::highpass;
    throw ValueError("'" + s + "' is an invalid bandtype for filter.");
}

TransferFunction iirfilter(int order, std::span<const double> wn, BandType btype,
                           std::optional<double> fs) {
    return iirfilter([order] { return order; }, wn, btype, fs);
}

// The order is read through the callable only after the checks for positive and increasing
// frequencies, so their errors come before any that reading or checking the order raises. The
// upper limit is tested after it.
TransferFunction iirfilter(const OrderReader& order, std::span<const double> wn_in,
                           BandType btype, std::optional<double> fs) {
    std::vector<double> wn(wn_in.begin(), wn_in.end());
    if (fs) {
        // Frequencies become fractions of half the sampling rate: 50 at fs = 1000 gives 0.1.
        const double half = *fs / 2;
        for (double& w : wn) w = w / half;
    }
    for (double w : wn)
        if (w <= 0) throw ValueError("filter critical frequencies must be greater than 0");
    // The negated comparison rejects equal edges and also a NaN in either one.
    if (wn.size() > 1 && !(wn[0] < wn[1])) throw ValueError("Wn[0] must be less than Wn[1]");

    Zpk f = buttap(order());

    for (double w : wn) {
        if (w <= 0 || w >= 1) {
            if (fs)
                throw ValueError("Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=" +
                                 text::float_repr(*fs) + " -> fs/2=" +
                                 text::float_repr(*fs / 2) + ")");
            throw ValueError("Digital filter critical frequencies must be 0 < Wn < 1");
        }
    }
    // Prewarping cancels the frequency bending of the bilinear transform. For wn = 0.5 the analog
    // edge is 4 * tan(pi / 4) = 4, and the final mapping sends 4i to (4 + 4i) / (4 - 4i) = i, a
    // quarter of the sampling rate again.
    const double dfs = 2.0;
    std::vector<double> warped(wn.size());
    for (std::size_t i = 0; i < wn.size(); ++i)
        warped[i] = 2 * dfs * std::tan(std::numbers::pi * wn[i] / dfs);

    // Excess of poles over zeros, here the filter order. It must be taken before the branches
    // below add zeros.
    const int degree = static_cast<int>(f.p.size() - f.z.size());
    if (btype == BandType::lowpass || btype == BandType::highpass) {
        if (wn.size() != 1)
            throw ValueError(
                "Must specify a single critical frequency Wn for lowpass or highpass filter");
        const double wo = warped[0];
        if (btype == BandType::lowpass) {
            for (auto& z : f.z) z *= wo;
            for (auto& p : f.p) p *= wo;
            // Scaling each pole by wo divides the gain at zero frequency by wo per excess pole;
            // this factor restores it.
            f.k = f.k * std::pow(wo, degree);
        } else {
            // The gain needs the prototype's roots, so it is computed before they are inverted.
            const double gain = (prod_negated(f.z) / prod_negated(f.p)).real();
            for (auto& z : f.z) z = wo / z;
            for (auto& p : f.p) p = wo / p;
            f.z.insert(f.z.end(), degree, cplx(0.0, 0.0));
            f.k = f.k * gain;
        }
    } else {
        if (warped.size() < 2)
            throw ValueError(
                "Wn must specify start and stop frequencies for bandpass or bandstop filter");
        // The centre is the geometric mean of the warped edges. Each prototype pole becomes two,
        // so a band filter has twice the requested order.
        const double bw = warped[1] - warped[0];
        const double wo = std::sqrt(warped[0] * warped[1]);
        const double wo2 = std::pow(wo, 2.0);
        // Both shifts place each root at base +- sqrt(base**2 - wo**2), and each root's
        // conjugate at the conjugate place, so the coefficients come out real.
        auto shift = [&](const std::vector<cplx>& base) {
            std::vector<cplx> out(2 * base.size());
            for (std::size_t i = 0; i < base.size(); ++i) {
                const cplx root = std::sqrt(base[i] * base[i] - wo2);
                out[i] = base[i] + root;
                out[base.size() + i] = base[i] - root;
            }
            return out;
        };
        if (btype == BandType::bandpass) {
            auto scale = [&](std::vector<cplx> v) {
                for (auto& x : v) x *= bw / 2;
                return v;
            };
            f.z = shift(scale(f.z));
            f.p = shift(scale(f.p));
            // Only half of the excess goes to zeros at the origin; the other half stays at
            // infinity until the bilinear step places it at -1.
            f.z.insert(f.z.end(), degree, cplx(0.0, 0.0));
            f.k = f.k * std::pow(bw, degree);
        } else {
            const double gain = (prod_negated(f.z) / prod_negated(f.p)).real();
            auto invert = [&](std::vector<cplx> v) {
                for (auto& x : v) x = (bw / 2) / x;
                return v;
            };
            f.z = shift(invert(f.z));
            f.p = shift(invert(f.p));
            // Zero pairs at +-i wo null the centre frequency and bring the zeros level with the
            // poles, so the bilinear step adds none.
            f.z.insert(f.z.end(), degree, cplx(0.0, wo));
            f.z.insert(f.z.end(), degree, cplx(0.0, -wo));
            f.k = f.k * gain;
        }
    }

    // Bilinear transform at fs = 2 (scipy designs digital filters at that rate).
    const double fs2 = 2.0 * dfs;
    // Counted afresh because the branches added zeros: the order for lowpass and bandpass, 0 for
    // highpass and bandstop.
    const int deg = static_cast<int>(f.p.size() - f.z.size());
    cplx num(1.0, 0.0), den(1.0, 0.0);
    for (const auto& z : f.z) num *= fs2 - z;
    for (const auto& p : f.p) den *= fs2 - p;
    // Uses the analog roots, so it must precede the mapping. First-order lowpass at wn = 0.5: pole
    // -4 and k = 4 give gain 1/8, hence k = 0.5, a zero at -1 and a pole at 0, or b = {0.5, 0.5},
    // a = {1, 0} up to rounding.
    const double gain = (num / den).real();
    for (auto& z : f.z) z = (fs2 + z) / (fs2 - z);
    for (auto& p : f.p) p = (fs2 + p) / (fs2 - p);
    f.z.insert(f.z.end(), deg, cplx(-1.0, 0.0));
    f.k = f.k * gain;
    return zpk2tf(f);
}

TransferFunction butter(int order, std::span<const double> wn, BandType btype,
                        std::optional<double> fs) {
    return iirfilter(order, wn, btype, fs);
}

// Hands the callable on unread, which keeps the order of errors set in iirfilter.
TransferFunction butter(const OrderReader& order, std::span<const double> wn, BandType btype,
                        std::optional<double> fs) {
    return iirfilter(order, wn, btype, fs);
}

TransferFunction iirnotch(double w0, double Q, double fs) {
    // scipy divides Python floats here, so a zero rate or quality factor raises.
    if (fs == 0) throw ZeroDivisionError("float division by zero");
    // As a fraction of half the rate, like wn above. The range is tested before Q, so a bad
    // frequency is reported ahead of a zero quality factor.
    w0 = 2 * w0 / fs;
    if (w0 > 1.0 || w0 < 0.0) throw ValueError("w0 should be such that 0 < w0 < 1");
    if (Q == 0) throw ZeroDivisionError("float division by zero");
    double bw = w0 / Q;
    bw = bw * std::numbers::pi;
    w0 = w0 * std::numbers::pi;
    const double beta = std::tan(bw / 2.0);
    const double gain = 1.0 / (1.0 + beta);
    const double c = std::cos(w0);
    // The numerator's roots are exp(+-i w0), on the unit circle, which makes the null. Both
    // coefficient sums equal 2 * gain * (1 - c), so the gain at zero frequency is 1 for a w0 above
    // 0.
    return {{gain * 1.0, gain * (-2.0 * c), gain * 1.0}, {1.0, -2.0 * gain * c, 2.0 * gain - 1.0}};
}

}  // namespace zyvra::dsp
