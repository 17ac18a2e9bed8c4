// The stage smoothing functions of smooth_hypnogram and of its older edition score_easing,
// bound once for both. Every function looks the module's tables (STAGE_LABEL_MAP_4_STAGE,
// EPOCH_LENGTH, AVERAGE_STAGE_EPOCHS, HMM_PI, HMM_TRANSITION_MATRIX, HMM_EMISSION_PROBS) and
// the sibling functions it calls up in the module at every call, so rebinding a module
// attribute takes effect at the next call.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::bindings {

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

// Binds, in this order, post_process_model_scores_v02, normalize_suspicious_transitions,
// rolling_average and smooth_hypnogram_values.
void def_hypnogram_smoothing(pybind11::module_& m);

}  // namespace zyvra::bindings
