// zyvratoolkit.STATE.algorithms.sleep_kova: the sleep onset analyser. Each 30-second epoch is
// staged from EEG, the recent heart rate, SpO2, posture, movement, breathing rate and PPG and
// accelerometer spectrograms of the states are fitted to the body-signal models' history and
// run through them, and the epoch's probability of being asleep, stage and stage
// probabilities come from the first usable source; eight consecutive sleeping epochs latch
// sleep onset.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/sleep/onset_fusion.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "rem_measures.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace sl = zyvra::sleep;
namespace rem = zyvra::rem_measures;

namespace {

// Declared constinit, so the four objects are set up at compile time and no Python code runs while
// the library is being loaded.
constinit gl::Lazy np_exp("numpy.exp");
constinit gl::Lazy np_stack("numpy.stack");
constinit gl::Lazy np_expand_dims("numpy.expand_dims");
constinit gl::Lazy np_float64("numpy.float64");

// ---- series fitted to the models' history ---------------------------------------------------

// The items of a series, oldest first, taken item by item (a list, a tuple, an array), from
// position `first` on.
void append_items(py::list& out, py::handle series, std::size_t first, std::size_t n) {
    // A list or tuple is read by index, which hands on references to its items without building an
    // intermediate slice. With first equal to n nothing is appended.
    if (py::isinstance<py::list>(series) || py::isinstance<py::tuple>(series)) {
        for (std::size_t i = first; i < n; ++i) out.append(series[py::int_(i)]);
        return;
    }
    // Other series are iterated whole, or from a slice when the front is to be skipped: first 4
    // and n 40 give slice(4, 40, 1), which is 36 items. Iterating a numpy array yields numpy
    // scalars or sub-arrays, not Python floats, so the code that stacks these lists has to cope
    // with both.
    py::object tail = first == 0 ? py::reinterpret_borrow<py::object>(series)
                                 : py::object(series[py::slice(static_cast<py::ssize_t>(first),
                                                               static_cast<py::ssize_t>(n), 1)]);
    for (py::handle item : tail) out.append(item);
}

// A number series fitted to 36 items: `pad` in front of a short one, the last 36 of a long one.
py::list fit_numbers(py::handle series, py::handle pad) {
    // A series of 30 gets 6 pads and is then taken from position 0; one of 40 gets no pad and is
    // taken from position 4. An empty series becomes 36 pads. An object without a length, such as
    // the None that a dict's get returns for an absent key, raises here.
    const std::size_t n = py::len(series);
    const sl::Fit f = sl::fit_series(n);
    py::list out;
    for (std::size_t i = 0; i < f.pad; ++i) out.append(pad);
    append_items(out, series, f.first, n);
    return out;
}

// A spectrogram series fitted to 36 items, a short one led by repetitions of its oldest item.
py::list fit_spectra(py::handle series) {
    const std::size_t n = py::len(series);
    const sl::Fit f = sl::fit_series(n);
    py::list out;
    if (f.pad > 0) {
        // There is no oldest item to repeat, so an empty series raises Python's IndexError. A PPG
        // series whose items were all dropped by kept_ppg_spectra arrives here empty and ends the
        // same way.
        if (n == 0) throw py::index_error("list index out of range");
        py::object oldest = series[py::int_(0)];
        // The same object is appended each time, not a copy: 34 spectrograms become 36 entries of
        // which the first three are one array.
        for (std::size_t i = 0; i < f.pad; ++i) out.append(oldest);
    }
    append_items(out, series, f.first, n);
    return out;
}

// The shape (0, 125) that marks a missing PPG spectrogram in its series.
constexpr py::ssize_t kMissingSpectrumColumns = 125;

// The PPG spectrogram series without its missing-spectrogram items.
py::list kept_ppg_spectra(py::handle series) {
    py::list kept;
    py::object missing;
    for (py::handle item : series) {
        if (gl::is_ndarray(item)) {
            py::array a = py::reinterpret_borrow<py::array>(item);
            // Both the empty row axis and the column count have to match; an empty array with
            // another column count is kept. Dropping the marker matters because numpy.stack
            // refuses items of unequal shape.
            if (a.ndim() == 2 && a.shape(0) == 0 && a.shape(1) == kMissingSpectrumColumns) continue;
            kept.append(item);
            continue;
        }
        // Items that are not numpy arrays are judged by their shape attribute, and one without it
        // raises AttributeError. The tuple for the comparison is built once, at the first such
        // item.
        if (!missing) missing = py::make_tuple(0, kMissingSpectrumColumns);
        if (py::object(item.attr("shape")).not_equal(missing)) kept.append(item);
    }
    return kept;
}

// ---- model inputs ---------------------------------------------------------------------------

// numpy.stack([values]), with a last axis of length 1 added when `trailing_axis`.
py::object stacked_numbers(const py::list& values, bool trailing_axis) {
    // The leading axis of 1 is the batch: 36 numbers become (1, 36), or (1, 36, 1) with the
    // trailing axis. Both direct paths build that shape at once, while a list that read_numbers
    // does not take is stacked and expanded by numpy to the same layout.
    std::vector<double> v;
    const gl::NumberListKind kind = gl::read_numbers(values, v);
    if (kind == gl::NumberListKind::none) {
        py::object out = np_stack(py::make_tuple(values));
        return trailing_axis ? np_expand_dims(out, -1) : out;
    }
    const auto n = static_cast<py::ssize_t>(v.size());
    std::vector<py::ssize_t> shape{1, n};
    if (trailing_axis) shape.push_back(1);
    // The integers come back out of the double buffer, which holds whole numbers exactly up to
    // 2^53, and the result keeps an integer element type instead of turning into float64.
    if (kind == gl::NumberListKind::int64) {
        py::array out = gl::new_array<std::int64_t>(std::span<const py::ssize_t>(shape));
        std::int64_t* d = gl::data_of<std::int64_t>(out);
        for (py::ssize_t i = 0; i < n; ++i) d[i] = static_cast<std::int64_t>(v[i]);
        return out;
    }
    py::array out = gl::new_array<double>(std::span<const py::ssize_t>(shape));
    std::copy(v.begin(), v.end(), gl::data_of<double>(out));
    return out;
}

// numpy.stack([spectra]): (1, items, rows, columns). float64 arrays of one shape are copied
// here; anything else goes through numpy, with its promotion and its errors.
py::object stacked_spectra(const py::list& spectra) {
    const std::size_t n = spectra.size();
    // An empty list is never plain, so numpy decides its shape. The first item sets rows and cols,
    // and each later one has to match them; the first mismatch ends the scan and sends the whole
    // list to numpy.
    bool plain = n > 0;
    py::ssize_t rows = 0, cols = 0;
    for (std::size_t i = 0; plain && i < n; ++i) {
        py::handle item = spectra[i];
        if (!gl::is_array_of<double>(item)) {
            plain = false;
            break;
        }
        py::array a = py::reinterpret_borrow<py::array>(item);
        if (a.ndim() != 2 || (i > 0 && (a.shape(0) != rows || a.shape(1) != cols))) {
            plain = false;
            break;
        }
        rows = a.shape(0);
        cols = a.shape(1);
    }
    if (!plain) return np_stack(py::make_tuple(spectra));
    py::array out = gl::new_array<double>({1, static_cast<py::ssize_t>(n), rows, cols});
    double* d = gl::data_of<double>(out);
    // Items lie one after another in the output: with 20 rows and 125 columns a block is 2500
    // values, and item 3 starts at offset 7500. This holds only because the scan above proved that
    // the shapes are equal.
    const auto block = static_cast<std::size_t>(rows * cols);
    for (std::size_t i = 0; i < n; ++i) {
        gl::Float64View(spectra[i]).copy_to(d + i * block);
    }
    return out;
}

// One row of six columns, so that the embedding has the same leading batch axis of 1 as the other
// model inputs.
py::object time_array(const std::array<double, 6>& embedding) {
    py::array out = gl::new_array<double>({1, 6});
    std::copy(embedding.begin(), embedding.end(), gl::data_of<double>(out));
    return out;
}

// Number of fitted SpO2 values strictly below 50.
std::int64_t count_wrong_spo2(const py::list& w_spo2) {
    // The comparison is strict: 49.9 counts, while 50 and NaN do not. Values that exact_double
    // does not take are compared by Python's own operator. The filler 95 used for short histories
    // is above the limit, so padding never raises the count.
    std::int64_t count = 0;
    for (py::handle v : w_spo2) {
        if (const auto d = gl::exact_double(v)) {
            count += *d < 50 ? 1 : 0;
            continue;
        }
        if (py::reinterpret_borrow<py::object>(v) < py::int_(50)) ++count;
    }
    return count;
}

// A model result's first row as a list of floats; None for no result, and for a row holding a
// value that is not finite, which would otherwise be blended into every later epoch.
py::object first_row(py::handle result) {
    if (result.is_none()) return py::none();
    // The model inputs are built with a batch axis of 1, so row 0 is this epoch's result. The
    // values are copied into a new list, which means that caps written into it later do not reach
    // the model's own output.
    py::object row = result[py::int_(0)];
    py::list out;
    if (gl::is_ndarray(row)) {
        gl::Float64View v(row);
        std::vector<double> values(v.size());
        v.copy_to(values.data());
        for (double x : values) {
            if (!std::isfinite(x)) return py::none();
            out.append(py::float_(x));
        }
        return out;
    }
    for (py::handle item : row) {
        const double x = gl::to_float(item);
        if (!std::isfinite(x)) return py::none();
        out.append(py::float_(x));
    }
    return out;
}

std::vector<double> values_of(py::handle items) {
    std::vector<double> out;
    for (py::handle item : items)
        out.push_back(gl::to_float(item));
    return out;
}

// nullopt tells the fusion that this source gave nothing in this epoch, whether the model returned
// None or first_row rejected the row. An empty row would still count as present.
sl::Row row_values(const py::object& row) {
    if (row.is_none()) return std::nullopt;
    return values_of(row);
}

// numpy.stack([a + b + ...]) of the feature lists.
py::object feature_batch(std::initializer_list<py::object> parts) {
    // Joins the parts in the order given, which fixes the column each feature ends up in. A part
    // that is not a list raises the TypeError that Python's list concatenation would, before any
    // stacking.
    py::list all;
    for (const py::object& p : parts) {
        if (!py::isinstance<py::list>(p))
            throw zyvra::TypeError("can only concatenate list (not \"" + gl::type_name(p) +
                                   "\") to list");
        for (py::handle item : p) all.append(item);
    }
    // The direct path writes float64, so it is taken only where numpy would also arrive at
    // float64: Python floats (numpy.float64 is a subclass and passes) mixed with numpy.int64. For
    // example 0.5 and int64 3 become [[0.5, 3.0]]. A list of integers alone has no float and goes
    // to numpy, which keeps an integer type, as does an empty list.
    bool plain = true;
    std::vector<double> v;
    v.reserve(all.size());
    bool any_float = false;
    for (py::handle item : all) {
        if (py::isinstance<py::float_>(item)) {
            any_float = true;
            v.push_back(gl::to_float(item));
        } else if (gl::type_name(item) == "numpy.int64") {
            v.push_back(static_cast<double>(gl::as_index(item)));
        } else {
            plain = false;
            break;
        }
    }
    plain = plain && any_float;
    if (!plain) return np_stack(py::make_tuple(all));
    py::array out = gl::new_array<double>({1, static_cast<py::ssize_t>(v.size())});
    std::copy(v.begin(), v.end(), gl::data_of<double>(out));
    return out;
}

// ---- the onset latch ------------------------------------------------------------------------

py::bool_ check_sleep_onset(py::object self, py::object sleep_stage) {
    // Once latched, the answer is True whatever the stage, and the counter is no longer touched.
    // All state lives in attributes of the Python object, so it carries over from one epoch to the
    // next.
    if (gl::truth(self.attr("is_onset"))) return py::bool_(true);
    // Stage 0 and the code -1 for no stage both fail this test and set the run back to 0, so a
    // single epoch without a stage breaks a run of sleeping epochs: stages 1, 2, -1, 1 leave the
    // counter at 1, 2, 0, 1.
    const bool above_zero = sleep_stage > py::int_(0);
    if (!above_zero) {
        self.attr("consecutive_sleep_count") = py::int_(0);
        return py::bool_(false);
    }
    py::object count = py::object(self.attr("consecutive_sleep_count")) + py::int_(1);
    self.attr("consecutive_sleep_count") = count;
    // The counter is stored before this test, so the epoch that completes the run is counted and
    // already returns True itself.
    if (count >= py::int_(sl::kOnsetRun)) {
        self.attr("is_onset") = py::bool_(true);
        return py::bool_(true);
    }
    return py::bool_(false);
}

// ---- one epoch ------------------------------------------------------------------------------

struct ModelRows {
    // Each member is None or a list of finite Python floats, as first_row leaves it.
    py::object imu_wake, imu_scoring, ppg_wake, ppg_scoring;
};

// Carries one epoch from epoch_inputs to fuse_and_record. The two EEG objects are kept just as the
// staging returned them, because their Python type later decides the type of the recorded entries.
struct EpochInputs {
    py::object eeg_kova, eeg_probability;
    std::int64_t wrong_spo2 = 0;
    ModelRows rows;
};

// Builds everything the fusion needs in a fixed order: EEG staging, fitting of the recent series,
// conversion to batch arrays, feature lists, then the four models. It writes the epoch number and
// the five spectrogram lists on self but leaves the result lists and the onset latch alone.
EpochInputs epoch_inputs(const gl::Namespace& g, py::object self, py::object eeg, py::object states) {
    py::object get = states.attr("get");
    py::object sqc_scores = get("sqc_scores_lf_otel_rf_oter");
    auto [noisy_channels, eeg_kova, eeg_probability] = gl::unpack<3>(
        self.attr("sleep_bundle").attr("get_prediction")(eeg, self.attr("epoch"), sqc_scores));
    (void)noisy_channels;
    // The staging above receives the number before this step and the time embedding below the
    // number after it: 0 and 1 for the first epoch.
    py::object e = py::object(self.attr("epoch")) + py::int_(1);
    self.attr("epoch") = e;

    // Each series has its own filler for a short history: 95 for SpO2, 80 for heart rate, and 0.0
    // for movement and breathing rate.
    py::list w_spo2 = fit_numbers(get("array__spo2"), py::int_(95));
    py::list w_hr = fit_numbers(get("array__hr"), py::int_(80));
    // Posture does not go through the 36-item fit: posture_mapping turns labels into ids and
    // returns 90 of them, so the posture array is (1, 90).
    py::object w_posture = g("posture_mapping")(get("array__posture"));
    const std::array<double, 6> embedding = sl::onset_time_embedding(py::float_(e));
    py::list movement = fit_numbers(get("array__movement"), py::float_(0.0));

    // The fitted lists are replaced on self in every epoch, not extended, and are read back from
    // there when the arrays are stacked. Only the two PPG series are cleared of
    // missing-spectrogram markers first; the three accelerometer series are fitted as they come.
    self.attr("r_spec_list") = fit_spectra(kept_ppg_spectra(get("array__r_spec")));
    self.attr("ir_spec_list") = fit_spectra(kept_ppg_spectra(get("array__ir_spec")));
    self.attr("x_spec_list") = fit_spectra(get("array__x_spec"));
    self.attr("y_spec_list") = fit_spectra(get("array__y_spec"));
    self.attr("z_spec_list") = fit_spectra(get("array__z_spec"));
    py::list rr = fit_numbers(get("array__breath_rate"), py::float_(0.0));

    EpochInputs out;
    out.eeg_kova = eeg_kova;
    out.eeg_probability = eeg_probability;
    out.wrong_spo2 = count_wrong_spo2(w_spo2);

    // SpO2 and heart rate get the extra last axis, (1, 36, 1), while movement and breathing rate
    // below stay (1, 36). The models take these arrays by position, so the shapes must stay
    // matched to them.
    py::object spo2_array = stacked_numbers(w_spo2, true);
    py::object hr_array = stacked_numbers(w_hr, true);
    py::object posture_array =
        py::isinstance<py::list>(w_posture)
            ? stacked_numbers(py::reinterpret_borrow<py::list>(w_posture), false)
            : np_stack(py::make_tuple(w_posture));
    py::object times = time_array(embedding);
    py::object movement_array = stacked_numbers(movement, false);
    py::object rr_array = stacked_numbers(rr, false);
    py::object r_spec_array = stacked_spectra(self.attr("r_spec_list"));
    py::object ir_spec_array = stacked_spectra(self.attr("ir_spec_list"));
    py::object x_spec_array = stacked_spectra(self.attr("x_spec_list"));
    py::object y_spec_array = stacked_spectra(self.attr("y_spec_list"));
    py::object z_spec_array = stacked_spectra(self.attr("z_spec_list"));

    py::object hr_features = g("compute_hr_features")(w_hr);
    py::object spo2_features = g("compute_spo2_features")(w_spo2);
    py::object movement_features = g("compute_imu_features")(movement);
    py::object rr_features = g("compute_imu_features")(rr);
    // The column order is heart rate, SpO2, movement, breathing rate. The accelerometer batch
    // below puts breathing rate before movement, so the tail of this batch cannot stand in for it.
    py::object batch = feature_batch({hr_features, spo2_features, movement_features, rr_features});
    py::object rr_features_again = g("compute_imu_features")(rr);
    py::object movement_features_again = g("compute_imu_features")(movement);
    py::object imu_batch = feature_batch({rr_features_again, movement_features_again});

    // kPpgImuOrder holds positions in this array, for example 0 for SpO2, 5 for the first PPG
    // spectrogram and 11 for the feature batch. Moving an element here without changing that table
    // would feed the model the wrong input, and a new position has to stay below the array's size.
    const std::array<py::object, 12> by_number{
        spo2_array,   hr_array,     posture_array, times,    movement_array, r_spec_array,
        ir_spec_array, x_spec_array, y_spec_array,  z_spec_array, rr_array,   batch};
    py::list ppg_imu_feature;
    for (std::size_t k : sl::kPpgImuOrder) ppg_imu_feature.append(by_number[k]);

    // Each model takes its inputs by position, so the order within each of these lists is part of
    // its contract. The time embedding, for instance, is last here but first in ppg_wake_feature.
    py::list imu_feature;
    for (const py::object& a : {posture_array, movement_array, rr_array, times})
        imu_feature.append(a);
    py::list imu_scoring_feature;
    for (const py::object& a : {z_spec_array, y_spec_array, x_spec_array, imu_batch, times,
                                movement_array, posture_array, rr_array})
        imu_scoring_feature.append(a);
    py::list ppg_wake_feature;
    for (const py::object& a :
         {times, movement_array, posture_array, hr_array, spo2_array, rr_array})
        ppg_wake_feature.append(a);

    // All four models run in every epoch, whichever source the fusion then picks. Their rows are
    // checked for finite values only after the last prediction, and a rejected row becomes None
    // without stopping the epoch.
    py::object imu_wake = self.attr("imu_model").attr("predict")(imu_feature);
    py::object imu_scoring =
        self.attr("imu_sleep_scoring_model").attr("predict")(imu_scoring_feature);
    py::object ppg_wake = self.attr("ppg_imu_kova_model").attr("predict")(ppg_wake_feature);
    py::object ppg_scoring = self.attr("ppg_imu_model").attr("predict")(ppg_imu_feature);
    out.rows.imu_wake = first_row(imu_wake);
    out.rows.imu_scoring = first_row(imu_scoring);
    out.rows.ppg_wake = first_row(ppg_wake);
    out.rows.ppg_scoring = first_row(ppg_scoring);
    return out;
}

// A blend is a numpy float64 when one of its operands is (the staging's value or an earlier
// entry), as numpy's scalar arithmetic makes it; the model values are plain floats.
py::object kova_entry(const sl::KovaEntry& k, bool numpy_blend, const py::object& eeg_kova,
                      const py::object& list_kova) {
    // The source decides the object as well as the number: eeg hands on the staging's own object,
    // last repeats the newest list_kova entry, and zero is the integer 0, not a float. Because of
    // last, this must run before the current epoch is appended to list_kova.
    switch (k.source) {
        case sl::KovaSource::computed:
            return numpy_blend ? np_float64(k.value) : py::object(py::float_(k.value));
        case sl::KovaSource::eeg: return eeg_kova;
        case sl::KovaSource::last: return list_kova[py::int_(-1)];
        case sl::KovaSource::zero: return py::int_(0);
    }
    return py::none();
}

// Compares the type name, because numpy.float64 is a subclass of Python's float and an isinstance
// test for float would accept both.
bool is_numpy_float(const py::object& v) { return gl::type_name(v) == "numpy.float64"; }

// The probability entry of a staging branch: `p` itself, or, when a rule shaped it, `p` with
// its caps written in and then the new renormalised list.
py::object shaped(const py::object& p, const std::optional<sl::Shaping>& shaping) {
    // Without shaping the same object is recorded, not a copy. With it, the caps are written into
    // p in place, so the caller's list changes too: a cap of 0.4 at index 3 turns 0.2, 0.1, 0.1,
    // 0.6 into 0.2, 0.1, 0.1, 0.4. The list returned is the separate normalised one.
    if (!shaping) return p;
    for (auto [i, v] : shaping->caps) p[py::int_(i)] = py::float_(v);
    py::list out;
    for (double v : shaping->normalised) out.append(py::float_(v));
    return out;
}

// Widens a two-value wake row to the four entries the staging lists hold: 0.7, 0.3 becomes 0.7,
// 0.3, 0.3, 0.3. The second value is repeated whole, not divided among the three places.
py::list wake_entry(const py::object& row) {
    py::object w1 = row[py::int_(1)];
    py::list out;
    out.append(row[py::int_(0)]);
    for (int k = 0; k < 3; ++k) out.append(w1);
    return out;
}

// Turns the Python results into optional plain numbers, lets fuse_onset choose the branch and
// values, converts its answer back to Python objects and appends one entry to each of the six
// result lists.
void fuse_and_record(py::object self, EpochInputs& in) {
    sl::FusionInputs f;
    const double k = py::float_(in.eeg_kova);
    // Exactly -1 is the staging's sign for no result. Then neither EEG value is passed on, even if
    // a probability object came with it.
    const bool has_eeg = !(k == -1.0);
    if (has_eeg) f.eeg_kova = k;
    py::object p = in.eeg_probability;
    if (has_eeg && !p.is_none()) {
        // An array becomes a list here, so shaped can write caps by index without touching the
        // staging's array. A list is used as it is and does receive the caps.
        if (!py::isinstance<py::list>(p)) p = p.attr("tolist")();
        f.eeg_probability = values_of(p);
    }
    f.imu_wake = row_values(in.rows.imu_wake);
    f.imu_scoring = row_values(in.rows.imu_scoring);
    f.ppg_wake = row_values(in.rows.ppg_wake);
    f.ppg_scoring = row_values(in.rows.ppg_scoring);
    f.wrong_spo2 = in.wrong_spo2;
    // This is the latch before the current epoch; the callback passed to fuse_onset may set it on
    // self afterwards.
    f.is_onset = gl::truth(self.attr("is_onset"));
    py::object list_kova = self.attr("list_kova");
    // Before the first recorded epoch there is no earlier value, so last_kova and last_stage stay
    // unset and the index -1 is never used on an empty list.
    if (py::len(list_kova) > 0) f.last_kova = py::float_(list_kova[py::int_(-1)]);
    py::object stages = self.attr("list_sleep_stage");
    if (py::len(stages) > 0) f.last_stage = py::float_(stages[py::int_(-1)]);

    // The fusion reaches the onset latch only through this callback. Each call advances or resets
    // the counter on self, so a second call for the same epoch would count that epoch twice.
    const sl::FusionResult r = sl::fuse_onset(f, [&](std::int64_t stage) {
        return gl::truth(check_sleep_onset(self, py::int_(stage)));
    });
    // Looking up tolist on None raises the AttributeError. It comes before the first append, so
    // the six lists keep equal lengths.
    if (r.missing_eeg_probability) (void)py::getattr(p, "tolist");  // None's AttributeError

    auto append = [&](const char* name, py::handle v) { self.attr(name).attr("append")(v); };
    // In the accelerometer wake branch the EEG value takes part only when there is one, hence the
    // extra test.
    const bool uses_eeg = r.branch == sl::Branch::eeg_staging ||
                          (r.branch == sl::Branch::imu_wake && has_eeg);
    // An earlier numpy entry is enough, so once one is in list_kova the computed entries that
    // follow it are numpy too. Testing f.last_kova first keeps the index -1 off an empty list.
    const bool numpy_blend =
        (uses_eeg && is_numpy_float(in.eeg_kova)) ||
        (f.last_kova && is_numpy_float(py::object(list_kova[py::int_(-1)])));
    // Both entries are resolved before anything is appended, since either may repeat the newest
    // entry of list_kova. The variant with the accelerometer staging also falls back on list_kova,
    // not on its own list.
    py::object kova = kova_entry(r.kova, numpy_blend, in.eeg_kova, list_kova);
    py::object kova_imu = kova_entry(r.kova_with_imu, numpy_blend, in.eeg_kova, list_kova);
    py::object probs;
    switch (r.branch) {
        case sl::Branch::imu_wake: probs = wake_entry(in.rows.imu_wake); break;
        case sl::Branch::ppg_wake: probs = wake_entry(in.rows.ppg_wake); break;
        case sl::Branch::eeg_staging: probs = shaped(p, r.shaping); break;
        case sl::Branch::ppg_staging: probs = shaped(in.rows.ppg_scoring, r.shaping); break;
        case sl::Branch::imu_staging: probs = in.rows.imu_scoring; break;
        case sl::Branch::fill: {
            py::list fb;
            for (double v : sl::kFallbackProbs) fb.append(py::float_(v));
            probs = fb;
            break;
        }
    }
    // The order of the appends differs between the two groups, but each adds one entry to all six
    // lists, which keeps an index pointing at the same epoch everywhere. Both probability lists
    // receive the same object, so changing it in place through one shows in the other.
    if (r.branch == sl::Branch::imu_staging || r.branch == sl::Branch::fill) {
        append("list_kova_with_imu", kova_imu);
        append("list_sleep_stage_with_imu", py::int_(r.stage_with_imu));
        append("list_probability_with_imu", probs);
        append("list_kova", kova);
        append("list_sleep_stage", py::int_(r.stage));
        append("list_probability", probs);
        return;
    }
    append("list_kova", kova);
    append("list_kova_with_imu", kova_imu);
    append("list_sleep_stage", py::int_(r.stage));
    append("list_sleep_stage_with_imu", py::int_(r.stage_with_imu));
    append("list_probability", probs);
    append("list_probability_with_imu", probs);
}

// The models finish before anything is fused or recorded. An exception in epoch_inputs therefore
// leaves the result lists and the latch as they were, although the epoch number has already moved
// on if the staging had returned.
void process_sleep_kova(const gl::Namespace& g, py::object self, py::object eeg, py::object states) {
    EpochInputs in = epoch_inputs(g, self, eeg, states);
    fuse_and_record(self, in);
}

// ---- construction ---------------------------------------------------------------------------

void construct(const gl::Namespace& g, py::object self) {
    // A new list is made on each pass, so the six attributes never share one object.
    for (const char* name : {"list_kova", "list_sleep_stage", "list_probability",
                             "list_kova_with_imu", "list_sleep_stage_with_imu",
                             "list_probability_with_imu"})
        self.attr(name) = py::list();
    self.attr("epoch") = py::int_(0);
    py::list prev;
    for (double v : sl::kFallbackProbs) prev.append(py::float_(v));
    self.attr("prev_probs") = prev;
    self.attr("is_onset") = py::bool_(false);
    self.attr("consecutive_sleep_count") = py::int_(0);
    self.attr("ppg_imu_model") = g("PPG_IMU_MODEL")();
    self.attr("ppg_imu_kova_model") = g("PPG_IMU_KOVA_MODEL")();
    self.attr("imu_sleep_scoring_model") = g("IMU_SLEEP_SCORING_MODEL")();
    self.attr("imu_model") = g("IMU_MODEL")();
    // Has to be set before the next statement, which passes it to SleepBundle.
    self.attr("sqc_model") = g("SQC_MODEL")();
    self.attr("sleep_bundle") =
        g("SleepBundle")(self.attr("sqc_model"), py::arg("fs") = g("eeg_sampling_rate"));
    for (const char* name : {"r_spec_list", "ir_spec_list", "x_spec_list", "y_spec_list",
                             "z_spec_list"})
        self.attr(name) = py::list();
    self.attr("eeg_weight") = py::float_(0.6);
    self.attr("imu_weight") = py::float_(0.15);
    self.attr("ppg_imu_weight") = py::float_(0.25);
}

py::tuple get_sleep_kova(py::object self) {
    // Reads the two plain lists, not their accelerometer variants, so a stage found only in
    // list_sleep_stage_with_imu is not reported here.
    py::object kova = self.attr("list_kova")[py::int_(-1)];
    py::object stage = self.attr("list_sleep_stage")[py::int_(-1)];
    return py::make_tuple(kova, stage);
}

// ---- documentation --------------------------------------------------------------------------

const char* const kSigmoidDoc = R"(sigmoid(x)

1 / (1 + exp(-x)), element by element for an array (numpy's exponential).
)";

// With a rate of 0.1, idx 10 gives exp(-1), about 0.37. A negative rate makes the value grow
// instead.
const char* const kDecayDoc = R"(time_decay_inverted(idx, decay_rate)

exp(-decay_rate * idx) (numpy's exponential): 1 at idx 0, falling towards 0 as idx grows for
a positive rate.
)";

const char* const kClassDoc = R"(SleepKOVA()

The sleep onset analyser of one recording: stages each 30-second EEG epoch, runs the
body-signal models on the recent states, and keeps per epoch the probability of being asleep
(list_kova), the stage code (list_sleep_stage, -1 for no stage) and the four stage
probabilities (list_probability), with their variants that the accelerometer staging fills
in when nothing else gives a stage (the *_with_imu lists). Sleep onset (is_onset) is latched
after 8 consecutive epochs scored as sleep.
)";

