// zyvratoolkit._core_focus: a private module that exposes the band-power focus score's shaping
// by the sequence model as the core computes it, for the tests that compare it with numpy's
// arithmetic (tests/focus/test_focus_shaping.py); not part of the package's interface.
#include <zyvra/focus/score.hpp>

#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace focus = zyvra::focus;

ZYVRA_MODULE(_core_focus, m) {
    gl::def(m, "shape_without_prediction",
            [](double score) { return focus::shape_without_prediction(score); },
            "shape_without_prediction(score)");
    gl::def(
        m, "shape_with_prediction",
        [](double score, bool score_in_t, double p, bool float32) {
            return float32 ? focus::shape_with_prediction(score, score_in_t, static_cast<float>(p))
                           : focus::shape_with_prediction(score, score_in_t, p);
        },
        "shape_with_prediction(score, score_in_t, p, float32): p is rounded to float32 when "
        "float32");
}
