// Spectra of the sleep features: band powers of a segment from its unwindowed magnitude
// spectrum (relative, or in decibels of the raw integral floored at 1e-7), the same for every
// whole window of a longer segment, the row-normalised magnitude spectrogram of an epoch that
// the sleep stage model takes (latest frame first, 0 to 50 Hz), and the plain magnitude
// spectrum. These mirror the package's feature functions over numpy/scipy: scipy.fft,
// scipy.integrate.simpson and scipy.signal.stft with a Hann window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zyvra/dsp/band_power.hpp"

namespace zyvra::sleep {

// Band integrals below this are raised to it before the decibel conversion (so nothing lies
// below -70 dB).
inline constexpr double min_fft_mag = 1e-7;

// Edges e0, e1, ... give the bands [e0, e1], [e1, e2], ... over the bins 0 <= f <= fs/2 of
// the unscaled FFT of x (a bin on a shared edge counts in both bands). normalize: each band
// integral divided by the integral over all kept bins (0/0 is NaN, `warn` hears of each
// division numpy would warn about); otherwise 10 * log10(max(integral, min_fft_mag)), a NaN
// integral staying NaN. Errors as dsp::band_spectrum and dsp::band_powers.
std::vector<double> band_powers(std::span<const double> x, double fs,
                                std::span<const double> edges, bool normalize,
                                const WarningSink& warn = {});
// The same over a spectrum already taken (complex samples go through dsp::band_spectrum's
// full transform).
std::vector<double> band_powers(const dsp::BandSpectrum& s, std::span<const double> edges,
                                bool normalize,
                                const WarningSink& warn = {});

// int(fs * seconds) as Python computes a window length in samples: truncation toward zero
// (ValueError for NaN, OverflowError for infinity, as int() of such a float).
std::int64_t window_samples(double fs, double seconds);

// Row-major table.
struct Table {
    std::size_t rows = 0, cols = 0;
    std::vector<double> values;
};

// band_powers of x[i : i + window] for i = 0, stride, 2 stride, ... below len(x), stopping at
// the first window that would run past the end (Python slice rules for a negative window).
// Rows in time order, one column per band. A window or stride of 0 raises ValueError before
// anything is computed; a negative stride gives no rows.
Table band_power_windows(std::span<const double> x, double fs, std::int64_t window,
                         std::int64_t stride, std::span<const double> edges, bool normalize,
                         const WarningSink& warn = {});

// The spectrogram the sleep stage model takes: |stft_hann(x, fs, npoints, noverlap)| as
// frames x bins, the last frame first, cut to the first 65 bins when truncate_to_50hz (all of
// them when fewer), every row divided by its own sum (an all-zero row becomes NaN). freq is
// the whole frequency axis, time the frame centres in the rows' order (reversed).
// No samples: IndexError as numpy's two-index slice of the one-dimensional empty result.
struct EpochSpectrogram {
    std::vector<double> freq, time;
    Table magnitude;
    bool nperseg_shortened = false;  // scipy warns when the window is longer than the input
    std::size_t nperseg = 0;
};
inline constexpr std::size_t spectrogram_bins_to_50hz = 65;
EpochSpectrogram epoch_spectrogram(std::span<const double> x, double fs, std::int64_t npoints,
                                   std::int64_t noverlap, bool truncate_to_50hz);

// |numpy.fft.rfft(x)|: len(x) // 2 + 1 magnitudes. No samples: ValueError as numpy.
std::vector<double> magnitude_spectrum(std::span<const double> x);

}  // namespace zyvra::sleep
