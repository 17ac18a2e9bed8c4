/*
 * Fills the unknown epochs of a night's stage codes, smooths the codes with a hidden Markov model
 * and binds these steps as Python functions. The pipeline works on a copy of the scores: it picks
 * a span, has it filled and then smoothed, and puts long unknown runs back. Settings, label codes
 * and model tables are not passed as arguments but looked up by name through the module's
 * namespace during a call, so they must be bound in the module before the scoring functions run.
 * The pipeline finds the filling and smoothing functions through the same lookup.
 */
#include "stage_smoothing.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/stages.hpp>
#include <zyvra/sleep/smoothing.hpp>
#include <zyvra/sleep/viterbi.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zs = zyvra::sleep;
namespace dev = zyvra::device;

namespace zyvra::stage_smoothing {

namespace smoothing_rules {

// constinit fixes these at compile time, so no Python import can run during static initialisation;
// the names are resolved when a function uses them.
constinit gl::Lazy np_array("numpy.array");
constinit gl::Lazy np_load("numpy.load");
constinit gl::Lazy np_median("numpy.median");
constinit gl::Lazy np_generic("numpy.generic");
constinit gl::Lazy numbers_real("numbers.Real");

// ---- reading codes ---------------------------------------------------------------------

// A number as the interpreter compares it: ints, floats, bools and numpy's numbers.
std::optional<double> code_value(py::handle h) {
    if (auto d = gl::exact_double(h)) return d;
    if (py::isinstance<py::bool_>(h)) return gl::truth(h) ? 1.0 : 0.0;
    // numpy.bool_ is not registered as a numbers.Real, so numpy scalars have a test of their own,
    // by their __float__. Anything that passes neither test, such as a plain str, gives nullopt
    // instead of an error.
    if (py::isinstance(h, numbers_real.get()) ||
        (py::isinstance(h, np_generic.get()) && py::hasattr(h, "__float__")))
        return gl::to_float(h);
    return std::nullopt;
}

char kind_of(const py::array& a) { return a.dtype().kind(); }

// A list or a tuple itself (a subclass may index differently).
bool plain_sequence(py::handle h) {
    const py::handle type = py::type::handle_of(h);
    return type.is(gl::lazy("builtins.list")) || type.is(gl::lazy("builtins.tuple"));
}

// Complex ('c'), object ('O') and string kinds are left out: they cannot go through the bulk
// float64 view and are read item by item.
bool numeric_kind(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f'; }

// Reads a one-dimensional array into doubles and notes whether its dtype was an integer one. Bools
// are read as numbers but do not count as integral. A 0-dimensional array raises IndexError, while
// two or more dimensions raise ValueError with `what` as the argument's name.
Codes read_codes(const py::array& a, const char* what) {
    if (a.ndim() != 1) {
        if (a.ndim() == 0)
            throw zyvra::IndexError("too many indices for array: array is 0-dimensional, but 1 "
                                    "were indexed");
        throw zyvra::ValueError(std::string(what) + " must be one-dimensional, got " +
                                std::to_string(a.ndim()) + " dimensions");
    }
    Codes c;
    const char k = kind_of(a);
    c.integral = k == 'i' || k == 'u';
    if (numeric_kind(k)) {
        gl::Float64View view(a);
        c.values.resize(view.size());
        view.copy_to(c.values.data());
    } else {
        c.values.reserve(static_cast<std::size_t>(a.size()));
        // Indexing through Python yields each item as an object, so an object array of numbers
        // works too, and an item that cannot become a float raises here.
        for (py::ssize_t i = 0; i < a.size(); ++i) c.values.push_back(gl::to_float(a[py::int_(i)]));
    }
    return c;
}

// An ndarray comes back as the same object, not a copy, so a write to the result reaches the
// caller's array. score_unknown_epochs relies on this for its Wake epochs.
py::array as_ndarray(py::handle x) {
    if (gl::is_ndarray(x)) return py::reinterpret_borrow<py::array>(x);
    return gl::as_array(x);
}

// The codes of any sequence: numbers read directly from lists and numeric arrays; anything
// else is left as NaN and its first position reported in `first_other`.
std::vector<double> read_sequence(py::handle seq, std::size_t n, std::size_t& first_other) {
    std::vector<double> v(n);
    // n stands for "no such position", since valid positions end at n - 1. n must be the length of
    // seq, because the array branch copies the whole view into a buffer of n values.
    first_other = n;
    if (n == 0) return v;
    if (gl::read_number_list(seq, v) == n) return v;
    if (gl::is_ndarray(seq)) {
        auto a = py::reinterpret_borrow<py::array>(seq);
        if (a.ndim() == 1 && numeric_kind(kind_of(a))) {
            gl::Float64View view(a);
            view.copy_to(v.data());
            return v;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<double> d = code_value(seq[py::int_(i)]);
        // Only the first position without a number is kept; later ones still become NaN, so [1,
        // "a", "b"] gives first_other = 1 and NaN at positions 1 and 2.
        if (!d && first_other == n) first_other = i;
        v[i] = d ? *d : std::numeric_limits<double>::quiet_NaN();
    }
    return v;
}

// ---- tables ----------------------------------------------------------------------------

struct HeldTable {
    gl::Float64Array array;
    // Its values point into the buffer of `array`, so the table may be used only while this
    // struct, or another reference to the same array, is alive.
    zs::Table table;
};

// Converts any array-like to float64 and describes it by a flat run of values plus its shape.
// Moving the result is fine, since the pointer leads to numpy's buffer and not into the struct.
HeldTable held_table(py::handle obj) {
    HeldTable h{gl::as_float64(obj), {}};
    h.table.values = {h.array.data(), static_cast<std::size_t>(h.array.size())};
    for (py::ssize_t d = 0; d < h.array.ndim(); ++d)
        h.table.shape.push_back(static_cast<std::size_t>(h.array.shape(d)));
    return h;
}

// Reads the label table anew at each call, so a change to the module's table takes effect. The
// conversion to py::object on return fetches the item while `table` is still held; a missing label
// raises KeyError.
py::object label_code(gl::Namespace g, const char* key) {
    const py::object table = g("STAGE_LABEL_MAP_4_STAGE");
    return table[key];
}

py::array int64_array(const std::vector<std::int64_t>& v) {
    py::array out = gl::new_array<std::int64_t>({static_cast<py::ssize_t>(v.size())});
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(gl::data_of<std::int64_t>(out), v.data(), v.size() * sizeof(v[0]));
    return out;
}

// ---- unknown epochs --------------------------------------------------------------------

const char* const kGetContiguousSegmentsDoc = R"(get_contiguous_segments(segment_indices)

    Split a sequence of integers into runs of consecutive values, in input order.
    input:
        segment_indices: sequence of integers (list or array).
    output:
        segments: list of lists, one per run, holding the input's own values.
    )";

// Finds where each run starts, then cuts the items there. The items are fetched once and the same
// objects go into the output, so numpy integers or floats keep their type.
py::list get_contiguous_segments(py::object seq) {
    const auto n = static_cast<std::size_t>(py::len(seq));
    py::list segments;
    if (n == 0) return segments;
    std::vector<py::object> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(seq[py::int_(i)]);

    std::vector<std::int64_t> ints(n);
    bool all_ints = true;
    for (std::size_t i = 0; i < n && all_ints; ++i) {
        const py::object& v = items[i];
        // bool is a subclass of int in Python, so it is excluded by name. One value that is not an
        // integer, or has no exact double, sends the whole sequence to the slower comparison
        // below.
        const bool integer = (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v)) ||
                             py::isinstance(v, gl::lazy("numpy.integer"));
        const std::optional<double> d =
            integer ? gl::exact_double(py::int_(v)) : std::optional<double>();
        if (!d) all_ints = false;
        else ints[i] = static_cast<std::int64_t>(*d);
    }

    std::vector<std::size_t> starts;
    if (all_ints) {
        starts = zs::contiguous_run_starts(ints);
    } else {
        // Other values are compared as the interpreter compares them.
        starts.push_back(0);
        // A new run starts where an item is not its predecessor plus one. For [1.5, 2.5, 4.0], 2.5
        // continues the run and 4.0 does not equal 3.5, so starts is {0, 2}.
        for (std::size_t i = 1; i < n; ++i)
            if (!items[i].equal(items[i - 1] + py::int_(1))) starts.push_back(i);
    }
    // The end marker lets the last run be cut like the others: {0, 2, 3} gives the items 0 to 1
    // and then item 2.
    starts.push_back(n);
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
        py::list run;
        for (std::size_t i = starts[r]; i < starts[r + 1]; ++i) run.append(items[i]);
        segments.append(run);
    }
    return segments;
}

const char* const kScoreUnknownEpochsDoc = R"(score_unknown_epochs(model_scores, max_single_score_event=300)

