// zyvratoolkit.utils.feature_calc: the sleep features of one channel's epoch (spectra and
// band powers, the EEG, EOG and EMG values of the sleep stage model), the focus band ratios
// and the heartbeat helpers. It takes every public name of signal_tools and replaces
// compute_band_powers with its decibel edition; other modules take that edition from here.
// The arithmetic runs in zyvra::sleep and zyvra::focus; functions call each other there, not
// through this module's attributes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/band_power.hpp>
#include <zyvra/focus/band_ratios.hpp>
#include <zyvra/focus/features.hpp>
#include <zyvra/sleep/eeg_features.hpp>
#include <zyvra/sleep/eog_emg.hpp>
#include <zyvra/sleep/heartbeat.hpp>
#include <zyvra/sleep/spectra.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;
namespace sl = zyvra::sleep;
namespace focus = zyvra::focus;

namespace {

// constinit demands constant initialization, so setting up these two runs no Python code while the
// library is being loaded.
constinit gl::Lazy np_float64("numpy.float64");
constinit gl::Lazy user_warning("builtins.UserWarning");

// Runs f without the interpreter, then issues the warnings it heard.
template <typename F>
auto computed(F&& f) {
    // The shared frame of the core calls. f runs with the interpreter lock released, so neither it
    // nor what it captures may touch Python objects; callers therefore turn samples, rate and
    // flags into C++ values first. A warning raised in f cannot reach Python at that point, so it
    // goes to the sink and waits there.
    gl::HeardWarnings heard;
    const zyvra::WarningSink warn = heard.sink();
    // The lambda called on the spot limits the life of nogil: its destructor takes the lock back
    // before heard.issue() runs, and also when f throws, in which case issue() is not reached.
    auto result = [&] {
        py::gil_scoped_release nogil;
        return f(warn);
    }();
    heard.issue();
    return result;
}


// Band edges as numbers; text does not compare with the frequency array.
std::vector<double> band_edges(py::handle bands) {
    // The edges keep the order given and are not sorted or checked here. Four edges such as 0.5,
    // 4, 8, 13 bound three bands; no edges give an empty vector, which the callers deal with
    // themselves.
    std::vector<double> edges;
    for (py::handle e : bands) {
        // Tested before the conversion, so text is refused even if it spells a number, as "4"
        // does.
        if (py::isinstance<py::str>(e) || py::isinstance<py::bytes>(e))
            throw zyvra::TypeError("'>=' not supported between instances of 'numpy.ndarray' and '" +
                                   gl::type_name(e) + "'");
        edges.push_back(gl::to_float(e));
    }
    return edges;
}

// int(fs * seconds), computed on the Python numbers as given.
py::int_ whole_samples(py::handle fs, py::handle seconds) {
    // Python's own multiplication keeps whole numbers exact at any size and repeats text instead
    // of scaling it. int() then cuts toward zero: 250 * 0.03 = 7.5 becomes 7, and 125 * 1.28 =
    // 160.0 becomes 160.
    py::object product = py::reinterpret_borrow<py::object>(fs) *
                         py::reinterpret_borrow<py::object>(seconds);
    return py::int_(product);
}

// A sample count for the core. Python's counts have no bound, and past any signal's length
// they all act alike (no whole window, one step past the end), so those beyond +-2**61 are
// handed over as +-2**61, which no length reaches and no sum of two overflows.
std::int64_t core_count(const py::int_& count) {
    // Both tests below are Python comparisons and so stay exact for counts wider than 64 bits;
    // as_index is reached only by a count that fits. A usual count such as 125 * 30 = 3750 passes
    // through unchanged.
    constexpr std::int64_t kFar = std::int64_t{1} << 61;
    if (count > py::int_(kFar)) return kFar;
    if (count < py::int_(-kFar)) return -kFar;
    return gl::as_index(count);
}

// The elements are numpy scalars, not Python floats, so callers can go on using numpy attributes
// on them. A list created with a size starts with empty slots, which is why the loop has to fill
// each of them before the list is handed out.
py::list float64_list(std::span<const double> values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = np_float64(values[i]);
    return out;
}

// Turns a core table into a rows by cols array. With no rows the shape is (0,), not (0, cols), so
// a caller must check for emptiness before it indexes a column.
py::array table(const sl::Table& t) {
    if (t.rows == 0) return gl::new_array<double>({0});  // np.asarray([])
    py::array out = gl::new_array<double>(
        {static_cast<py::ssize_t>(t.rows), static_cast<py::ssize_t>(t.cols)});
    // The values are copied in one sweep, so t.values must not hold more than rows * cols numbers.
    std::copy(t.values.begin(), t.values.end(), gl::data_of<double>(out));
    return out;
}

// ---- spectra and band powers ------------------------------------------------------------

py::list compute_band_powers(py::object datum, py::object fs, py::object bands,
                             py::object normalize) {
    // An empty edge list fails on its own IndexError, before anything else.
    py::object first_edge = bands[py::int_(0)];
    (void)first_edge;
    // The array is kept in its own dtype at first, because the choice between the real and the
    // complex path below depends on it.
    py::array x = gl::as_array(datum);
    // A scalar has no axis and fails here like a 2-D array does. The checks run in the order axes,
    // length, rate, edges, so with several bad arguments the first of these decides the error.
    if (x.ndim() != 1)
        throw zyvra::ValueError("compute_band_powers takes one channel: a 1-D array of samples");
    if (x.size() == 0) throw zyvra::ValueError("invalid number of data points (0) specified");
    const double r = gl::rate_for_division(fs);
    const std::vector<double> edges = band_edges(bands);
    // One edge bounds no band, so there is nothing to normalize, and the short circuit leaves the
    // truth value of normalize unread. An object whose truth test raises thus passes unnoticed
    // with a single edge.
    const bool relative = edges.size() > 1 && gl::truth(normalize);
    std::vector<double> powers;
    // Complex samples get a spectrum of their own; sending them down the other path would mean
    // reducing them to real numbers.
    if (x.dtype().kind() == 'c') {
        const auto xc = gl::as_c_array<std::complex<double>>(x);
        // The span only points into xc, which therefore has to stay in scope until computed has
        // returned.
        std::span<const std::complex<double>> s(xc.data(), static_cast<std::size_t>(xc.size()));
        powers = computed([&](const zyvra::WarningSink& warn) {
            return sl::band_powers(dsp::band_spectrum(s, r), edges, relative, warn);
        });
    } else {
        // Built from x and not from datum, so the object the caller passed is turned into an array
        // once.
        const gl::OneChannel samples(x, "compute_band_powers");
        powers = computed([&](const zyvra::WarningSink& warn) {
            return sl::band_powers(samples.span(), r, edges, relative, warn);
        });
    }
    return float64_list(powers);
}

// Cuts the signal into whole windows and gives one row of band powers for each. At 125 Hz the
// defaults of 10 and 5 seconds become 1250 and 625 samples, so 3750 samples hold windows starting
// at 0, 625, 1250, 1875 and 2500: five rows of three bands. Samples after the last whole window
// are left out.
py::array compute_psd_windows(py::object datum, py::object fs, py::object window_length,
                              py::object window_stride, py::object bands, py::object normalize) {
    // The counts are worked out before the samples are read, so an unusable fs or length is
    // reported ahead of an unusable signal.
    const std::int64_t window = core_count(whole_samples(fs, window_length));
    const std::int64_t stride = core_count(whole_samples(fs, window_stride));
    const gl::OneChannel samples(datum, "compute_psd_windows");
    // Signed, because window and stride may be negative and a comparison with an unsigned size
    // would turn them into huge numbers.
    const auto n = static_cast<std::int64_t>(samples.span().size());
    const std::vector<double> edges = band_edges(bands);
    // Each whole window asks compute_band_powers for its first edge, then divides by the rate;
    // with no whole window the rate meets nothing but the window counts.
    const bool any_window = stride > 0 && window > 0 && n >= window;
    // An empty edge list is an error only if some window would use it. For a signal that is too
    // short the result is the empty array whatever the edges are.
    if (edges.empty() && any_window) throw zyvra::IndexError("list index out of range");
    // With fs = 0 the window count is 0 as well, so any_window is false and the rate is merely
    // converted: the caller gets an empty array and not a division error.
    const double r = any_window ? gl::rate_for_division(fs) : gl::to_float(fs);
    const bool relative = edges.size() > 1 && gl::truth(normalize);
    // The core is called even if any_window is false, so it can be handed zero or negative counts
    // and has to answer them with no rows.
    return table(computed([&](const zyvra::WarningSink& warn) {
        return sl::band_power_windows(samples.span(), r, window, stride, edges, relative,
                                         warn);
    }));
}

// np.squeeze(datum) for the transform: axes of length 1 dropped, one axis left.
py::array squeezed_channel(py::handle datum) {
    // Shapes (3750,), (1, 3750) and (3750, 1) all come out as 3750 samples in a row, while (2,
    // 3750) is refused because it holds two channels.
    py::array x = gl::as_array(datum);
    // Counts the axes that squeezing would keep. An axis of length 0 is among them, since its
    // length is not 1.
    py::ssize_t longer = 0;
    for (py::ssize_t k = 0; k < x.ndim(); ++k) longer += x.shape(k) != 1 ? 1 : 0;
    if (longer > 1)
        throw zyvra::ValueError(
            "extract_spectrogram takes one channel: at most one axis longer than 1");
    // A single sample, however deeply nested, would lose all its axes when squeezed and leave no
    // length to read, hence the index error.
    if (x.size() == 1) throw zyvra::IndexError("tuple index out of range");
    // At most one axis differs from 1 by now, so the reshape cannot change the order of the
    // samples. An empty input stays empty.
    return x.attr("reshape")(x.size());
}

// Computes the spectrogram of one channel and returns either the bare array or a tuple of three.
// At 125 Hz the default lengths give windows of 160 samples overlapping by 35, so successive
// frames start 125 samples, one second, apart.
py::object extract_spectrogram(py::object datum, py::object fs, py::object window_len,
                               py::object overlapping_len, py::object return_f_t,
                               py::object truncate_to_50hz) {
    // The Python integer is kept next to its bounded form npoints: the comparison with the signal
    // length and the warning text need the number as requested, the core needs one that fits 64
    // bits.
    const py::int_ requested = whole_samples(window_len, fs);
    const std::int64_t npoints = core_count(requested);
    const std::int64_t noverlap = core_count(whole_samples(overlapping_len, fs));
    const gl::OneChannel samples(squeezed_channel(datum), "extract_spectrogram",
                                 gl::numeric_window_conversion);
    const double r = gl::to_float(fs);
    const bool truncate = gl::truth(truncate_to_50hz);
    // scipy shortens a window longer than the samples, with its warning, before it checks
    // the overlap against the window.
    const std::size_t n = samples.span().size();
    // The warning is issued here, with the lock held, because epoch_spectrogram takes no sink. It
    // changes nothing in the call: the core still receives the long npoints. With 160 requested
    // and 100 samples the text names 160 and 100; an empty signal gives no warning.
    if (n > 0 && requested > py::int_(n))
        gl::warn(user_warning.get(), "nperseg = " + py::str(requested).cast<std::string>() +
                                         " is greater than input length  = " +
                                         std::to_string(n) + ", using nperseg = " +
                                         std::to_string(n));
    // A plain release of the lock in place of computed, as there are no warnings to collect.
    const sl::EpochSpectrogram s = [&] {
        py::gil_scoped_release nogil;
        return sl::epoch_spectrogram(samples.span(), r, npoints, noverlap, truncate);
    }();
    py::array mag = gl::new_array<double>({static_cast<py::ssize_t>(s.magnitude.rows),
                                           static_cast<py::ssize_t>(s.magnitude.cols)});
    std::copy(s.magnitude.values.begin(), s.magnitude.values.end(), gl::data_of<double>(mag));
    // The flag is tested after the work is done, so an object without a truth value fails only at
    // this point.
    if (!gl::truth(return_f_t)) return mag;
    return py::make_tuple(gl::array_of(s.freq), gl::array_of(s.time), mag);
}

// The two unnamed parameters are the rate and the padding duration. They are accepted for the sake
// of the signature and not even converted, so a bad value in them raises nothing. A signal of 3750
// samples gives 3750 / 2 + 1 = 1876 magnitudes.
py::array compute_fft(py::object signal, py::object, py::object) {
    const gl::OneChannel samples(signal, "compute_fft", gl::numeric_window_conversion);
    return gl::array_of(computed([&](const zyvra::WarningSink&) {
        return sl::magnitude_spectrum(samples.span());
    }));
}

// ---- EEG, EOG and EMG epoch values -------------------------------------------------------

py::array compute_band_power_ratios(py::object datum, py::object fs) {
    // The samples go to the core unfiltered, together with the rate; the 2 to 20 Hz band-pass that
    // kRatiosDoc describes is not applied here.
    const gl::OneChannel samples(datum, "compute_band_power_ratios", gl::numeric_window_conversion);
    // The numbers 2 and 20 are the limits of that band, so they have to change along with it.
    const double r = gl::rate_for_numpy(fs, gl::band_designed_rate<2, 20>);
    const auto ratios = computed(
        [&](const zyvra::WarningSink& warn) { return sl::band_power_ratios(samples.span(), r, warn); });
    return gl::array_of(ratios);
}

// Returns one numpy scalar between the two extremes named in kZRatioDoc. Shares of 0.75 slow and
// 0.25 fast give (0.75 - 0.25) / (0.75 + 0.25) = 0.5.
py::object compute_z_ratio(py::object datum, py::object fs) {
    const gl::OneChannel samples(datum, "compute_z_ratio");
    const double r = gl::rate_for_division(fs);
    return np_float64(
        computed([&](const zyvra::WarningSink& warn) { return sl::z_ratio(samples.span(), r, warn); }));
}

// The 22 values of a single window are 4 band powers, 10 ratios, 6 statistics, the z ratio and the
// entropy. The band powers come per window, so the length of the result depends on the length of
// the input and a model of fixed input size needs epochs of one length.
py::array compute_sleep_scoring_eeg_features(py::object datum, py::object fs) {
    const gl::OneChannel samples(datum, "compute_sleep_scoring_eeg_features",
                                 gl::numeric_window_conversion);
    const double r = gl::rate_for_numpy(fs, gl::epoch_samples_rate);  // 30-second windows
    return gl::array_of(computed([&](const zyvra::WarningSink& warn) {
        return sl::eeg_epoch_features(samples.span(), r, warn);
    }));
}

// No state is kept between calls: the caller passes the mean returned for one epoch as bp_prev of
// the next. The sign of the change follows the sign of the reference: from -20 to -15 dB it is
// (-20 + 15) / -20 = 0.25, from 20 to 25 dB it is -0.25.
py::tuple get_emg_epoch_features(py::object, py::object windowed_emg_data, py::object bp_prev,
                                 py::object fs) {
    const gl::OneChannel samples(windowed_emg_data, "get_emg_epoch_features");
    const double r = gl::rate_for_numpy(fs, gl::halved_rate);  // the band [20, fs / 2]
    // None and 0 mean different things: None leaves the reference empty and makes the change 0,
    // while a number, 0 included, is handed on as a reference. The conversion has to happen here,
    // before the lock is released.
    std::optional<double> reference;
    if (!bp_prev.is_none()) reference = gl::to_float(bp_prev);
    const sl::EmgEpoch e = computed([&](const zyvra::WarningSink& warn) {
        return sl::emg_epoch_features(samples.span(), r, reference, warn);
    });
    return py::make_tuple(gl::array_of(e.features), np_float64(e.mean));
}

// Samples 1, 4, 2 at 100 Hz have differences 3 and -2, hence velocities 300 and -200: the mean is
// 50 and the largest 300. As the differences add up to last minus first, the mean depends on the
// two end samples and the count alone.
py::list get_saccade_features(py::object eog_data, py::object fs) {
    const gl::OneChannel samples(eog_data, "get_saccade_features", gl::numeric_window_conversion);
    const double r = gl::rate_for_numpy(fs, gl::samples_times_rate);  // np.diff(x) * fs
    const focus::Saccades s = [&] {
        py::gil_scoped_release nogil;
        return focus::saccade_features(samples.span(), r);
    }();
    // The order is part of the result: mean first, then largest.
    const double values[] = {s.mean_velocity, s.max_velocity};
    return float64_list(values);
}

py::array compute_eog_features(py::object eog_datum, py::object fs) {
    const gl::OneChannel samples(eog_datum, "compute_eog_features", gl::numeric_window_conversion);
    // The two powers come from windows of int(fs * 30) samples: text repeats there, into no
    // whole window (or into int()'s ValueError), and unpacking the two powers fails with it.
    if (py::isinstance<py::str>(fs)) {
        (void)whole_samples(fs, py::int_(30));
        // Reached when the repeated text still reads as a whole number. "125" repeated thirty
        // times does and ends here; "12.5" does not, and int() has already raised its own error.
        throw zyvra::ValueError("not enough values to unpack (expected 2, got 0)");
    }
    const double r = gl::rate_for_numpy(fs, gl::epoch_samples_rate);
    return gl::array_of(computed(
        [&](const zyvra::WarningSink& warn) { return sl::eog_features(samples.span(), r, warn); }));
}

// ---- heartbeat ------------------------------------------------------------------------

py::object rmssd(py::object hr_intervals) {
    // Despite its name the argument holds beat times, not intervals. Times 0, 1, 1.9 and 3 give
    // intervals 1, 0.9 and 1.1, differences -0.1 and 0.2, and the root of (0.01 + 0.04) / 2, about
    // 0.158. Two intervals are needed for one difference, hence the minimum of three times.
    const gl::OneChannel times(hr_intervals, "rmssd", gl::numeric_window_conversion);
    return np_float64(sl::rmssd_of_beat_times(times.span()));
}

py::array get_hr_peak_indices(py::object signal) {
    const gl::Float64View view(signal, gl::numeric_window_conversion);
    // Checked ahead of OneChannel so that a scalar gets numpy's message for diff.
    if (view.ndim() == 0)
        throw zyvra::ValueError("diff requires input that is at least one dimensional");
    // Takes the array the view has already converted, so the signal is not converted a second
    // time.
    const gl::OneChannel samples(view.array(), "get_hr_peak_indices");
    // The sign of the difference may fall in two steps on a flat top: for 0, 2, 2, 1 the signs are
    // 1, 0, -1, and samples 1 and 2 both count as peaks.
    const std::vector<std::int64_t> peaks = sl::heartbeat_peak_indices(samples.span());
    // No peak gives np.array([]), a float64 array; peaks are numpy's index type.
    if (peaks.empty()) return gl::new_array<double>({0});
    // The dtype differs from the empty case above, and numpy refuses a float array as an index, so
    // callers should test the size before they index with the result.
    py::array out = gl::new_array<std::int64_t>({static_cast<py::ssize_t>(peaks.size())});
    std::copy(peaks.begin(), peaks.end(), gl::data_of<std::int64_t>(out));
    return out;
}

// ---- focus band ratios ------------------------------------------------------------------

py::array compute_band_power_ratios1(py::object datum, py::object fs, py::object inverse) {
    const gl::OneChannel samples(datum, "compute_band_power_ratios1");
    // Read after the samples and before the flag, so a bad signal is reported first.
    const double r = gl::rate_for_division(fs);
    // `inverse == 1` as Python compares: 1, 1.0 and True are equal to 1.
    const bool inverted = inverse.equal(py::int_(1));
    // The length of the result depends on the flag: three ratios as a rule, two when inverted.
    // Other values such as 2 are not equal to 1 and give the three.
    return gl::array_of(computed([&](const zyvra::WarningSink& warn) {
        return focus::alpha_band_ratios(samples.span(), r, inverted, warn);
    }));
}

// The five shares need not add up to 1: the total also covers 12 to 20 Hz and what lies above 45
// Hz, which belong to none of the five bands.
py::array power_calculation(py::object datum, py::object fs) {
    const gl::OneChannel samples(datum, "power_calculation", gl::numeric_window_conversion);
    const double r = gl::rate_for_numpy(fs, gl::band_designed_rate<2, 45>);
    return gl::array_of(computed([&](const zyvra::WarningSink& warn) {
        return focus::relative_band_powers(samples.span(), r, warn);
    }));
}

// ---- documentation --------------------------------------------------------------------

const char* const kSpectrogramDoc =
    "extract_spectrogram(datum, fs, window_len=1.28, overlapping_len=0.28, return_f_t=False, "
    "truncate_to_50hz=True)\n"
    R"(

The normalised magnitude spectrogram of one EEG epoch: |STFT| with a Hann window of
int(window_len * fs) samples overlapping by int(overlapping_len * fs), one row per frame with
the last frame first, cut to the first 65 bins (0 to 50 Hz at 125 Hz) when truncate_to_50hz,
each row divided by its sum. With return_f_t: (frequencies, frame times reversed, spectrogram).
)";