const char* const kInitDoc = R"(SleepKOVA.__init__(self)

Empty result lists, epoch 0, onset not latched; loads the four body-signal models and the
signal-quality model and builds the EEG staging (SleepBundle) on the quality model.
)";

const char* const kLatchDoc = R"(SleepKOVA._check_sleep_onset(self, sleep_stage)

The onset latch: True once onset is latched. A stage above 0 counts one more consecutive
sleeping epoch and the 8th latches onset for good; any other stage restarts the count.
)";

const char* const kRemDoc = R"(SleepKOVA.compute_rem_features(self, eog_signal, fs)

Eye-movement (REM) measures of one EOG channel (1-D, at fs Hz), after a 0.5-5 Hz order-2
Butterworth band-pass applied forward and backward: a dict with "amplitude" (standard
deviation), "frequency" (of the largest spectral magnitude, Hz), "burst_duration" (mean
spacing of the peaks, s) and "burst_frequency" (its reciprocal, Hz); the two burst values are
the integer 0 when fewer than two peaks are found. Peaks are at least the standard deviation
high and int(0.5 * fs) samples apart.
)";

const char* const kDominantDoc = R"(SleepKOVA._compute_dominant_frequency(self, signal, fs)

The frequency (Hz) of the largest magnitude of the real FFT of signal (the lowest of equal
largest, the zero-frequency bin included).
)";

