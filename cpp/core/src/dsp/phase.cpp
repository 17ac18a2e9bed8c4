#include "zyvra/dsp/phase.hpp"

#include <cmath>
#include <numbers>

namespace zyvra::dsp {

namespace {

// numpy's float remainder: the sign of the divisor, a zero result signed as the divisor.
double python_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

}  // namespace

std::vector<double> angle(std::span<const Complex> z) {
    std::vector<double> out(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) out[i] = std::atan2(z[i].imag(), z[i].real());
    return out;
}

std::vector<double> unwrap(std::span<const double> p) {
    constexpr double pi = std::numbers::pi;
    constexpr double period = 2.0 * pi;
    std::vector<double> out(p.begin(), p.end());
    double correction = 0.0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const double dd = p[i] - p[i - 1];
        double ddmod = python_mod(dd + pi, period) - pi;
        if (ddmod == -pi && dd > 0) ddmod = pi;
        double ph_correct = ddmod - dd;
        if (std::abs(dd) < pi) ph_correct = 0.0;
        // numpy adds the running sum of the corrections (cumsum) to each sample.
        correction += ph_correct;
        out[i] = p[i] + correction;
    }
    return out;
}

}  // namespace zyvra::dsp
