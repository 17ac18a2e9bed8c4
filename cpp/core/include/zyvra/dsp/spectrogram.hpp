// Power spectrograms and Welch's averaged periodogram with the conventions of scipy.signal.spectrogram called on the rows of a
// 2-D array (the last axis) with its default window and mode: the periodic Tukey window of
// shape 0.25 (scipy.signal.get_window(("tukey", 0.25), nperseg)), segments of nperseg samples
// every nperseg - noverlap samples without extending or padding the row, each segment's mean
// removed (detrend "constant"), the transform zero-filled to nfft points, one-sided, density
// scaling (|X|^2 / (fs * sum(w^2))) and every bin but 0 Hz (and the Nyquist bin of an even
// nfft) doubled. Frequencies and segment times are computed with numpy's arithmetic (rfftfreq,
// arange). welch averages the same density segments, with scipy.signal.welch's defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zyvra::dsp {

// scipy.signal.windows.tukey(n, alpha, sym=False): the symmetric window of n + 1 points
// without its last point. n <= 1 gives n ones, alpha <= 0 all ones, alpha >= 1 the periodic
// Hann window.
std::vector<double> tukey_periodic(std::size_t n, double alpha = 0.25);

struct Spectrogram {
    std::size_t rows = 0, bins = 0, segments = 0;
    std::vector<double> freq;  // bins frequencies, 0 to fs / 2
    std::vector<double> time;  // segment centres in seconds
    // rows x bins x segments, row-major: the layout scipy returns for a 2-D input.
    std::vector<double> power;
    // scipy warns (UserWarning) and takes the row length when nperseg is longer.
    bool nperseg_shortened = false;
    std::size_t nperseg = 0;
};

// The spectrogram of each of `rows` rows of `cols` samples (x row-major, rows * cols values).
// Checks in scipy's order and with its messages: nperseg is shortened to cols when longer
// (scipy warns), and a window length below 1 then raises ValueError "Parameter Nx=<n> is not
// a positive integer", whatever the input; an input without rows then gives no values at all
// (scipy returns empty arrays of the input's shape); nfft below nperseg raises "nfft must be
// greater than or equal to nperseg." and noverlap not below nperseg "noverlap must be less
// than nperseg.". nfft = 0 means nperseg.
Spectrogram spectrogram(std::span<const double> x, std::size_t rows, std::size_t cols, double fs,
                        std::int64_t nperseg, std::int64_t noverlap, std::int64_t nfft = 0);

struct Welch {
    std::vector<double> freq;  // nperseg // 2 + 1 frequencies, 0 to fs / 2
    std::vector<double> psd;   // the mean density of the segments at each frequency
    // scipy warns (UserWarning) and takes the whole input as one segment when it is shorter
    // than 256 samples.
    bool nperseg_shortened = false;
    std::size_t nperseg = 0;
};

// scipy.signal.welch(x, fs) with every other parameter at its default: periodic Hann segments
// of 256 samples (the whole input when shorter) overlapping by half, each segment's mean
// removed, one-sided density doubled as in spectrogram(), then numpy's mean over the
// segments. No samples: no frequencies and no values (scipy returns empty arrays).
Welch welch(std::span<const double> x, double fs);

}  // namespace zyvra::dsp