// At 250 Hz the least distance between peaks is int(0.5 * 250) = 125 samples. Peaks at samples
// 250, 500 and 1000 are 250 and 500 apart, 375 on average, which is 1.5 s and a burst frequency of
// about 0.67 Hz.
const char* const kDurationDoc = R"(SleepKOVA._compute_burst_duration(self, signal, fs)

Mean spacing in seconds of the peaks of signal (at least its standard deviation high,
int(0.5 * fs) samples apart); the integer 0 with fewer than two peaks.
)";

const char* const kBurstFrequencyDoc = R"(SleepKOVA._compute_burst_frequency(self, signal, fs)

1 / the mean spacing in seconds of the peaks of signal; the integer 0 with fewer than two
peaks.
)";

const char* const kProcessDoc =
    R"(SleepKOVA.process_sleep_kova(self, allchnl_data_30s_eeg, all_states)

Process one 30-second epoch: stage the EEG (channels by samples), fit the recent series of
all_states to the models' history (36 items, 90 posture ids), run the four body-signal
models and append the epoch's probability of being asleep, stage and stage probabilities to
the six result lists. Returns None.
)";

const char* const kGetDoc = R"(SleepKOVA.get_sleep_kova(self)

(last probability of being asleep, last stage code) of the latest processed epoch; IndexError
before the first.
)";

}  // namespace