    Score the unknown epochs (-1) of a night from the stages around them.
    input:
        model_scores: Epoch-by-epoch sleep scoring, -1 for unknown epochs.
        max_single_score_event: longest unknown run, in seconds, that takes a single stage.
    output:
        model_scores_filled: a new array without unknown epochs (the argument itself when no
        epoch is scored). An unknown first or last epoch is set to Wake in model_scores.
    )";

// Sets unknown end epochs to Wake in arr itself, then plans the fills from the codes and carries
// them out on a copy. With both ends known, each remaining unknown run has a scored epoch on
// either side.
py::object score_unknown_epochs(gl::Namespace g, py::object model_scores,
                                py::object max_single_score_event) {
    py::array arr = as_ndarray(model_scores);
    Codes codes = read_codes(arr, "model_scores");
    std::vector<double>& v = codes.values;
    const std::size_t n = v.size();
    // Past this point at least one epoch is scored, so n is at least 1 and v[0] and v[n - 1]
    // exist.
    if (!zs::scored_span(v, zs::unknown_stage)) return arr;

    const py::object unknown = label_code(g, "Sleep stage ?");
    const py::object wake = label_code(g, "Sleep stage W");
    const double unknown_code = gl::to_float(unknown);
    // Written into the caller's array (or the larger array it views).
    if (v[0] == unknown_code) {
        arr[py::int_(0)] = wake;
        // The value is read back because the array's dtype decides what is really stored, and the
        // plan must see the same codes as the array.
        v[0] = gl::to_float(arr[py::int_(0)]);
    }
    if (v[n - 1] == unknown_code) {
        arr[py::int_(n - 1)] = wake;
        v[n - 1] = gl::to_float(arr[py::int_(n - 1)]);
    }
    // Copied after the Wake writes, so both arrays hold them; the fills below go only into the
    // copy.
    py::array filled = arr.attr("copy")();

    zs::UnknownFilling rule;
    rule.epoch_length = gl::to_float(g("EPOCH_LENGTH"));
    rule.max_single_score_event = gl::to_float(max_single_score_event);
    rule.wake = gl::to_float(wake);
    const py::object averages = g("AVERAGE_STAGE_EPOCHS");
    // Looks up the average run length for the stage at epoch i, with the array's own scalar as the
    // key. A numpy integer or a whole float hashes and compares like the int, so it finds the
    // table's int keys; a stage the table lacks raises KeyError.
    const auto average_run = [&](std::size_t i) {
        return gl::to_float(averages[arr[py::int_(i)]]);
    };
    const std::vector<zs::UnknownFill> fills = zs::plan_unknown_fills(v, rule, average_run);

    // Raw bytes may be copied only when items lie back to back and are not object references,
    // since memcpy would bypass the reference counts of an object array.
    const bool plain_bytes = kind_of(filled) != 'O' && (filled.flags() & py::array::c_style);
    const auto size = static_cast<std::size_t>(filled.itemsize());
    for (const zs::UnknownFill& f : fills) {
        if (plain_bytes) {
            auto* base = static_cast<char*>(filled.mutable_data());
            // Copies the source epoch's item over [first, end), whatever the dtype. With 8-byte
            // items, source 2, first 3 and end 5, bytes 16 to 23 are written at offsets 24 and 32.
            for (std::size_t i = f.first; i < f.end; ++i)
                std::memcpy(base + i * size, base + f.source * size, size);
        } else {
            filled[py::slice(static_cast<py::ssize_t>(f.first), static_cast<py::ssize_t>(f.end), 1)] =
                filled[py::int_(f.source)];
        }
    }
    return filled;
}

