// zyvratoolkit.STATE.algorithms.model_files.focus_scoring.model_probe: the focus models' epoch
// cut on its own, without a fallback, and a self-check run when the module is imported: thirty
// random 18 x 1 feature columns, the last twenty cut into sequences of five and printed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "binding.hpp"
#include "epoch_windows.hpp"
#include "module.hpp"
#include "namespace.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zepochs = zyvra::epoch_windows;

ZYVRA_MODULE(model_probe, m) {
    m.doc() =
        "The focus networks' epoch cut (epochs); importing the module runs a self-check that\n"
        "prints its result.";
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "tf", gl::import("tensorflow"));
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "view_as_windows", gl::import("skimage.util").attr("view_as_windows"));

    const gl::Namespace g(m);
    py::object original = m.attr("view_as_windows");
    const std::string doc = std::string("epochs(data, num_epoch=5)\n\n") + zepochs::kEpochsDoc;
    gl::def(
        m, "epochs",
        [g, original](py::object data, py::object num_epoch) {
            return zepochs::cut_epochs(data, num_epoch, g("view_as_windows"), original);
        },
        doc.c_str(), py::arg("data"), py::arg("num_epoch") = 5);

    py::object np = m.attr("np");
    py::list a;
    for (int k = 0; k < 30; ++k) a.append(np.attr("random").attr("rand")(18, 1));
    gl::bind(m, "a", a);
    py::object b = np.attr("array")(a[py::slice(-20, std::nullopt, std::nullopt)]);
    gl::bind(m, "b", b);
    // The columns stand stacked as (20, 18, 1); the cut takes features by epochs, so the
    // self-check hands it the 18 x 20 matrix they form.
    py::object columns = b[py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt),
                                          py::slice(std::nullopt, std::nullopt, std::nullopt),
                                          0)]
                             .attr("T");
    gl::bind(m, "data_split", m.attr("epochs")(columns));
    gl::print(m.attr("data_split"));
}
