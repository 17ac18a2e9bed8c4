// zyvratoolkit.STATE.algorithms.smooth_hypnogram: a night's per-epoch stage probabilities and
// codes into the final hypnogram (unknown epochs filled, hidden-Markov smoothing, long gaps
// set back to unknown, forbidden transitions and short REM intrusions into Wake corrected,
// device-state codes carried through). The rules run in zyvra::sleep; the functions are bound
// in _shared/stage_smoothing, which score_easing shares, and in this folder (hypnogram.cpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/device/tables.hpp>

#include "binding.hpp"
#include "hypnogram.hpp"
#include "module.hpp"
#include "pyrules.hpp"
#include "stage_smoothing.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zsmooth = zyvra::stage_smoothing;

namespace {

// Where the hidden-Markov tables are read from: utils_v01/post_processing/ under the working
// folder when it holds both, else the package's own copies beside score_easing (an
// installation has no such folder under an arbitrary working folder).
py::object tables_folder(py::module_& m) {
    const py::object path = gl::import("os.path");
    const py::str local("utils_v01/post_processing");
    if (gl::truth(path.attr("isfile")(path.attr("join")(local, "hmm_transition_matrix.npy"))) &&
        gl::truth(path.attr("isfile")(path.attr("join")(local, "hmm_initial_stage_probs.npy"))))
        return local;
    py::object algorithms = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
    py::object package = path.attr("dirname")(path.attr("dirname")(algorithms));
    return path.attr("join")(package, "utils", "post_processing", "score_easing");
}

}  // namespace

ZYVRA_MODULE(smooth_hypnogram, m) {
    m.doc() =
        "Stage smoothing of a night's per-epoch scores into a hypnogram: unknown epochs\n"
        "filled, hidden-Markov (Viterbi) smoothing, transition rules and rolling averages. It\n"
        "needs no trained model.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "List", gl::import("typing").attr("List"));
    gl::bind(m, "convolve1d", gl::import("scipy.ndimage").attr("convolve1d"));
    gl::star_import(m, "zyvratoolkit.utils.SlidingFilters_focus");
    gl::bind(m, "get_posture", gl::import("zyvratoolkit.STATE.algorithms.posture").attr("get_posture"));
    gl::bind(m, "EPOCH_LENGTH", py::int_(zyvra::device::sleep_epoch_length));
    gl::bind(m, "STAGE_LABEL_MAP", zsmooth::stage_label_map());
    gl::bind(m, "STAGE_LABEL_MAP_4_STAGE", zsmooth::stage_label_map_4_stage());
    zsmooth::load_hmm_tables(m, tables_folder(m));
    gl::bind(m, "AVERAGE_STAGE_EPOCHS", zsmooth::average_stage_epochs());
    gl::bind(m, "HMM_EMISSION_PROBS", zsmooth::hmm_emission_probs());
    zsmooth::def_stage_smoothing(m);
    zyvra::smooth_hypnogram::def_hypnogram_smoothing(m);
}
