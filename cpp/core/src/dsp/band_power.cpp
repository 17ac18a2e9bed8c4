// Band powers from the magnitude spectrum, integrated with scipy's Simpson rule.
#include "zyvra/dsp/band_power.hpp"

#include <cmath>

#include "zyvra/dsp/fft.hpp"
#include "zyvra/dsp/integrate.hpp"

namespace zyvra::dsp {

namespace {

MagnitudeSpectrum keep_non_negative(const std::vector<Complex>& bins, double fs) {
    const std::vector<double> freqs = fftfreq(bins.size(), 1.0 / fs);
    const double nyq = fs / 2.0;
    MagnitudeSpectrum s;
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        if (freqs[k] <= nyq && freqs[k] >= 0) {
            s.magnitude.push_back(std::abs(bins[k]));
            s.freq.push_back(freqs[k]);
        }
    }
    return s;
}

}  // namespace

MagnitudeSpectrum half_magnitude_spectrum(std::span<const double> x, double fs) {
    return keep_non_negative(fft(x), fs);
}

MagnitudeSpectrum half_magnitude_spectrum(std::span<const std::complex<double>> x, double fs) {
    return keep_non_negative(fft(x), fs);
}

double band_integral(const MagnitudeSpectrum& s, double lo, double hi) {
    // Kept frequencies rise with the index, so a band is one contiguous run of bins.
    std::size_t begin = 0;
    while (begin < s.freq.size() && !(s.freq[begin] <= hi && s.freq[begin] >= lo)) ++begin;
    std::size_t end = begin;
    while (end < s.freq.size() && s.freq[end] <= hi && s.freq[end] >= lo) ++end;
    return simpson(std::span(s.magnitude).subspan(begin, end - begin),
                   std::span(s.freq).subspan(begin, end - begin));
}

std::vector<double> band_powers(std::span<const double> x, double fs, std::span<const double> edges,
                                bool normalize) {
    const MagnitudeSpectrum s = half_magnitude_spectrum(x, fs);
    const double total = simpson(s.magnitude, s.freq);
    std::vector<double> out;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        double v = band_integral(s, edges[i - 1], edges[i]);
        if (normalize) v = v / total;
        out.push_back(v);
    }
    return out;
}

}  // namespace zyvra::dsp
