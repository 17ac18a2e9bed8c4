// smooth_hypnogram's own functions (the rest of its smoothing is shared with score_easing).
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::smooth_hypnogram {

// Binds, in this order, post_process_model_scores_v02, normalize_suspicious_transitions,
// rolling_average and smooth_hypnogram_values.
void def_hypnogram_smoothing(pybind11::module_& m);

}  // namespace zyvra::smooth_hypnogram
