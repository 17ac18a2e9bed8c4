// zyvratoolkit.STATE.algorithms.feature_maker: the body and vital-sign inputs of the sleep
// onset models: strided histories of posture, movement, breathing rate, heart rate and SpO2
// joined with a time embedding, summaries of short heart-rate, SpO2 and movement histories,
// and power spectrograms of whole windows of a PPG colour or an accelerometer axis.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/dsp/spectrogram.hpp>
#include <zyvra/sleep/onset_inputs.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "fastcall.hpp"
#include "items.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dsp = zyvra::dsp;
namespace sl = zyvra::sleep;

namespace {

// Turns Python histories and raw sensor windows into the numbers the sleep onset models take,
// along three separate routes. Model input lists are gathered by position from several histories
// and joined in a fixed order. Summaries first read a history into doubles with a flag for integer
// data, then hand numpy scalars back, so integer histories keep integer extremes. Spectrograms
// check the signal as Python and numpy would, compute in double, and convert the result to the
// precision that the signal's type calls for. No results are kept between calls; only the
// raw-window function reads settings from the module, which its body must have filled first.
constinit gl::Lazy np_float64("numpy.float64");
constinit gl::Lazy np_int64("numpy.int64");
constinit gl::Lazy np_result_type("numpy.result_type");
constinit gl::Lazy np_complex64("numpy.complex64");

// ---- strided histories ------------------------------------------------------------------

// Appends get_enough_data(data, step, wanted)'s items to `out`.
void append_enough_data(py::list& out, py::handle data, std::int64_t step, std::int64_t wanted) {
    // With 50 items, a step of 5 and 12 wanted, positions 4, 9, ... 49 give ten items, then 48 and
    // 49 fill the list up to twelve.
    const auto n = static_cast<std::int64_t>(py::len(data));
    gl::append_items(out, data, sl::strided_history_positions(n, step, wanted));
}

// The length is taken before the two numbers are converted, so data without a length is reported
// ahead of a bad step or count. With 5 items, a step of 3 and 4 wanted, the result holds positions
// 1, 4, 3, 4: two strided items, then the two newest in their own order.
py::list get_enough_data(py::handle data, py::handle step_size, py::handle num_enough) {
    const auto n = static_cast<std::int64_t>(py::len(data));
    const std::int64_t step = gl::as_index(step_size);
    const std::int64_t wanted = gl::as_index(num_enough);
    py::list out;
    gl::append_items(out, data, sl::strided_history_positions(n, step, wanted));
    return out;
}

// One piece of a model input list: get_enough_data(data, step, wanted)'s items, or (with
// `all`) every item of data, as list.extend takes them.
struct Piece {
    // A borrowed handle: the caller's arguments must stay alive while the list is built.
    py::handle data;
    // Both are ignored when `all` is set.
    std::int64_t step = 1, wanted = 0;
    bool all = false;
};

// The model input lists are built from histories of hundreds of items each time a model
// runs. Lists and tuples (what the states hold) are read straight into one list of the final
// length; anything else goes piece by piece through its own len, indexing and iteration.
py::list model_input(std::initializer_list<Piece> pieces) {
    // One piece of another type sends the whole input down the slower path, so a single call never
    // mixes the two ways of reading.
    bool direct = true;
    for (const Piece& p : pieces) direct = direct && gl::gatherable(p.data);
    if (direct) {
        // A strided piece takes two runs and a whole one takes one, so the two callers use 3 * 2 +
        // 1 = 7 of the 8 places. Nothing checks count against the capacity, so a longer input list
        // needs a larger array.
        std::array<gl::ItemRun, 8> runs;
        std::size_t count = 0;
        for (const Piece& p : pieces) {
            const auto n = static_cast<std::int64_t>(py::len(p.data));
            if (p.all) {
                runs[count++] = {p.data, 0, 1, n};
                continue;
            }
            // The strided run comes first and the fill after it, as in get_enough_data. For 50
            // items, step 5 and 12 wanted, the runs are ten items from position 4 at step 5 and
            // two items from position 48 at step 1. With no fill the second run is empty.
            const sl::HistoryRuns h = sl::strided_history_runs(n, p.step, p.wanted);
            runs[count++] = {p.data, h.first, h.step, h.taken};
            runs[count++] = {p.data, n - h.fill, 1, h.fill};
        }
        return gl::gather_items({runs.data(), count});
    }
    // The pieces are appended in the same order as in the direct path, so both give the same
    // layout.
    py::list out;
    for (const Piece& p : pieces) {
        if (p.all)
            gl::extend_list(out, p.data);
        else
            append_enough_data(out, p.data, p.step, p.wanted);
    }
    return out;
}

// The time embedding is the first argument but goes last in the list, after 90 + 36 + 36 = 162
// history values. The model reads its inputs by position, so the order and the counts must not
// change. Posture needs 89 * 3 + 1 = 268 items, and the other two 35 * 5 + 1 = 176, before the
// fill is no longer used.
py::object imu_feature_maker(py::handle, const gl::FastArgs& a) {
    return model_input({{a[1], 3, 90}, {a[2], 5, 36}, {a[3], 5, 36}, {a[0], 1, 0, true}});
}

// Here the time embedding sits between the 12 SpO2 values and the 30 posture values, unlike in the
// IMU list. The histories contribute 54 values in all; posture needs 88 items and the other two 56
// to do without fill.
py::object imu_ppg_feature_maker(py::handle, const gl::FastArgs& a) {
    return model_input({{a[3], 5, 12}, {a[0], 1, 0, true}, {a[1], 3, 30}, {a[2], 5, 12}});
}

// ---- vital-sign summaries -----------------------------------------------------------------

// A history's values as numpy holds them: lists and tuples of Python numbers are read
// directly (all ints: an int64 history), anything else through numpy.asarray. Histories of
// integers keep numpy's integer maxima, minima and ranges; every other element type is read
// as float64.
struct History {
    // Integers are held as doubles too, which is exact up to 2^53 in magnitude.
    std::vector<double> values;
    // Decides only the type of the maxima, minima and ranges handed back; means and deviations are
    // float64 either way.
    bool integral = false;
};

// The quick reading of number lists is tried first, and only what it declines goes through numpy.
// Array checks therefore apply to that second path alone.
History read_history(py::handle x) {
    History h;
    const gl::NumberListKind kind = gl::read_numbers(x, h.values);
    if (kind != gl::NumberListKind::none) {
        h.integral = kind == gl::NumberListKind::int64;
        return h;
    }
    py::array arr = gl::as_array(x);
    // A scalar has its own message, the one numpy.diff gives, ahead of the general check on
    // dimensions.
    if (arr.ndim() == 0)
        throw zyvra::ValueError("diff requires input that is at least one dimensional");
    if (arr.ndim() != 1)
        throw zyvra::ValueError("a history must be one-dimensional, got " +
                                std::to_string(arr.ndim()) + "-D");
    h.integral = gl::is_array_of<std::int64_t>(arr);
    // The differences and extremes compute with the values: None, text, datetimes and the
    // like are refused with numpy's TypeError, never read as NaN or as numbers.
    gl::Float64View v(arr, gl::numeric_window_conversion);
    // copy_to writes one double per element, so the vector must have its full length first.
    h.values.resize(v.size());
    v.copy_to(h.values.data());
    return h;
}

// Gives a numpy scalar, not a Python float, so callers can go on using numpy's attributes and
// arithmetic on it.
py::object real(double v) { return np_float64(v); }

// numpy's maximum, minimum and their difference keep an integer history's type.
py::object extreme(const History& h, double v) {
    // For an integer history v is one of its own values, so the cast has no fraction to drop.
    return h.integral ? np_int64(static_cast<long long>(v)) : real(v);
}

// numpy's warnings for the mean of no successive differences.
void warn_no_differences(const History& h) {
    // One value, like none, leaves no difference to average; two values leave one, and no warning
    // is due.
    if (h.values.size() >= 2) return;
    gl::warn(zyvra::Warning::mean_of_empty_slice, 2);
    gl::warn(zyvra::Warning::invalid_divide, 2);
}

// For 60, 62, 59 the differences are 2 and -3, their squares average 6.5, and the result is about
// 2.55.
py::object rmssd(py::handle hr_intervals) {
    const History h = read_history(hr_intervals);
    const double v = sl::successive_difference_rms(h.values);
    warn_no_differences(h);
    return real(v);
}

py::list compute_hr_features(py::handle hr_estimates) {
    const History h = read_history(hr_estimates);
    const sl::HeartRateSummary s = sl::summarise_heart_rate(h.values);
    // An empty history has already raised ValueError by this point, so only a history of a single
    // value warns here.
    warn_no_differences(h);
    // The list is made at its final length with unset slots, so each index must be assigned before
    // it is returned.
    py::list out(7);
    // Both ends are cast before subtracting, so the range of an integer history stays an int64: 58
    // to 75 gives 17, not 17.0.
    out[0] = h.integral ? np_int64(static_cast<long long>(s.values.max) -
                                   static_cast<long long>(s.values.min))
                        : real(s.values.range);
    out[1] = real(s.successive_rms);
    out[2] = real(s.values.mean);
    out[3] = real(s.values.std);
    // The group figures come from means, so they are float64 even for an integer history. Twelve
    // values whose two groups average 70 and 64 give a range of 6, a deviation of 3 and a trend of
    // 6.
    out[4] = real(s.group_range);
    out[5] = real(s.group_std);
    // First mean minus last: a falling heart rate gives a positive trend.
    out[6] = real(s.group_trend);
    return out;
}

// Integer SpO2 values from 94 to 99 give an int64 5, while the same values as floats give a
// float64 5.0.
py::object integral_range(const History& h, const sl::SeriesSummary& s) {
    return h.integral ? np_int64(static_cast<long long>(s.max) - static_cast<long long>(s.min))
                      : real(s.range);
}

// No differences are taken, so a single value needs no warning here. The order, mean first, is not
// that of compute_imu_features, and callers must read the values by position accordingly.
py::list compute_spo2_features(py::handle spo2_estimates) {
    const History h = read_history(spo2_estimates);
    const sl::SeriesSummary s = sl::summarise(h.values);
    py::list out(5);
    out[0] = real(s.mean);
    out[1] = extreme(h, s.min);
    out[2] = extreme(h, s.max);
    out[3] = integral_range(h, s);
    out[4] = real(s.std);
    return out;
}

// Maximum comes before minimum and the mean is last, the reverse of the SpO2 layout in both
// respects.
py::list compute_imu_features(py::handle imu_mag) {
    const History h = read_history(imu_mag);
    const sl::SeriesSummary s = sl::summarise(h.values);
    py::list out(5);
    out[0] = extreme(h, s.max);
    out[1] = extreme(h, s.min);
    out[2] = integral_range(h, s);
    out[3] = real(s.std);
    out[4] = real(s.mean);
    return out;
}

// ---- spectrograms -------------------------------------------------------------------------

// An integer argument that becomes a slice bound.
std::int64_t slice_bound(py::handle v) {
    try {
        return gl::as_index(v);
    } catch (py::error_already_set& e) {
        // Only a TypeError is reworded into Python's slice message; other errors, such as one
        // raised inside an __index__ method, go on unchanged.
        if (!gl::is_type_error(e)) throw;
        throw zyvra::TypeError(
            "slice indices must be integers or None or have an __index__ method");
    }
}

// The windows x windows_samples spectrogram of a 1-D signal (signal[:num * window] in rows of
// window samples), dropping what follows the last whole window.
py::object window_spectrogram(std::span<const double> x, std::int64_t rate,
                              std::int64_t window_samples) {
    // window_samples must be positive, which compute_spectrogram has checked. With 760 samples and
    // windows of 125 this gives 6 rows, and the last 10 samples are left out.
    const auto rows = static_cast<std::size_t>(x.size()) / static_cast<std::size_t>(window_samples);
    const auto cols = static_cast<std::size_t>(window_samples);
    // Segments of `rate` samples last one second and do not overlap. At 25 samples a second, a
    // 125-sample window gives 5 segments of 25 / 2 + 1 = 13 bins.
    const dsp::Spectrogram sxx = dsp::spectrogram(x.first(rows * cols), rows, cols,
                                                   static_cast<double>(rate), rate, 0, rate);
    // An empty result has two axes, not three, so code that indexes segments must test for it
    // first.
    if (rows == 0) return gl::new_array<double>({0, static_cast<py::ssize_t>(cols)});
    // The axes are window, frequency bin and segment, in the order in which the flat power values
    // are copied below.
    py::array out = gl::new_array<double>(
        {static_cast<py::ssize_t>(sxx.rows), static_cast<py::ssize_t>(sxx.bins),
         static_cast<py::ssize_t>(sxx.segments)});
    std::copy(sxx.power.begin(), sxx.power.end(), gl::data_of<double>(out));
    return out;
}

// The order of the checks decides which exception a caller sees when several things are wrong:
// arithmetic, integer conversion, array type, dimensions, sign, then element type.
py::object compute_spectrogram(py::handle signals, py::handle sampling_rate,
                               py::handle window_size) {
    // len(signals) // (sampling_rate * window_size) comes first, with Python's arithmetic: a
    // zero of either kind divides by zero, text is a TypeError.
    {
        // The quotient is thrown away; only the errors of the arithmetic matter. A window_size of
        // 2.5 passes here and is refused by slice_bound below.
        const py::object window = py::reinterpret_borrow<py::object>(sampling_rate) *
                                  py::reinterpret_borrow<py::object>(window_size);
        (void)gl::floor_divide(py::int_(py::len(signals)), window);
    }
    const std::int64_t rate = slice_bound(sampling_rate);
    const std::int64_t seconds = slice_bound(window_size);
    const std::int64_t window_samples = rate * seconds;
    const auto n = static_cast<std::int64_t>(py::len(signals));
    // Guards the native division below on the converted integers, whatever the objects' own
    // multiplication gave above.
    if (window_samples == 0) throw zyvra::ZeroDivisionError("integer division or modulo by zero");
    // A list has a length and so gets this far, then fails as it would on a call to its reshape
    // method.
    if (!gl::is_ndarray(signals))
        throw py::attribute_error("'" + gl::type_name(signals) +
                                  "' object has no attribute 'reshape'");
    py::array arr = py::reinterpret_borrow<py::array>(signals);
    if (arr.ndim() != 1)
        throw zyvra::ValueError("compute_spectrogram takes a one-dimensional signal, got " +
                                std::to_string(arr.ndim()) + "-D");
    if (window_samples < 0)
        throw zyvra::ValueError("sampling_rate * window_size must be positive, got " +
                                std::to_string(window_samples));
    const char kind = arr.dtype().kind();
    if (kind == 'c')
        throw zyvra::ValueError("compute_spectrogram takes a real-valued signal, got " +
                                std::string(py::str(arr.dtype())));
    // Integer division drops the partial window: 760 / 125 * 125 = 750. A signal shorter than one
    // window gives 0.
    const std::int64_t used = n / window_samples * window_samples;
    gl::Float64View v(arr);
    std::vector<double> copy;
    // Only points into the view or the copy, so both must live until window_spectrogram has
    // returned.
    std::span<const double> x;
    if (v.c_contiguous()) {
        x = v.span().first(static_cast<std::size_t>(used));
    } else {
        // Samples that are not adjacent in memory, such as a column of a row-ordered array, are
        // first laid out one after another.
        copy.resize(v.size());
        v.copy_to(copy.data());
        x = std::span<const double>(copy).first(static_cast<std::size_t>(used));
    }
    py::object out = window_spectrogram(x, rate, window_samples);
    if (kind == 'f' && gl::is_array_of<double>(arr)) return out;
    // scipy computes in numpy.result_type(signal, complex64): single precision for small
    // integers, booleans, half and single floats, extended for long doubles; empty results are
    // float64 whatever the input.
    if (used == 0) return out;
    // int16 with complex64 gives complex64, so the result is narrowed to single precision; int32
    // gives complex128, whose code matches neither test below, and the result stays float64.
    py::object dtype = np_result_type(arr.dtype(), np_complex64.get());
    const std::string code = py::str(dtype.attr("char"));
    if (code == "F") return out.attr("astype")("f");
    if (code == "G") return out.attr("astype")("g");
    return out;
}

// The namespace is consulted on each call, so a rebound rate or window length applies from the
// next call on.
py::dict get_ft_from_raw_imu_ppg(gl::Namespace g, py::handle imu, py::handle ppg) {
    py::object imu_t = imu.attr("T");
    py::object ppg_t = ppg.attr("T");
    // Column 0 of the transpose is row 0 of the input, taken as a view without copying.
    py::object red = ppg_t[py::make_tuple(py::slice(), 0)];
    py::object infrared = ppg_t[py::make_tuple(py::slice(), 1)];
    py::object ppg_rate = g("ppg_sampling_rate"), ppg_window = g("window_ppg_spec");
    py::object imu_rate = g("imu_sampling_rate"), imu_window = g("window_imu_spec");
    py::dict out;
    out["ppg_r"] = red;
    out["ppg_ir"] = infrared;
    // The PPG rows go in with their own element type, so an int16 window gives single-precision
    // spectrograms. The accelerometer axes are turned into doubles first and give float64 ones.
    out["r_spec"] = compute_spectrogram(red, ppg_rate, ppg_window);
    out["ir_spec"] = compute_spectrogram(infrared, ppg_rate, ppg_window);
    // x from column 1, y from column 0, z from column 2: the posture estimation's axes.
    const char* keys[] = {"x_spec", "y_spec", "z_spec"};
    const int columns[] = {1, 0, 2};
    for (int k = 0; k < 3; ++k) {
        gl::Float64View axis(imu_t[py::make_tuple(py::slice(), columns[k])]);
        // The column's shape is kept as it is, so input with too many dimensions is refused by
        // compute_spectrogram's own check.
        std::vector<std::size_t> shape(axis.ndim());
        for (std::size_t d = 0; d < shape.size(); ++d) shape[d] = axis.shape(d);
        py::array scaled = gl::new_array<double>(std::span<const std::size_t>(shape));
        double* dst = gl::data_of<double>(scaled);
        axis.copy_to(dst);
        // The scaling works on the new array, so the caller's IMU window is left unchanged. Power
        // grows with the square of the scale, so its sign has no effect on the spectrogram.
        for (std::size_t i = 0; i < axis.size(); ++i)
            dst[i] = zyvra::device::accelerometer_scale * dst[i];
        out[keys[k]] = compute_spectrogram(scaled, imu_rate, imu_window);
    }
    return out;
}

// ---- documentation ------------------------------------------------------------------------

const char* const kGetEnoughDataDoc = R"(get_enough_data(data, step_size, numEnough)

numEnough items of the history `data` (oldest first), every step_size-th one counting back
from the newest, returned oldest first as a list. When the history holds fewer such items,
the newest raw items are appended in their own order until the list holds numEnough (the
newest item then occurs twice). A negative step_size takes no strided item (the result is
all fill); numEnough of 0 or less gives an empty list. A step_size of 0, or a fill that needs
more items than the history holds, raises ValueError.
)";

