// Band powers from the magnitude spectrum, integrated with scipy's Simpson rule.
#include "zyvra/dsp/band_power.hpp"

#include <cmath>

#include "zyvra/dsp/integrate.hpp"

namespace zyvra::dsp {

namespace {

// Keeps the bins numpy's mask keeps, in index order. `magnitude(k)` is |X_k| for any k < n.
template <class Magnitude>
BandSpectrum keep_non_negative(std::size_t n, double fs, Magnitude magnitude) {
    const std::vector<double> freqs = fftfreq(n, 1.0 / fs);
    const double nyq = fs / 2.0;
    BandSpectrum s;
    s.magnitude.reserve(n / 2 + 1);
    s.freq.reserve(n / 2 + 1);
    for (std::size_t k = 0; k < n; ++k) {
        if (freqs[k] <= nyq && freqs[k] >= 0) {
            s.magnitude.push_back(magnitude(k));
            s.freq.push_back(freqs[k]);
        }
    }
    s.total = simpson(s.magnitude, s.freq);
    return s;
}

double band_integral(const BandSpectrum& s, double lo, double hi) {
    // Kept frequencies rise with the index, so a band is one contiguous run of bins.
    std::size_t begin = 0;
    while (begin < s.freq.size() && !(s.freq[begin] <= hi && s.freq[begin] >= lo)) ++begin;
    std::size_t end = begin;
    while (end < s.freq.size() && s.freq[end] <= hi && s.freq[end] >= lo) ++end;
    return simpson(std::span(s.magnitude).subspan(begin, end - begin),
                   std::span(s.freq).subspan(begin, end - begin));
}

}  // namespace

BandSpectrum band_spectrum(std::span<const double> x, double fs) {
    const std::vector<Complex> half = rfft(x);
    const std::size_t n = x.size();
    // Normally only bins up to N/2 are kept; a zero rate (all frequencies 0) keeps them all.
    return keep_non_negative(n, fs, [&](std::size_t k) {
        return std::abs(half[k < half.size() ? k : n - k]);
    });
}

BandSpectrum band_spectrum(std::span<const Complex> x, double fs) {
    const std::vector<Complex> bins = fft(x);
    return keep_non_negative(bins.size(), fs, [&](std::size_t k) { return std::abs(bins[k]); });
}

BandSpectrum keep_range(const BandSpectrum& s, double lo, double hi) {
    BandSpectrum out;
    for (std::size_t k = 0; k < s.freq.size(); ++k) {
        if (s.freq[k] <= hi && s.freq[k] >= lo) {
            out.magnitude.push_back(s.magnitude[k]);
            out.freq.push_back(s.freq[k]);
        }
    }
    out.total = simpson(out.magnitude, out.freq);
    return out;
}

double divide(double num, double den, const WarningSink& warn) {
    const std::optional<Warning> w = division_warning(num, den);
    if (w && warn) warn(*w);
    return num / den;
}

std::vector<double> band_powers(const BandSpectrum& s, std::span<const double> edges,
                                bool normalize,
                                const WarningSink& warn) {
    std::vector<double> out;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        double v = band_integral(s, edges[i - 1], edges[i]);
        if (normalize) {
            const std::optional<Warning> w = division_warning(v, s.total);
            v = v / s.total;
            if (w && warn) warn(*w);
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace zyvra::dsp
