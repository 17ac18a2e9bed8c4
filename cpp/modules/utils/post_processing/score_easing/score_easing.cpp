// zyvratoolkit.utils.post_processing.score_easing.score_easing: the older edition of the stage
// smoothing (unknown-epoch filling, hidden-Markov smoothing and the two post-processing
// pipelines), with its hidden-Markov tables read from the files beside it. The functions are
// smooth_hypnogram's, bound in _shared/stage_smoothing.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding.hpp"
#include "module.hpp"
#include "stage_smoothing.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zsmooth = zyvra::stage_smoothing;

ZYVRA_MODULE(score_easing, m) {
    m.doc() =
        "The older edition of smooth_hypnogram's stage smoothing (six of its functions), with\n"
        "the hidden-Markov tables.";
    gl::bind(m, "np", gl::import("numpy"));
    const py::module_ signal_tools = gl::import("zyvratoolkit.utils.signal_tools");
    gl::bind(m, "EPOCH_LENGTH", signal_tools.attr("EPOCH_LENGTH"));
    gl::bind(m, "STAGE_LABEL_MAP_4_STAGE", signal_tools.attr("STAGE_LABEL_MAP_4_STAGE"));
    const py::module_ os = gl::import("os");
    gl::bind(m, "os", os);
    const py::object current_dir =
        os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.attr("__file__")));
    gl::bind(m, "current_dir", current_dir);
    zsmooth::load_hmm_tables(m, current_dir);
    gl::bind(m, "AVERAGE_STAGE_EPOCHS", zsmooth::average_stage_epochs());
    gl::bind(m, "HMM_EMISSION_PROBS", zsmooth::hmm_emission_probs());
    zsmooth::def_stage_smoothing(m);
}
