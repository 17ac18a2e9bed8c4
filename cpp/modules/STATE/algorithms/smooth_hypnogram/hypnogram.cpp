// smooth_hypnogram's own functions, beside the smoothing it shares with score_easing
// (_shared/stage_smoothing): the forbidden-transition and REM-intrusion rules, the rolling
// average and the night's smoothing from per-epoch probabilities to the final hypnogram.
#include "hypnogram.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/stages.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/sleep/smoothing.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "stage_smoothing.hpp"

namespace zyvra::smooth_hypnogram {

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zs = zyvra::sleep;
namespace dev = zyvra::device;
using namespace zyvra::stage_smoothing::smoothing_rules;

namespace {

constinit gl::Lazy np_array("numpy.array");
constinit gl::Lazy np_median("numpy.median");

// ---- transition rules ------------------------------------------------------------------

const char* const kPostProcessV02Doc = R"(post_process_model_scores_v02(model_scores, probs, max_single_score_event=300, max_unknown_duration=720, includes_alignment_data=False, confidence_transition=0.2, duration_transition=10)

    post_process_model_scores, then the first epoch of a direct Wake to Deep Sleep, Deep Sleep
    to REM or REM to Deep Sleep change becomes Light Sleep.
    input:
        model_scores: Epoch-by-epoch sleep scoring, -1 for unknown epochs.
        probs: per-epoch stage probabilities, at least one entry per epoch (read, not used).
        max_single_score_event, max_unknown_duration, includes_alignment_data: as for
        post_process_model_scores.
        confidence_transition, duration_transition: accepted, without effect.
    output:
        a list with one stage code per epoch (the array itself when every epoch is unknown).
    )";

// Reads probs[i] for every epoch, so that too short a probs fails as indexing it does.
void read_every_entry(py::handle probs, std::size_t n) {
    // For a plain sequence the length settles it: one access at index have, the first one missing,
    // raises the error the loop would have met. With 3 entries for 5 epochs, probs[3] is read and
    // nothing else. The object is unused; the access matters for its exception.
    if (plain_sequence(probs)) {
        const auto have = static_cast<std::size_t>(py::len(probs));
        if (have < n) py::object missing = probs[py::int_(have)];
        return;
    }
    // Other objects may raise from their own indexing, so each epoch's entry is fetched in order
    // and dropped, and the first failing index decides the error.
    for (std::size_t i = 0; i < n; ++i) py::object entry = probs[py::int_(i)];
}

// Runs the shared post_process, flags the epochs to change from its finished codes, then builds a
// new list from codes and flags. The flags are computed in one pass over the whole night before
// any output is written, so a replacement made in the output loop can't cause another.
py::object post_process_v02(gl::Namespace g, py::handle model_scores, py::handle probs,
                            py::handle max_single_score_event, py::handle max_unknown_duration,
                            py::handle includes_alignment_data) {
    // numpy.array copies by default, so the array handed to post_process is not the caller's own.
    py::array a = np_array(model_scores);
    Processed p = post_process(g, a, max_single_score_event, max_unknown_duration,
                               includes_alignment_data, py::handle());
    // This return comes before probs is looked at, so a probs that is too short raises nothing
    // when no smoothing took place.
    if (!p.smoothed) return p.scores;
    const Codes codes = read_codes(p.scores, "model_scores");
    const std::size_t n = codes.values.size();
    read_every_entry(probs, n);
    const std::vector<bool> replaced = zs::forbidden_transitions(codes.values);
    // The array's kind decides the Python type of each kept code: integer arrays give ints, float
    // arrays give floats, and other kinds hand back their own element. A replaced epoch is the int
    // 1 in every case, so float codes 0.0, 2.0, 2.0 with epoch 1 flagged come out as 0.0, 1, 2.0.
    const char k = kind_of(p.scores);
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object s;
        if (replaced[i])
            s = py::int_(1);
        else if (k == 'i' || k == 'u')
            s = py::int_(static_cast<long long>(codes.values[i]));
        else if (k == 'f')
            s = py::float_(codes.values[i]);
        else
            s = p.scores[py::int_(i)];
        out[i] = s;
    }
    return out;
}

const char* const kNormalizeDoc = R"(normalize_suspicious_transitions(post_process_model_scores, max_window_steps)

    Turn short REM intrusions into Wake: a REM epoch right after Wake becomes Wake when Wake
    comes back within max_window_steps epochs and none of them is negative. The first and the
    last max_window_steps epochs are left as they are.
    input:
        post_process_model_scores: list (or array) of stage codes, changed in place.
        max_window_steps: window length in epochs.
    output:
        the same list.
    )";

