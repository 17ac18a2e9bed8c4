// zyvratoolkit.STATE.algorithms.posture_old: the older edition of the posture module, kept for
// scripts written against it. Its get_posture reads one label for a whole block of raw
// accelerometer counts and prints the block's axis means.
#include <array>
#include <vector>
#include <zyvra/body/posture.hpp>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "glue.hpp"
#include "posture_rules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace body = zyvra::body;
namespace zb = zyvra::bindings;

namespace {

constinit gl::Lazy op_mul("operator.mul");
constinit gl::Lazy np_float64("numpy.float64");

const char* const kModuleDoc =
    "Older edition of the posture module.\n"
    "\n"
    "Deprecated: use zyvratoolkit.STATE.algorithms.posture, whose get_posture tells m/s^2\n"
    "from raw counts and labels the last whole window of a recording.\n";

const char* const kGetPostureDoc =
    "get_posture(imu_data)\n"
    "\n"
    "    Posture label of a whole block of raw accelerometer counts (axes by samples, rows\n"
    "    imu_x, imu_y, imu_z), scaled by -0.0005978 to m/s^2 with x taken from row 1 and y\n"
    "    from row 0. Prints the mean of each axis over the retained samples.\n";

// The three axes scaled to m/s² (x from row 1, y from row 0, z from row 2), with the
// interpreter's and numpy's own errors for a missing row or rows that do not multiply by a
// float; a scalar row (one-dimensional input) fails on its missing length.
std::array<std::vector<double>, 3> scaled_axes(py::handle imu_data) {
    py::object block = py::reinterpret_borrow<py::object>(imu_data);
    const py::object axes[3] = {op_mul(block[py::int_(1)], body::old_counts_to_ms2),
                                op_mul(block[py::int_(0)], body::old_counts_to_ms2),
                                op_mul(block[py::int_(2)], body::old_counts_to_ms2)};
    for (const auto& axis : axes) (void)py::len(axis);
    std::array<std::vector<double>, 3> out;
    for (int k = 0; k < 3; ++k) {
        gl::Float64View view(axes[k]);
        if (view.ndim() != 1)
            throw zyvra::ValueError("imu_data must be two-dimensional (axes by samples)");
        out[static_cast<std::size_t>(k)].resize(view.size());
        view.copy_to(out[static_cast<std::size_t>(k)].data());
    }
    return out;
}

py::object get_posture(py::dict g, py::object imu_data) {
    const auto [x, y, z] = scaled_axes(imu_data);
    const auto means =
        body::retained_means(x, y, z, body::gravity + body::outlier_tolerance);
    if (!means) return zb::posture_label(body::Posture::movement);
    const auto [mx, my, mz] = *means;
    gl::print("mean x, y, z:", np_float64(mx), np_float64(my), np_float64(mz));
    return zb::posture_label(body::infer_posture(mx, my, mz, zb::module_gravity(g)));
}

}  // namespace

PYBIND11_MODULE(posture_old, m) {
    gl::ModuleScope scope;
    m.doc() = kModuleDoc;
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "sys", gl::import("sys"));
    py::object rate = gl::import("zyvratoolkit.utils.params").attr("imu_sampling_rate");
    gl::bind(m, "imu_sampling_rate", rate);
    gl::bind(m, "plt", gl::import("matplotlib.pyplot"));
    gl::bind(m, "G", py::float_(body::gravity));
    gl::bind(m, "imu_fs", rate);
    gl::bind(m, "posture_id_mapping", zb::posture_id_mapping());
    zb::def_posture_rules(m);
    py::dict g = m.attr("__dict__");
    gl::def(
        m, "get_posture", [g](py::object imu_data) { return get_posture(g, imu_data); },
        kGetPostureDoc, py::arg("imu_data"), py::pos_only());
}
