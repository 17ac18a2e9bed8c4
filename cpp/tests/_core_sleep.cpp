// zyvratoolkit._core_sleep: a private module that exposes the core's short-time transform and
// the sleep features' spectra and EEG epoch features, the smoothing's scored span and the
// staging's epoch combination as they are, for the tests that compare them with numpy and scipy
// (tests/sleep/test_sleep_spectra.py, tests/staging/test_staging_measures.py,
// tests/staging/test_epoch_combination.py); not part of the package's interface. Samples are
// read as 1-D float64; window lengths are whole samples, as the core takes them.
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <zyvra/dsp/stft.hpp>
#include <zyvra/sleep/eeg_features.hpp>
#include <zyvra/sleep/smoothing.hpp>
#include <zyvra/sleep/spectra.hpp>
#include <zyvra/sleep/staging.hpp>

#include "casters.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;
namespace sl = zyvra::sleep;

namespace {

// The copy is flat, so it relies on t.values holding rows * cols numbers row by row: with 2 rows
// and 3 columns, values[4] becomes out[1, 1].
py::array table(const sl::Table& t) {
    py::array_t<double> out({static_cast<py::ssize_t>(t.rows), static_cast<py::ssize_t>(t.cols)});
    std::copy(t.values.begin(), t.values.end(), out.mutable_data());
    return out;
}

// A stage vector written in place: a 1-D float32 or float64 array that can be written where it
// lies.
sl::StageVector stage_vector(py::handle x) {
    // The array is never converted, because conversion would make a copy and the core's writes
    // would then miss the caller's array. The result is a view that owns nothing, so the caller
    // must keep x alive while using it.
    if (auto f = gl::writable_run<float>(x)) return *f;
    if (auto d = gl::writable_run<double>(x)) return *d;
    throw py::type_error("a writable 1-D float32 or float64 array is needed");
}

sl::RemEvidence evidence(py::handle r) {
    // None gives an empty function, which tests as false; combine_epoch uses that to skip a
    // channel's REM adjustment.
    if (r.is_none()) return {};
    // The cast fails unless r holds exactly three numbers. They are captured by value, so the
    // returned function stays usable after r is gone.
    const auto values = r.cast<std::array<double, 3>>();
    // The feature's enumerator value is the index, so the tuple from Python must list its numbers
    // in the enumerators' order.
    return [values](sl::RemFeature f) { return values[static_cast<std::size_t>(f)]; };
}

// The epoch's steps over [(stages, onset, weight, rem or None), ...]: each channel's first
// REM adjustment in turn (as the channels are scored), then combine_epoch; smooth(average)
// returns the writable float64 array the core changes in place, last_rem() a (amplitude,
// frequency, burst_duration) or None, uniform(a, b) a float.
double combine_epoch(py::list items, py::function smooth, py::function last_rem,
                     py::function uniform) {
    // The onsets are all converted before any channel is built. A channel that keeps only a view
    // of its onset thus stays valid, since the outer vector no longer grows and lives until the
    // function returns. A malformed onset also raises here, before any stage vector has been
    // changed.
    std::vector<std::vector<double>> onsets;
    for (py::handle item : items) {
        const auto t = item.cast<py::tuple>();
        onsets.push_back(t[1].cast<std::vector<double>>());
    }
    std::vector<sl::ScoredChannel> channels;
    // Counts along with the second pass over items, so that onsets[k] belongs to the same tuple as
    // the stages and the weight.
    std::size_t k = 0;
    for (py::handle item : items) {
        const auto t = item.cast<py::tuple>();
        const sl::StageVector stages = stage_vector(t[0]);
        // The adjustment writes into the caller's array through the view, so the channel stored on
        // the next line already sees the raised values, and so does Python after the call. A
        // channel whose fourth item is None is left as it came.
        if (const sl::RemEvidence r = evidence(t[3])) sl::raise_channel_rem(stages, r);
        channels.push_back({stages, onsets[k++], t[2].cast<double>()});
    }
    // Holds the array that smooth returns. The step hands the core only a span into that array, so
    // without this reference the memory could be freed as soon as the lambda ended.
    py::object smoothed;
    // The lambdas refer to this function's arguments and locals, so the steps may be used only
    // during the call to sl::combine_epoch below.
    const sl::EpochSteps steps{
        .smooth = [&](std::vector<double> average) {
            smoothed = smooth(gl::array_of(average));
            // std::get accepts only the double alternative: smooth must return float64, and a
            // float32 array, though fine as a channel's stages, ends in std::bad_variant_access
            // here.
            return std::get<std::span<double>>(stage_vector(smoothed));
        },
        .last_rem = [&] { return evidence(last_rem()); },
        .rem_written = {},
        .uniform = [&](double a, double b) { return uniform(a, b).cast<double>(); },
    };
    return sl::combine_epoch(channels, steps);
}

// (f, t, Zxx) as scipy.signal.stft gives them: Zxx is bins x frames.
py::tuple stft(std::span<const double> x, double fs, std::int64_t nperseg, std::int64_t noverlap) {
    const dsp::Stft s = dsp::stft_hann(x, fs, nperseg, noverlap);
    py::array_t<std::complex<double>> z(
        {static_cast<py::ssize_t>(s.bins), static_cast<py::ssize_t>(s.frames)});
    auto zm = z.mutable_unchecked<2>();
    // The core stores the transform frame after frame, while scipy's layout has one row per bin,
    // so the copy transposes. With 3 bins, s.z[7] is frame 2, bin 1 (2 * 3 + 1) and lands in zm(1,
    // 2).
    for (std::size_t f = 0; f < s.frames; ++f)
        for (std::size_t b = 0; b < s.bins; ++b)
            zm(static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(f)) = s.z[f * s.bins + b];
    return py::make_tuple(gl::array_of(s.freq), gl::array_of(s.time), z, s.nperseg_shortened);
}

}  // namespace

