// The stage smoothing functions of smooth_hypnogram and of its older edition score_easing,
// bound once for both (smooth_hypnogram's own functions are in its folder). Every function looks the module's tables (STAGE_LABEL_MAP_4_STAGE,
// EPOCH_LENGTH, AVERAGE_STAGE_EPOCHS, HMM_PI, HMM_TRANSITION_MATRIX, HMM_EMISSION_PROBS) and
// the sibling functions it calls up in the module at every call, so rebinding a module
// attribute takes effect at the next call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "namespace.hpp"

namespace zyvra::stage_smoothing {

// AVERAGE_STAGE_EPOCHS and HMM_EMISSION_PROBS, new objects.
pybind11::dict average_stage_epochs();
pybind11::object hmm_emission_probs();

// The five-stage and the four-stage label tables, new dictionaries.
pybind11::dict stage_label_map();
pybind11::dict stage_label_map_4_stage();

// numpy.load of the two hidden-Markov tables in `folder` (errors propagate), bound as
// HMM_TRANSITION_MATRIX, then HMM_PI.
void load_hmm_tables(pybind11::module_& m, pybind11::handle folder);

// Binds, in this order, get_contiguous_segments, score_unknown_epochs, viterbi_score,
// viterbi_score_modified, post_process_model_scores and post_process_model_scores_V01.
void def_stage_smoothing(pybind11::module_& m);

// The rules both modules' smoothing reads stage codes with, also used by smooth_hypnogram's
// own functions (its folder).
namespace smoothing_rules {

namespace py = pybind11;

// A number as the interpreter compares it: ints, floats, bools and numpy's numbers.
std::optional<double> code_value(py::handle h);
char kind_of(const py::array& a);
bool numeric_kind(char k);
// A list or a tuple itself (a subclass may index differently).
bool plain_sequence(py::handle h);

// The codes of a 1-D array as doubles; `integral` for integer arrays.
struct Codes {
    std::vector<double> values;
    bool integral = false;
};
Codes read_codes(const py::array& a, const char* what);

// The codes of any sequence: numbers read directly from lists and numeric arrays; anything
// else is left as NaN and its first position reported in `first_other`.
std::vector<double> read_sequence(py::handle seq, std::size_t n, std::size_t& first_other);

py::list float_list(std::span<const double> v);

// The post-processed night: the working array when every epoch is unknown (`smoothed` false),
// else the filled, smoothed and restored array.
struct Processed {
    py::array scores;
    bool smoothed = false;
};
Processed post_process(glue::Namespace g, py::handle model_scores,
                       py::handle max_single_score_event, py::handle max_unknown_duration,
                       py::handle includes_alignment_data, py::handle confidents);

}  // namespace smoothing_rules

}  // namespace zyvra::stage_smoothing
