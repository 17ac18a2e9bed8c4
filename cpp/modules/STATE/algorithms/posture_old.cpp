// zyvratoolkit.STATE.algorithms.posture_old: the older edition of the posture module, kept for
// scripts written against it. Its get_posture reads one label for a whole block of raw
// accelerometer counts and prints the block's axis means.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <vector>
#include <zyvra/body/posture.hpp>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "posture_rules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace body = zyvra::body;
namespace zpos = zyvra::posture_rules;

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

// The three axes scaled to m/s² (x from row 1, y from row 0, z from row 2): the products
// themselves, with the interpreter's and numpy's own errors for a missing row or rows that do
// not multiply by a float.
std::array<py::object, 3> scaled_rows(py::handle imu_data) {
    py::object block = py::reinterpret_borrow<py::object>(imu_data);
    return {op_mul(block[py::int_(1)], zyvra::device::old_accelerometer_scale),
            op_mul(block[py::int_(0)], zyvra::device::old_accelerometer_scale),
            op_mul(block[py::int_(2)], zyvra::device::old_accelerometer_scale)};
}

// The scaled axes as samples; a scalar row (one-dimensional input) fails on its missing length.
std::array<std::vector<double>, 3> sample_axes(const std::array<py::object, 3>& axes) {
    for (const auto& axis : axes) (void)py::len(axis);
    std::array<std::vector<double>, 3> out;
    for (std::size_t k = 0; k < 3; ++k) {
        gl::Float64View view(axes[k]);
        if (view.ndim() != 1)
            throw zyvra::ValueError("imu_data must be two-dimensional (axes by samples)");
        out[k].resize(view.size());
        view.copy_to(out[k].data());
    }
    return out;
}

// The module's own functions that get_posture reaches, directly or through another.
struct Reached {
    zpos::Sibling outliers, infer, magnitude, pitch_angle, yaw_angle;
    bool original() const {
        return outliers.original() && infer.original() && magnitude.original() &&
               pitch_angle.original() && yaw_angle.original();
    }
};

py::object get_posture(const gl::Namespace& g, const Reached& reached, py::object imu_data) {
    const std::array<py::object, 3> axes = scaled_rows(imu_data);
    if (!reached.original()) {
        // A replaced function gets exactly the arguments the module's own would get, and its
        // result is used as theirs would be.
        const auto [x, y, z] =
            zpos::unpack_retained(reached.outliers.current()(axes[0], axes[1], axes[2]));
        if (py::len(x) == 0) return zpos::posture_label(body::Posture::movement);
        const py::object mean = g("np").attr("mean");
        const py::object mx = mean(x), my = mean(y), mz = mean(z);
        gl::print("mean x, y, z:", mx, my, mz);
        return reached.infer.current()(mx, my, mz);
    }
    const auto [x, y, z] = sample_axes(axes);
    const auto means =
        body::retained_means(x, y, z, body::gravity + body::outlier_tolerance);
    if (!means) return zpos::posture_label(body::Posture::movement);
    const auto [mx, my, mz] = *means;
    gl::print("mean x, y, z:", np_float64(mx), np_float64(my), np_float64(mz));
    return zpos::posture_label(body::infer_posture(mx, my, mz, zpos::module_gravity(g)));
}

}  // namespace

ZYVRA_MODULE(posture_old, m) {
    m.doc() = kModuleDoc;
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "sys", gl::import("sys"));
    py::object rate = gl::import("zyvratoolkit.utils.params").attr("imu_sampling_rate");
    gl::bind(m, "imu_sampling_rate", rate);
    gl::bind(m, "plt", gl::import("matplotlib.pyplot"));
    gl::bind(m, "G", py::float_(body::gravity));
    gl::bind(m, "imu_fs", rate);
    gl::bind(m, "posture_id_mapping", zpos::posture_id_mapping());
    zpos::def_posture_rules(m, zpos::Siblings::looked_up);
    const gl::Namespace g(m);
    constexpr auto mode = zpos::Siblings::looked_up;
    const Reached reached{{g, "remove_outliers", mode},
                          {g, "infer_posture", mode},
                          {g, "compute_acc_magnitude", mode},
                          {g, "compute_pitch_angle", mode},
                          {g, "compute_yaw_angle", mode}};
    gl::def(
        m, "get_posture",
        [g, reached](py::object imu_data) { return get_posture(g, reached, imu_data); },
        kGetPostureDoc, py::arg("imu_data"), py::pos_only());
}