// The signature and its defaults are typed out by hand in these texts, so a default changed in a
// py::arg below has to be changed here too.
const char* const kBandPowersDoc =
    R"(compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True)

Band powers of one segment: Simpson integrals of its FFT magnitude over the bins from 0 Hz to
fs/2 between adjacent edges of bands (both edges included). With normalize each is a share of
the integral over all those bins; otherwise 10*log10(max(power, MIN_FFT_MAG)) in dB.
Returns a list, one value per band.
)";

const char* const kRatiosDoc = R"(compute_band_power_ratios(datum, fs)

The ten ratios between the 2-4, 4-8, 8-12, 12-16 and 16-20 Hz band powers of the 2-20 Hz
band-passed segment (delta/theta, delta/alpha, delta/sigma, delta/beta, theta/alpha,
theta/sigma, theta/beta, alpha/sigma, alpha/beta, sigma/beta).
)";

const char* const kRatios1Doc = R"(compute_band_power_ratios1(datum, fs, inverse=0)

Ratios of the relative band powers (2-45 Hz total) of the raw segment: theta/alpha,
high beta/alpha and gamma/alpha; with inverse == 1, alpha/high beta and alpha/gamma.
)";

const char* const kPsdWindowsDoc =
    "compute_psd_windows(datum, fs, window_length=10, window_stride=5, bands=[0.5, 4, 8, 13], "
    "normalize=True)\n"
    R"(