// Reads the sequence into doubles, lets the core choose which epochs to rewrite, and applies that
// choice to the caller's own object, which is also the return value.
py::object normalize_suspicious_transitions(py::object seq, py::handle max_window_steps) {
    const py::ssize_t k = gl::as_index(max_window_steps);
    const auto n = static_cast<py::ssize_t>(py::len(seq));
    // With a negative k the range runs from k up to n - k - 1, which is at least n. For k = -1 and
    // 5 epochs, i = -1 wraps to the last entry and i = 5 raises IndexError on a list. The return
    // is reached just for objects that accept such indices.
    if (k < 0) {
        // Nothing is rewritten; the scan reads past the end, as indexing reports.
        for (py::ssize_t i = k; i < n - k; ++i) {
            py::object current = seq[py::int_(i)];
            py::object previous = seq[py::int_(i - 1)];
        }
        return seq;
    }
    std::size_t first_other = 0;
    std::vector<double> v = read_sequence(seq, static_cast<std::size_t>(n), first_other);
    // An entry that is not a number matters if the scan would compare it. The scan needs at least
    // one epoch between the two margins (n > 2 * k), and the earliest entry it looks at is k - 1,
    // the one before epoch k. With k = 6 and 20 epochs, a first such entry at index 5 raises here,
    // while one at index 4 does not.
    if (n > 2 * k && static_cast<py::ssize_t>(first_other) < n &&
        static_cast<py::ssize_t>(first_other) + 1 >= k) {
        py::object other = seq[py::int_(first_other)];
        throw zyvra::TypeError("'>=' not supported between instances of '" + gl::type_name(other) +
                               "' and 'int'");
    }
    const std::vector<std::size_t> rewritten =
        zs::rewrite_suspicious_rem(v, static_cast<std::size_t>(k));
    // Copying the neighbour, not writing a constant, keeps the element type the sequence already
    // uses. The order counts: for 0, 3, 3, 0 with epochs 1 and 2 listed, epoch 2 becomes 0 because
    // epoch 1 has been overwritten before it is copied.
    for (std::size_t i : rewritten) seq[py::int_(i)] = seq[py::int_(i - 1)];
    return seq;
}

const char* const kRollingAverageDoc = R"(rolling_average(arr, window_size)

    Moving average over window_size samples of a series extended at both ends by its end
    values (an even window reaches one sample further ahead than behind).
    input:
        arr: one-dimensional series of numbers.
        window_size: window length in samples, 1 or more.
    output:
        a list of floats of the length of arr.
    )";

// Plain real numbers are averaged in C++; everything else goes through the numpy and scipy steps.
// The checks before the C++ average run in the order in which those steps would fail, so moving
// one changes which error a caller sees when several apply.
py::object moving_average(gl::Namespace g, py::handle arr, py::handle window_size) {
    // numpy's steps hold the kernel and the padded series in memory: a window too long for
    // that fails at once with numpy's own error (MemoryError, or ValueError past the largest
    // array), as numpy.empty gives it without touching the memory. The average itself needs
    // neither array.
    gl::lazy("numpy.empty")(window_size);
    // numpy.empty has already refused a negative size, so w is 0 or more from here on; the cast to
    // std::size_t further down relies on it.
    const py::ssize_t w = gl::as_index(window_size);
    const py::array a = gl::as_array(arr);
    if (!gl::holds_real_numbers(a)) {
        // Objects (None, numbers kept as objects), datetimes, text and records: scipy's
        // convolution refuses them with its own error (RuntimeError "array type dtype('O') not
        // supported", TypeError "data type 'str96' not understood"), which these steps give;
        // complex values it computes in complex.
        const py::ssize_t h = w / 2;
        py::object np = g("np");
        py::object kernel = np.attr("ones")(w) / py::int_(w);
        py::object padded = np.attr("pad")(a, py::make_tuple(h, h), py::arg("mode") = "edge");
        py::object result = g("convolve1d")(padded, kernel, py::arg("mode") = "constant");
        const py::ssize_t n = py::len(result);
        // Cuts the h padding samples off each end so that the result is as long as arr. For 10
        // samples and w = 5, h is 2, the padded result has 14 entries and the slice 2 to 12 keeps
        // 10.
        return result[py::slice(h, n - h, 1)].attr("tolist")();
    }
    gl::Float64Array x = gl::as_float64(a);
    if (x.ndim() != 1)
        throw zyvra::ValueError("arr must be one-dimensional, got " + std::to_string(x.ndim()) +
                                " dimensions");
    // Edge padding has no end value to repeat in an empty series. It is needed once w / 2 is at
    // least 1, so a window of 1 lets an empty series through.
    if (x.size() == 0 && w >= 2)
        throw zyvra::ValueError("can't extend empty axis 0 using modes other than 'constant' or "
                                "'empty'");
    // Same memory check for the padded series: 10 samples with w = 5 ask for 10 + 2 * 2 = 14
    // entries.
    gl::lazy("numpy.empty")(py::int_(x.size() + 2 * (w / 2)));
    // A window of 0 passes both numpy.empty calls and has to stop before the average. pybind11
    // turns std::runtime_error into Python's RuntimeError.
    if (w == 0) throw std::runtime_error("no filter weights given");
    const std::span<const double> values(x.data(), static_cast<std::size_t>(x.size()));
    std::vector<double> average;
    {
        // The block works on C++ data alone; x stays referenced by this function, which keeps the
        // memory behind values alive. float_list builds Python objects, so it has to stay outside
        // this scope.
        py::gil_scoped_release nogil;
        average = zs::edge_padded_moving_average(values, static_cast<std::size_t>(w));
    }
    return float_list(average);
}