// ---- Viterbi ---------------------------------------------------------------------------

const char* const kViterbiScoreDoc = R"(viterbi_score(model_scores)

    Apply HMM assisted smoothing to raw auto sleep scoring algorithm scores.
    input:
        model_scores: Epoch-by-epoch sleep scoring from auto sleep scoring algorithm.
    output:
        model_scores_smoothed: HMM assisted smoothing of auto sleep scoring algorithm scores.
    )";

const char* const kViterbiScoreModifiedDoc = R"(viterbi_score_modified(model_scores, confidents)

    Apply HMM assisted smoothing to raw auto sleep scoring algorithm scores.
    input:
        model_scores: Epoch-by-epoch sleep scoring from auto sleep scoring algorithm.
        confidents: confident scores corresponding to model_scores
    output:
        model_scores_smoothed: HMM assisted smoothing of auto sleep scoring algorithm scores.
    )";

// Gathers codes, label codes and model tables while holding the GIL, then runs the path search
// without it. A null `confidents` selects the unweighted search. The result is a new int64 array,
// whatever the dtype of the input.
py::array viterbi(gl::Namespace g, py::handle model_scores, py::handle confidents) {
    py::array arr = as_ndarray(model_scores);
    const Codes codes = read_codes(arr, "model_scores");
    zs::ObservedStages night;
    night.codes = codes.values;
    night.integral = codes.integral;
    night.unknown = gl::to_float(label_code(g, "Sleep stage ?"));
    night.wake = gl::to_float(label_code(g, "Sleep stage W"));

    const HeldTable pi = held_table(g("HMM_PI"));
    const HeldTable transition = held_table(g("HMM_TRANSITION_MATRIX"));
    const HeldTable emission = held_table(g("HMM_EMISSION_PROBS"));
    const zs::HiddenMarkovModel model{pi.table, transition.table, emission.table};

    std::optional<HeldTable> confidence;
    // This tests for a null handle, not for Python truth: a None passed from Python counts as
    // given and goes on to the conversion.
    if (confidents) {
        // Nested lists could be converted to a table, but they are refused with the message Python
        // gives when a list is indexed by a tuple, as in confidents[:, i].
        if (py::isinstance<py::list>(confidents) || py::isinstance<py::tuple>(confidents))
            throw zyvra::TypeError(gl::type_name(confidents) +
                                   " indices must be integers or slices, not tuple");
        confidence = held_table(confidents);
    }
    std::vector<std::int64_t> path;
    {
        // Nothing in this block may touch a Python object. The tables' arrays are kept alive by
        // pi, transition, emission and confidence, which outlive it.
        py::gil_scoped_release nogil;
        path = zs::viterbi_path(night, model, confidence ? &confidence->table : nullptr);
    }
    return int64_array(path);
}