compute_band_powers of every whole window of window_length seconds, starting every
window_stride seconds: an array of one row per window and one column per band (an empty
array when no window fits).
)";

const char* const kZRatioDoc = R"(compute_z_ratio(datum, fs)

(slow - fast) / (slow + fast), the 0.5-8 Hz and 8-20 Hz shares of the segment's 0.5-20 Hz
power: +1 for slow-wave activity only, -1 for fast activity only.
)";

const char* const kFftDoc = R"(compute_fft(signal, fs, padding_duration=0)

The magnitudes of the real FFT of signal: len(signal) // 2 + 1 values. fs and
padding_duration do not change the result.
)";

const char* const kEegDoc = R"(compute_sleep_scoring_eeg_features(datum, fs)

The EEG values of the sleep stage model for one epoch: the relative 2-4, 4-8, 8-13 and
13-20 Hz powers of each whole 30-s window, the ten band-power ratios, the median, mean,
standard deviation, minimum, maximum and mean absolute value, the z ratio and the entropy of
the absolute values (22 values for one 30-s window).
)";

const char* const kEmgDoc =
    R"(get_emg_epoch_features(emg_epoch_data, windowed_emg_data, bp_prev, fs)

The EMG values of one epoch from the 10 Hz to fs/2 power in dB of each whole 30-s window of
windowed_emg_data: ([variance, change], mean), the change being (bp_prev - mean) / bp_prev,
or 0 when bp_prev is None. emg_epoch_data is not read.
)";