constexpr const char* kImuFeatureMakerDoc =
    R"(imu_feature_maker(time_embedding, posture, movement_score, breath_rate)

The IMU model's input as one list: 90 posture values at step 3, 36 movement scores at
step 5, 36 breathing rates at step 5 (each as get_enough_data gives it), then the items of
time_embedding.
)";

constexpr const char* kImuPpgFeatureMakerDoc =
    R"(imu_ppg_feature_maker(time_embedding, posture, hr, spo2)

The IMU-and-PPG model's input as one list: 12 SpO2 values at step 5, the items of
time_embedding, 30 posture values at step 3 and 12 heart rates at step 5 (each as
get_enough_data gives it).
)";

// The order of the names fixes the indexes the function reads: a[0] is time_embedding and a[3] is
// breath_rate. Reordering one without the other would swap histories silently.
constexpr gl::FastMethod kImuFeatureMaker{
    "imu_feature_maker", {"time_embedding", "posture", "movement_score", "breath_rate"}, 4,
    kImuFeatureMakerDoc};

// Here a[2] is hr and a[3] is spo2, so the same index means a different history than in the IMU
// function.
constexpr gl::FastMethod kImuPpgFeatureMaker{
    "imu_ppg_feature_maker", {"time_embedding", "posture", "hr", "spo2"}, 4,
    kImuPpgFeatureMakerDoc};