ZYVRA_MODULE(_core_sleep, m) {
    // The core's own constants are exported so that Python code can use the same values instead of
    // repeating them.
    m.attr("MIN_FFT_MAG") = sl::min_fft_mag;
    m.attr("SPECTROGRAM_BINS") = sl::spectrogram_bins_to_50hz;
    gl::def(m, "hann", [](std::size_t n) { return gl::array_of(dsp::hann_periodic(n)); },
            "hann(n)");
    gl::def(m, "stft", &stft, "stft(x, fs, nperseg, noverlap) -> (f, t, Zxx, shortened)");
    gl::def(m, "band_powers",
            [](std::span<const double> x, double fs, std::vector<double> edges, bool normalize) {
                return sl::band_powers(x, fs, edges, normalize);
            },
            "band_powers(x, fs, edges, normalize)");
    gl::def(m, "band_power_windows",
            [](std::span<const double> x, double fs, std::int64_t window, std::int64_t stride,
               std::vector<double> edges, bool normalize) {
                return table(sl::band_power_windows(x, fs, window, stride, edges, normalize));
            },
            "band_power_windows(x, fs, window, stride, edges, normalize)");
    gl::def(m, "epoch_spectrogram",
            [](std::span<const double> x, double fs, std::int64_t npoints, std::int64_t noverlap,
               bool truncate) {
                const sl::EpochSpectrogram s =
                    sl::epoch_spectrogram(x, fs, npoints, noverlap, truncate);
                return py::make_tuple(gl::array_of(s.freq), gl::array_of(s.time),
                                      table(s.magnitude), s.nperseg_shortened);
            },
            "epoch_spectrogram(x, fs, npoints, noverlap, truncate) -> (f, t, mag, shortened)");
    gl::def(
        m, "scored_span",
        [](std::span<const double> codes, double unknown) -> py::object {
            // The optional is tested before its ends are read, and an empty one becomes None. That
            // keeps "no span" apart from (0, 0), a span whose two ends are both index 0.
            const auto span = sl::scored_span(codes, unknown);
            if (!span) return py::none();
            return py::make_tuple(span->first, span->last);
        },
        "scored_span(codes, unknown) -> (first, last) or None");
    gl::def(m, "magnitude_spectrum",
            [](std::span<const double> x) { return gl::array_of(sl::magnitude_spectrum(x)); },
            "magnitude_spectrum(x)");
    gl::def(m, "band_power_ratios",
            [](std::span<const double> x, double fs) {
                // The result needs a name because the span on the next line only points into it;
                // sample_statistics does the same. Results that array_of takes directly need no
                // such step.
                const auto r = sl::band_power_ratios(x, fs);
                return gl::array_of(std::span<const double>(r));
            },
            "band_power_ratios(x, fs)");
    gl::def(m, "z_ratio", [](std::span<const double> x, double fs) { return sl::z_ratio(x, fs); },
            "z_ratio(x, fs)");
    gl::def(m, "abs_entropy", [](std::span<const double> x) { return sl::abs_entropy(x); },
            "abs_entropy(x)");
    gl::def(m, "sample_statistics",
            [](std::span<const double> x) {
                const auto r = sl::sample_statistics(x);
                return gl::array_of(std::span<const double>(r));
            },
            "sample_statistics(x)");
    gl::def(m, "eeg_epoch_features",
            [](std::span<const double> x, double fs) {
                return gl::array_of(sl::eeg_epoch_features(x, fs));
            },
            "eeg_epoch_features(x, fs)");
    gl::def(m, "rem_features",
            [](std::span<const double> x, double fs) {
                // All four measures come from one call and leave as a plain tuple, so the order in
                // the docstring is the only thing that tells them apart.
                const sl::RemFeatures r = sl::rem_features(x, fs);
                return py::make_tuple(r.amplitude, r.frequency, r.burst_duration,
                                      r.burst_frequency);
            },
            "rem_features(x, fs) -> (amplitude, frequency, burst_duration, burst_frequency)");
    gl::def(m, "dominant_frequency",
            [](std::span<const double> x, double fs) { return sl::dominant_frequency(x, fs); },
            "dominant_frequency(x, fs)");
    gl::def(m, "rem_peaks",
            [](std::span<const double> x, double fs) {
                const std::vector<std::size_t> p = sl::rem_peaks(x, fs);
                // The positions are turned into signed integers, pybind11's index type, before
                // they become a Python list.
                return std::vector<py::ssize_t>(p.begin(), p.end());
            },
            "rem_peaks(x, fs)");
    gl::def(m, "snr_score",
            [](std::span<const double> x, double fs) { return sl::snr_score(x, fs); },
            "snr_score(x, fs)");
    gl::def(m, "stability_score",
            [](std::span<const double> x, double fs) { return sl::stability_score(x, fs); },
            "stability_score(x, fs)");
    gl::def(m, "channel_weight",
            [](std::span<const double> epoch, std::span<const double> window, double fs) {
                return sl::channel_weight(epoch, window, fs);
            },
            "channel_weight(epoch, window, fs)");
    gl::def(m, "weight_of_scores",
            [](double snr, double stability, double amplitude) {
                // Three plain numbers select the overload that starts from finished scores,
                // whereas channel_weight above passes samples and the sampling rate. The weighting
                // can so be checked without a signal.
                return sl::channel_weight(snr, stability, amplitude);
            },
            "weight_of_scores(snr, stability, amplitude)");
    gl::def(m, "mean_peak_spacing",
            [](std::span<const double> x, double fs) { return sl::mean_peak_spacing(x, fs); },
            "mean_peak_spacing(x, fs)");
    gl::def(m, "smooth_stage_vector",
            [](std::span<const double> previous, std::span<const double> current) {
                return gl::array_of(sl::smooth_stage_vector(previous, current));
            },
            "smooth_stage_vector(previous, current)");
    gl::def(
        m, "set_rem",
        [](py::object p, double rem) {
            // The visitor is compiled once for float and once for double, and rem is cast to the
            // element type first: for a float32 vector 0.1 becomes about 0.100000001. The span is
            // passed by value but still points into p's memory, so the change reaches the caller's
            // array.
            std::visit(
                [&](auto v) { sl::set_rem(v, static_cast<typename decltype(v)::value_type>(rem)); },
                stage_vector(p));
        },
        "set_rem(p, rem): p[3] = rem (rounded to p's type), the rest rescaled in place");
    gl::def(m, "combine_epoch", &combine_epoch,
            "combine_epoch(channels, smooth, last_rem, uniform) -> probability of being asleep");
}