// ---- pipelines -------------------------------------------------------------------------

const char* const kPostProcessDoc = R"(post_process_model_scores(model_scores, max_single_score_event=300, max_unknown_duration=720, includes_alignment_data=False)

    Fill the unknown epochs of a night, smooth it with the HMM and set long unknown runs back
    to unknown.
    input:
        model_scores: Epoch-by-epoch sleep scoring, -1 for unknown epochs.
        max_single_score_event: longest unknown run, in seconds, that takes a single stage.
        max_unknown_duration: longest unknown run, in seconds, that stays filled.
        includes_alignment_data: whether unknown padding epochs lie before the first and after
        the last scored epoch (they stay out of the processing).
    output:
        model_scores_processed: a new array of the input's length.
    )";

const char* const kPostProcessV01Doc = R"(post_process_model_scores_V01(model_scores, confidents, max_single_score_event=300, max_unknown_duration=720, includes_alignment_data=False)

    post_process_model_scores with the confidence-weighted HMM smoothing.
    input:
        model_scores: Epoch-by-epoch sleep scoring, -1 for unknown epochs.
        confidents: confidence of each stage (rows) for each epoch (columns) of model_scores;
        each epoch is weighted by its own column, padding epochs included in the count.
        max_single_score_event, max_unknown_duration, includes_alignment_data: as for
        post_process_model_scores.
    output:
        model_scores_processed: a new array of the input's length.
    )";