// ---- the night ---------------------------------------------------------------------------

const char* const kSmoothHypnogramValuesDoc = R"(smooth_hypnogram_values(confidences, stages, imu_data)

    Smooth a night's per-epoch stage probabilities and codes into the final hypnogram.
    input:
        confidences: per epoch, no probabilities (an empty list or None) or one or more
        four-value vectors (Wake, Light, Deep, REM), flat or as rows; their median is used.
        stages: per epoch, the stage code, or -2 (band not worn), -3 (band disconnected),
        -4 (always awake).
        imu_data: the night's accelerometer data at 50 Hz, axes by samples.
    output:
        a list with one stage code per entry of stages: 0 to 3, -1 where no stage is given,
        -2 and -3 kept, always-awake epochs 0.
    )";

// One epoch's probability vectors, flattened, or nothing when numpy's own median has to judge
// values that are not plain numbers (its result is then in `median`).
std::optional<std::vector<double>> epoch_rows(py::handle item, std::array<double, 4>& median) {
    // Two list shapes are tried without numpy: first n plain numbers with n a multiple of 4 (8
    // numbers are two vectors), then n rows of four. Whatever fits neither falls through to numpy
    // below.
    if (plain_sequence(item)) {
        const auto n = static_cast<std::size_t>(py::len(item));
        std::vector<double> flat(n);
        if (gl::read_number_list(item, flat) == n && n % 4 == 0) return flat;
        // Each of the n items is now taken as a row, so the buffer grows to 4 * n: 3 rows need 12
        // doubles, and row 2 fills positions 8 to 11.
        flat.assign(4 * n, 0.0);
        bool rows = true;
        for (std::size_t r = 0; r < n && rows; ++r)
            rows = gl::read_number_list(item[py::int_(r)],
                                        std::span<double>(flat).subspan(4 * r, 4)) == 4;
        if (rows) return flat;
    }
    py::array a = gl::as_array(item);
    // numpy raises ValueError here when the number of values is not a multiple of 4.
    py::array reshaped = a.attr("reshape")(-1, 4);
    if (numeric_kind(kind_of(reshaped))) {
        gl::Float64View view(reshaped);
        std::vector<double> flat(view.size());
        view.copy_to(flat.data());
        return flat;
    }
    // The median over axis 0 leaves one value per stage. Returning nullopt tells the caller that
    // median is filled in and must not be computed again.
    py::object m = np_median(reshaped, py::arg("axis") = 0);
    for (std::size_t s = 0; s < 4; ++s) median[s] = gl::to_float(m[py::int_(s)]);
    return std::nullopt;
}

