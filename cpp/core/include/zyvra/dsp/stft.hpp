// Short-time Fourier transform with the conventions of scipy.signal.stft called with a
// string window "hann", nperseg and noverlap and every other parameter at its default:
// periodic Hann window (scipy.signal.get_window("hann", n)), no detrending, transform length
// nperseg, one-sided spectrum, nperseg // 2 zeros added at both ends and then zeros at the
// end until whole frames cover the signal, every frame scaled by 1 / sum(window). Frequency
// and frame-time axes are computed with numpy's arithmetic (rfftfreq, arange).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zyvra/dsp/fft.hpp"

namespace zyvra::dsp {

// scipy.signal.get_window("hann", n): 0.5 + 0.5 * cos(t) for t on np.linspace(-pi, pi, n + 1),
// the last point dropped. n = 1 gives [1.0], n = 0 no values.
std::vector<double> hann_periodic(std::size_t n);

struct Stft {
    std::vector<double> freq;  // nperseg // 2 + 1 bin frequencies
    std::vector<double> time;  // frame centres in seconds, the first at 0
    std::size_t frames = 0, bins = 0;
    std::vector<Complex> z;    // frames x bins, one frame per row
    // scipy warns (UserWarning) and uses the input's length when nperseg is longer.
    bool nperseg_shortened = false;
    std::size_t nperseg = 0;
};

// No samples: no frequencies, times or frames (scipy returns empty arrays, before checking
// the other arguments). nperseg below 1: ValueError "nperseg must be a positive integer";
// noverlap not below the (possibly shortened) nperseg: ValueError "noverlap must be less than
// nperseg.", as scipy.
Stft stft_hann(std::span<const double> x, double fs, std::int64_t nperseg, std::int64_t noverlap);

}  // namespace zyvra::dsp