const char* const kSaccadeDoc = R"(get_saccade_features(eog_data, fs)

The velocity of an EOG segment, its first difference times fs: [mean, largest] (signed).
)";

const char* const kEogDoc = R"(compute_eog_features(eog_datum, fs)

The eight EOG values of one 30-s epoch: largest absolute sample, 60th and 90th percentiles
of the absolute samples, mean and largest velocity, relative 0.3-4 and 4-10 Hz powers of the
one whole 30-s window, and largest minus smallest sample.
)";

const char* const kRmssdDoc = R"(rmssd(hr_intervals)

The root mean square of the successive differences of the intervals between the beat times
hr_intervals (NaN for fewer than three times).
)";

const char* const kPeaksDoc = R"(get_hr_peak_indices(signal)

The indices of the pulse peaks of signal: every sample where the sign of the first
difference falls. An empty float array when there is none.
)";

const char* const kPowerDoc = R"(power_calculation(datum, fs)

The relative delta (2-4 Hz), theta (4-8), alpha (8-12), high beta (20-30) and gamma (30-45)
powers of the 2-45 Hz band-passed segment, shares of its power from 2 Hz to fs/2.
)";

// Builds a new list per call, so the functions that use it as a default do not share one object.
// Each default then lives as long as its function, which is why the code only reads from bands and
// does not alter it.
py::list edge_list() {
    py::list l;
    l.append(0.5);
    l.append(4);
    l.append(8);
    l.append(13);
    return l;
}

}  // namespace