const char* const kRmssdDoc = R"(rmssd(hr_intervals)

Root mean square of the successive differences of the values, in their own unit
(numpy.sqrt(numpy.mean(numpy.diff(hr_intervals) ** 2))); NaN for fewer than two values.
)";

const char* const kHrDoc = R"(compute_hr_features(hr_estimates)

Seven heart-rate values of a history (oldest first): [range, rmssd of the values, mean,
std, range of the means of consecutive 6-value groups, their std, first group mean minus
last]. Standard deviations are population ones (numpy.std). An empty history raises
ValueError.
)";

const char* const kSpo2Doc = R"(compute_spo2_features(spo2_estimates)

Five SpO2 values of a history: [mean, minimum, maximum, range, std].
)";

const char* const kImuDoc = R"(compute_imu_features(imu_mag)

Five values of a movement or breathing-rate history: [maximum, minimum, range, std, mean].
)";

const char* const kSpectrogramDoc =
    R"(compute_spectrogram(signals, sampling_rate=25, window_size=5)

Power spectrograms of the whole windows of sampling_rate * window_size samples of a 1-D
array (samples after the last whole window are dropped): windows x (sampling_rate // 2 + 1)
x window_size, each one-second segment detrended, Tukey-windowed and scaled to a power
density as scipy.signal.spectrogram does. A signal shorter than one window gives an empty
0 x (sampling_rate * window_size) array.
)";