// Runs fill, smooth and restore on one span of the night and writes the outcome into a full-length
// copy. The flag returned beside the scores is false when no epoch was scored and nothing was
// processed.
Processed post_process(gl::Namespace g, py::handle model_scores, py::handle max_single_score_event,
                       py::handle max_unknown_duration, py::handle includes_alignment_data,
                       py::handle confidents) {
    // numpy.array copies by default, which keeps the caller's scores unchanged although the
    // filling step writes Wake into the array it is given.
    py::array work = np_array(model_scores);
    const Codes codes = read_codes(work, "model_scores");
    const py::object unknown = label_code(g, "Sleep stage ?");
    const double unknown_code = gl::to_float(unknown);
    const auto scored = zs::scored_span(codes.values, unknown_code);
    if (!scored) return {work, false};
    std::size_t first = scored->first, last = scored->last;
    // Both bounds are inclusive. For [-1, -1, 2, 0, -1] with -1 as unknown, the scored span is
    // first = 2, last = 3 and the slice is 2:4; without alignment data it is 0:5, and the outer
    // unknown epochs are processed too.
    if (!gl::truth(includes_alignment_data)) {
        first = 0;
        last = codes.values.size() - 1;
    }
    const py::slice span(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(last + 1), 1);
    // A basic slice is a view of work, so a Wake written at either end of raw also lands in work.
    py::array raw = work[span];
    py::object processed = g("score_unknown_epochs")(raw, max_single_score_event);
    if (confidents) {
        // Each epoch of the span is weighted by its own column: padding in front must not
        // shift the span onto the confidences of other epochs.
        py::object own = py::reinterpret_borrow<py::object>(confidents);
        // Takes all rows and the span's columns: first = 2 and last = 9 give confidents[:, 2:10].
        // A span that starts at 0 is already lined up with the columns, so the table is passed
        // whole, even if the span ends early.
        if (first > 0)
            own = confidents[py::make_tuple(py::slice(py::none(), py::none(), py::none()), span)];
        processed = g("viterbi_score_modified")(processed, own);
    } else {
        processed = g("viterbi_score")(processed);
    }

    // Read again because filling may have changed the ends of raw. An end epoch set to Wake no
    // longer belongs to an unknown run, so it is neither counted in the run's length nor set back
    // to unknown.
    const Codes raw_codes = read_codes(raw, "model_scores");
    const auto runs = zs::long_unknown_runs(raw_codes.values, unknown_code,
                                               gl::to_float(g("EPOCH_LENGTH")),
                                               gl::to_float(max_unknown_duration));
    // The runs are counted from the start of the span, as processed is, and their end is
    // inclusive: a run (4, 6) resets the slice 4:7.
    for (const auto& [start, end] : runs)
        processed[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(end + 1), 1)] =
            unknown;
    py::array result = work.attr("copy")();
    // Epochs outside the span keep their values from work, so padding stays unknown. The
    // assignment casts the smoothed codes to the dtype of the input scores.
    result[span] = processed;
    return {result, true};
}

py::list float_list(std::span<const double> v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
    return out;
}

}  // namespace smoothing_rules

using namespace smoothing_rules;

namespace {

// Builds a label-to-code dict from a fixed table of any length. The label's size is passed along,
// so the text need not end in a null character. If a label occurs twice, the later code wins.
template <std::size_t N>
py::dict label_map(const std::array<dev::StageLabel, N>& labels) {
    py::dict d;
    for (const dev::StageLabel& l : labels) d[py::str(l.label.data(), l.label.size())] = l.code;
    return d;
}

}  // namespace