// The order matters: library names first, then the names of signal_tools, then this module's own
// constant and functions, so that its own definitions win where a name occurs twice. The functions
// above do not look up the bound library names; those are there for Python code that reads them
// from the module.
ZYVRA_MODULE(feature_calc, m) {
    m.doc() =
        "Sleep features of a 30-s epoch: band powers in dB, spectrogram, the EEG, EOG and EMG\n"
        "values of the sleep stage network, focus band ratios, heartbeat peaks and RMSSD.";
    py::module_ scipy = gl::import("scipy");
    py::module_ sp_fft = gl::import("scipy.fft");
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "pd", gl::import("pandas"));
    gl::bind(m, "scipy", scipy);
    gl::bind(m, "signal", gl::import("scipy.signal"));
    gl::bind(m, "fft", sp_fft.attr("fft"));
    gl::bind(m, "fftfreq", sp_fft.attr("fftfreq"));
    // simps is the older scipy name of simpson; the newer function is bound to it, so code using
    // the old name goes on working.
    gl::bind(m, "simps", gl::import("scipy.integrate").attr("simpson"));
    gl::star_import(m, "zyvratoolkit.utils.signal_tools");
    // A copy of the core's constant for Python readers. Assigning another value to the attribute
    // does not change the floor the core uses.
    gl::bind(m, "MIN_FFT_MAG", py::float_(sl::min_fft_mag));

    // The two lengths are in seconds and become samples through fs, so the defaults fit other
    // rates than 125 Hz as well.
    gl::def(m, "extract_spectrogram", &extract_spectrogram, kSpectrogramDoc, py::arg("datum"),
            py::arg("fs"), py::arg("window_len") = 1.28, py::arg("overlapping_len") = 0.28,
            py::arg("return_f_t") = false, py::arg("truncate_to_50hz") = true);
    // The name holds signal_tools' edition: cleared first so the new function is not made
    // an overload of it.
    m.attr("compute_band_powers") = py::none();
    gl::def(m, "compute_band_powers", &compute_band_powers, kBandPowersDoc, py::arg("datum"),
            py::arg("fs"), py::arg("bands") = edge_list(), py::arg("normalize") = true);
    gl::def(m, "compute_band_power_ratios", &compute_band_power_ratios, kRatiosDoc,
            py::arg("datum"), py::arg("fs"));
    gl::def(m, "compute_band_power_ratios1", &compute_band_power_ratios1, kRatios1Doc,
            py::arg("datum"), py::arg("fs"), py::arg("inverse") = 0);
    gl::def(m, "compute_psd_windows", &compute_psd_windows, kPsdWindowsDoc, py::arg("datum"),
            py::arg("fs"), py::arg("window_length") = 10, py::arg("window_stride") = 5,
            py::arg("bands") = edge_list(), py::arg("normalize") = true);
    gl::def(m, "compute_z_ratio", &compute_z_ratio, kZRatioDoc, py::arg("datum"), py::arg("fs"));
    gl::def(m, "compute_fft", &compute_fft, kFftDoc, py::arg("signal"), py::arg("fs"),
            py::arg("padding_duration") = 0);
    gl::def(m, "compute_sleep_scoring_eeg_features", &compute_sleep_scoring_eeg_features,
            kEegDoc, py::arg("datum"), py::arg("fs"));
    // emg_epoch_data has to be passed although it is not read, and bp_prev has no default, so the
    // first epoch must pass None explicitly.
    gl::def(m, "get_emg_epoch_features", &get_emg_epoch_features, kEmgDoc,
            py::arg("emg_epoch_data"), py::arg("windowed_emg_data"), py::arg("bp_prev"),
            py::arg("fs"));
    gl::def(m, "get_saccade_features", &get_saccade_features, kSaccadeDoc, py::arg("eog_data"),
            py::arg("fs"));
    gl::def(m, "compute_eog_features", &compute_eog_features, kEogDoc, py::arg("eog_datum"),
            py::arg("fs"));
    gl::def(m, "rmssd", &rmssd, kRmssdDoc, py::arg("hr_intervals"));
    gl::def(m, "get_hr_peak_indices", &get_hr_peak_indices, kPeaksDoc, py::arg("signal"));
    gl::def(m, "power_calculation", &power_calculation, kPowerDoc, py::arg("datum"),
            py::arg("fs"));
}