// Binds the imported names into the module before the class is made. The names that construct and
// epoch_inputs look up through g, such as posture_mapping and the model loaders, have to be
// present here under exactly those spellings.
ZYVRA_MODULE(sleep_kova, m) {
    m.doc() =
        "The sleep onset analyser SleepKOVA: per 30-second epoch, the EEG staging and the\n"
        "four body-signal networks fused into a probability of being asleep, a stage and four\n"
        "stage probabilities. Loading the module loads sleep_bundle, which decrypts the stage\n"
        "network and the cleaner's reference: both, and ZYVRA_MODEL_KEY, must be in place\n"
        "before the import.";
    gl::bind(m, "math", gl::import("math"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    gl::bind(m, "signal", gl::import("scipy.signal"));
    // The explicit binds below come later, so they replace a name of the same spelling brought in
    // by the star import.
    gl::star_import(m, "zyvratoolkit.utils.params");
    gl::bind(m, "SleepBundle",
             gl::import("zyvratoolkit.STATE.algorithms.sleep_bundle").attr("SleepBundle"));
    gl::bind(m, "calculate_breath_rate",
             gl::import("zyvratoolkit.STATE.algorithms.breath_rate").attr("calculate_breath_rate"));
    py::module_ features = gl::import("zyvratoolkit.STATE.algorithms.feature_maker");
    for (const char* name :
         {"compute_hr_features", "compute_spo2_features", "compute_imu_features"})
        gl::bind(m, name, features.attr(name));
    py::module_ helpers = gl::import("zyvratoolkit.STATE.algorithms.sleep_helpers");
    gl::bind(m, "detect_movement_arr", helpers.attr("detect_movement_arr"));
    gl::bind(m, "posture_mapping", helpers.attr("posture_mapping"));
    py::module_ runner =
        gl::import("zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.model_runner");
    for (const char* name : {"PPG_IMU_MODEL", "PPG_IMU_KOVA_MODEL", "IMU_SLEEP_SCORING_MODEL",
                             "IMU_MODEL", "SQC_MODEL"})
        gl::bind(m, name, runner.attr(name));

    // sigmoid(0) is 0.5. For a large negative x the exponential overflows to infinity and the
    // result is 0, with numpy's overflow warning. A plain list raises TypeError, because it cannot
    // be negated.
    gl::def(
        m, "sigmoid", [](py::object x) { return py::int_(1) / (py::int_(1) + np_exp(-x)); },
        kSigmoidDoc, py::arg("x"));
    gl::def(
        m, "time_decay_inverted",
        [](py::object idx, py::object decay_rate) { return np_exp(-decay_rate * idx); },
        kDecayDoc, py::arg("idx"), py::arg("decay_rate"));

    // The lambdas below capture g by value, since they outlive this function and a reference to
    // the local would dangle.
    const gl::Namespace g(m);
    py::object cls = gl::make_class(m, "SleepKOVA", kClassDoc);
    gl::def_method(
        cls, "__init__", [g](py::object self) { construct(g, self); }, kInitDoc);
    gl::def_method(cls, "_check_sleep_onset", &check_sleep_onset, kLatchDoc,
                   py::arg("sleep_stage"));
    // The four measure methods ignore self, so their results depend only on the signal and fs
    // passed in and they leave the analyser's state alone.
    gl::def_method(
        cls, "compute_rem_features",
        [](py::object, py::object eog, py::object fs) { return rem::rem_feature_set(eog, fs); },
        kRemDoc, py::arg("eog_signal"), py::arg("fs"));
    gl::def_method(
        cls, "_compute_dominant_frequency",
        [](py::object, py::object x, py::object fs) { return rem::dominant_frequency(x, fs); },
        kDominantDoc, py::arg("signal"), py::arg("fs"));
    gl::def_method(
        cls, "_compute_burst_duration",
        [](py::object, py::object x, py::object fs) { return rem::burst_duration(x, fs); },
        kDurationDoc, py::arg("signal"), py::arg("fs"));
    gl::def_method(
        cls, "_compute_burst_frequency",
        [](py::object, py::object x, py::object fs) { return rem::burst_frequency(x, fs); },
        kBurstFrequencyDoc, py::arg("signal"), py::arg("fs"));
    gl::def_method(
        cls, "process_sleep_kova",
        [g](py::object self, py::object eeg, py::object states) {
            process_sleep_kova(g, self, eeg, states);
        },
        kProcessDoc, py::arg("allchnl_data_30s_eeg"), py::arg("all_states"));
    gl::def_method(cls, "get_sleep_kova", &get_sleep_kova, kGetDoc);
}