// The position in the table is the stage code, so entry 0 is the average for stage 0.
// score_unknown_epochs looks up AVERAGE_STAGE_EPOCHS by stage code in the same way.
py::dict average_stage_epochs() {
    py::dict d;
    for (std::size_t s = 0; s < dev::average_stage_epochs.size(); ++s)
        d[py::int_(s)] = dev::average_stage_epochs[s];
    return d;
}

// Nested lists of equal length make numpy.array build a two-dimensional float array, one row per
// table row. Each call returns a new array.
py::object hmm_emission_probs() {
    py::list lists;
    for (const auto& row : dev::hmm_emission_probs) lists.append(float_list(row));
    return np_array(lists);
}

py::dict stage_label_map() { return label_map(dev::stage_labels); }

py::dict stage_label_map_4_stage() { return label_map(dev::stage_labels_4_stage); }

// Binds two of the three tables that viterbi looks up; HMM_EMISSION_PROBS has to be bound
// separately. The files are loaded one after the other, so if the second load fails, the error
// leaves HMM_TRANSITION_MATRIX already bound.
void load_hmm_tables(py::module_& m, py::handle folder) {
    const py::handle join = gl::lazy("os.path.join");
    gl::bind(m, "HMM_TRANSITION_MATRIX", np_load(join(folder, "hmm_transition_matrix.npy")));
    gl::bind(m, "HMM_PI", np_load(join(folder, "hmm_initial_stage_probs.npy")));
}

// Each lambda captures g by value, which gives the functions their module's tables without showing
// the namespace in the Python signature.
void def_stage_smoothing(py::module_& m) {
    const gl::Namespace g(m);
    gl::def(m, "get_contiguous_segments", &get_contiguous_segments, kGetContiguousSegmentsDoc,
            py::arg("segment_indices"));
    gl::def(
        m, "score_unknown_epochs",
        [g](py::object model_scores, py::object max_single_score_event) {
            return score_unknown_epochs(g, model_scores, max_single_score_event);
        },
        kScoreUnknownEpochsDoc, py::arg("model_scores"), py::arg("max_single_score_event") = 300);
    // The empty handle is the null that makes viterbi skip the confidence weighting.
    gl::def(
        m, "viterbi_score",
        [g](py::object model_scores) { return viterbi(g, model_scores, py::handle()); },
        kViterbiScoreDoc, py::arg("model_scores"));
    gl::def(
        m, "viterbi_score_modified",
        [g](py::object model_scores, py::object confidents) {
            return viterbi(g, model_scores, confidents);
        },
        kViterbiScoreModifiedDoc, py::arg("model_scores"), py::arg("confidents"));
    // Only the scores go back to Python; the flag saying whether anything was processed is for C++
    // callers of post_process.
    gl::def(
        m, "post_process_model_scores",
        [g](py::object model_scores, py::object max_single_score_event,
            py::object max_unknown_duration, py::object includes_alignment_data) {
            return post_process(g, model_scores, max_single_score_event, max_unknown_duration,
                                includes_alignment_data, py::handle())
                .scores;
        },
        kPostProcessDoc, py::arg("model_scores"), py::arg("max_single_score_event") = 300,
        py::arg("max_unknown_duration") = 720, py::arg("includes_alignment_data") = false);
    gl::def(
        m, "post_process_model_scores_V01",
        [g](py::object model_scores, py::object confidents, py::object max_single_score_event,
            py::object max_unknown_duration, py::object includes_alignment_data) {
            return post_process(g, model_scores, max_single_score_event, max_unknown_duration,
                                includes_alignment_data, confidents)
                .scores;
        },
        kPostProcessV01Doc, py::arg("model_scores"), py::arg("confidents"),
        py::arg("max_single_score_event") = 300, py::arg("max_unknown_duration") = 720,
        py::arg("includes_alignment_data") = false);
}

}  // namespace zyvra::stage_smoothing