const char* const kRawDoc = R"(get_ft_from_raw_imu_ppg(allchnl_data_30s_imu, allchnl_data_30s_ppg)

The PPG signals and spectrograms of an IMU window (channels by samples, at least 3 rows)
and a PPG window (at least 2 rows: red, infrared): a dict with "ppg_r" and "ppg_ir" (the
PPG rows themselves, sharing the input's memory), "r_spec" and "ir_spec" (their
spectrograms at ppg_sampling_rate with window_ppg_spec-second windows) and "x_spec",
"y_spec", "z_spec" (spectrograms of -0.014945 times IMU rows 1, 0 and 2 at
imu_sampling_rate with window_imu_spec-second windows).
)";

}  // namespace

ZYVRA_MODULE(feature_maker, m) {
    m.doc() =
        "Sleep onset model inputs: strided posture, movement, breathing, heart-rate and SpO2\n"
        "histories, their summaries, and PPG and accelerometer spectrograms.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "view_as_windows", gl::import("skimage.util").attr("view_as_windows"));
    // compute_spectrogram runs the C++ routine and does not look this name up, so rebinding it
    // leaves the results as they are.
    gl::bind(m, "spectrogram", gl::import("scipy.signal").attr("spectrogram"));
    gl::bind(m, "calculate_breath_rate",
             gl::import("zyvratoolkit.STATE.algorithms.breath_rate").attr("calculate_breath_rate"));
    gl::bind(m, "get_posture",
             gl::import("zyvratoolkit.STATE.algorithms.posture").attr("get_posture"));
    gl::bind(m, "detect_movement_arr",
             gl::import("zyvratoolkit.STATE.algorithms.sleep_helpers").attr("detect_movement_arr"));
    // The four rates and window lengths that get_ft_from_raw_imu_ppg looks up are not among the
    // names bound one by one above, so it relies on this import for them.
    gl::star_import(m, "zyvratoolkit.utils.params");

    const gl::Namespace g(m);
    gl::def(m, "get_enough_data", &get_enough_data, kGetEnoughDataDoc, py::arg("data"),
            py::arg("step_size"), py::arg("numEnough"));
    gl::def_fast_function<kImuFeatureMaker, imu_feature_maker>(m);
    gl::def_fast_function<kImuPpgFeatureMaker, imu_ppg_feature_maker>(m);
    gl::def(m, "rmssd", &rmssd, kRmssdDoc, py::arg("hr_intervals"));
    gl::def(m, "compute_hr_features", &compute_hr_features, kHrDoc, py::arg("hr_estimates"));
    gl::def(m, "compute_spo2_features", &compute_spo2_features, kSpo2Doc,
            py::arg("spo2_estimates"));
    gl::def(m, "compute_imu_features", &compute_imu_features, kImuDoc, py::arg("imu_mag"));
    // The defaults make windows of 25 * 5 = 125 samples.
    gl::def(m, "compute_spectrogram", &compute_spectrogram, kSpectrogramDoc, py::arg("signals"),
            py::arg("sampling_rate") = 25, py::arg("window_size") = 5);
    // The lambda holds its own copy of the namespace. The function calls compute_spectrogram
    // directly in C++, so rebinding that name in the module does not affect it.
    gl::def(
        m, "get_ft_from_raw_imu_ppg",
        [g](py::handle imu, py::handle ppg) { return get_ft_from_raw_imu_ppg(g, imu, ppg); },
        kRawDoc, py::arg("allchnl_data_30s_imu"), py::arg("allchnl_data_30s_ppg"));
}