// Fills gaps in the probabilities, smooths each stage's series over the night, scores the epochs,
// and runs the two transition rules on the result. The helper steps are fetched by name through g.
py::object smooth_hypnogram_values(gl::Namespace g, py::handle confidences, py::handle stages,
                                   py::handle imu_data) {
    std::array<std::vector<double>, 4> columns;
    // Epochs without probabilities repeat the last vector seen, and those before the first vector
    // get stage_prior. For none, p, none the columns hold the prior, p, p, so there is one value
    // per entry of confidences.
    std::array<double, 4> previous = dev::stage_prior;
    for (py::handle item : py::iter(confidences)) {
        if (gl::truth(item)) {
            std::array<double, 4> median{};
            if (const auto rows = epoch_rows(item, median)) median = zs::median_stage_vector(*rows);
            previous = median;
        }
        for (std::size_t s = 0; s < 4; ++s) columns[s].push_back(previous[s]);
    }

    std::array<py::object, 4> smoothed;
    // The low-pass filter runs from 11 epochs upwards; 10 or fewer get the moving average. Each
    // stage has filter objects of its own, so whatever state they hold is not shared between
    // stages.
    if (columns[0].size() > 10) {
        std::array<py::object, 4> chains;
        for (auto& chain : chains)
        {
            py::list filters;
            filters.append(g("WindowButterLowpassFilter")(1, 20, dev::eeg_sampling_rate));
            chain = g("WindowFilter")(filters);
        }
        for (std::size_t s = 0; s < 4; ++s)
            smoothed[s] = chains[s].attr("filter_data")(gl::array_of(columns[s]));
    } else {
        // A window of 4 reaches one epoch back and two ahead: the value for epoch 5 averages
        // epochs 4 to 7.
        for (std::size_t s = 0; s < 4; ++s)
            smoothed[s] = g("rolling_average")(float_list(columns[s]), 4);
    }

    g("get_posture")(imu_data, 50, py::arg("window_size") = py::none());

    std::vector<zs::EpochState> states;
    for (py::handle code : py::iter(stages)) {
        const std::optional<double> v = code_value(code);
        // A stage entry that gives no number counts as ordinary, so its final code comes from the
        // smoothed scores.
        states.push_back(v ? zs::epoch_state(*v) : zs::EpochState::ordinary);
    }
    std::array<std::vector<double>, 4> series;
    for (std::size_t s = 0; s < 4; ++s) {
        const gl::Float64View view(smoothed[s]);
        series[s].resize(view.size());
        view.copy_to(series[s].data());
    }
    const zs::StageSeries night{series[0], series[1], series[2], series[3]};
    const std::vector<std::int64_t> scores = zs::score_epochs(states, night);

    py::list scores_lp(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) scores_lp[i] = py::int_(scores[i]);
    // This list is as long as the smoothed series, while scores_lp follows the scores.
    // post_process_v02 uses it for the check in read_every_entry alone, which fails if it is the
    // shorter of the two.
    py::list probs_lp(series[0].size());
    for (std::size_t i = 0; i < series[0].size(); ++i) {
        const std::array<double, 4> v = zs::weighted_stage_vector(night, i);
        probs_lp[i] = float_list(v);
    }
    const py::object post = g("post_process_model_scores_v02")(scores_lp, probs_lp);

    py::list final_scores(states.size());
    // Device states are written back after the post-processing, so an epoch marked not_worn ends
    // as -2 whatever post holds there. This has to come before the REM rule below, which leaves a
    // REM epoch alone when a negative code lies in its window.
    for (std::size_t i = 0; i < states.size(); ++i) {
        switch (states[i]) {
            case zs::EpochState::not_worn: final_scores[i] = py::int_(-2); break;
            case zs::EpochState::disconnected: final_scores[i] = py::int_(-3); break;
            case zs::EpochState::always_awake: final_scores[i] = py::int_(0); break;
            default: final_scores[i] = post[py::int_(i)]; break;
        }
    }
    // With a window of 6 the first and last 6 epochs stay as they are, so a night needs at least
    // 13 epochs for this to change anything. The in-place edit touches just the list built above.
    return g("normalize_suspicious_transitions")(final_scores, 6);
}

}  // namespace

// The lambdas hold a copy of g so that the functions can reach one another and the module's other
// names at call time. normalize_suspicious_transitions looks nothing up and is bound directly.
void def_hypnogram_smoothing(py::module_& m) {
    const gl::Namespace g(m);
    gl::def(
        m, "post_process_model_scores_v02",
        [g](py::object model_scores, py::object probs, py::object max_single_score_event,
            py::object max_unknown_duration, py::object includes_alignment_data,
            py::object /*confidence_transition*/, py::object /*duration_transition*/) {
            return post_process_v02(g, model_scores, probs, max_single_score_event,
                                    max_unknown_duration, includes_alignment_data);
        },
        kPostProcessV02Doc, py::arg("model_scores"), py::arg("probs"),
        py::arg("max_single_score_event") = 300, py::arg("max_unknown_duration") = 720,
        py::arg("includes_alignment_data") = false, py::arg("confidence_transition") = 0.2,
        py::arg("duration_transition") = 10);
    gl::def(m, "normalize_suspicious_transitions", &normalize_suspicious_transitions, kNormalizeDoc,
            py::arg("post_process_model_scores"), py::arg("max_window_steps"));
    gl::def(
        m, "rolling_average",
        [g](py::object arr, py::object window_size) { return moving_average(g, arr, window_size); },
        kRollingAverageDoc, py::arg("arr"), py::arg("window_size"));
    gl::def(
        m, "smooth_hypnogram_values",
        [g](py::object confidences, py::object stages, py::object imu_data) {
            return smooth_hypnogram_values(g, confidences, stages, imu_data);
        },
        kSmoothHypnogramValuesDoc, py::arg("confidences"), py::arg("stages"), py::arg("imu_data"));
}

}  // namespace zyvra::smooth_hypnogram
