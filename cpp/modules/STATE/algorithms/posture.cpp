// zyvratoolkit.STATE.algorithms.posture: the wearer's posture from the headband's
// accelerometer (one label for the last whole window of a recording), whether the headband
// is worn upside down, and the table of posture ids the whole system uses.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <vector>
#include <zyvra/body/posture.hpp>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "posture_rules.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace body = zyvra::body;
namespace zpos = zyvra::posture_rules;

namespace {

constinit gl::Lazy op_mul("operator.mul");
constinit gl::Lazy py_int("builtins.int");
constinit gl::Lazy axis_error("numpy.exceptions.AxisError");

const char* const kGetPostureDoc =
    "get_posture(data, imu_fs, window_size=None)\n"
    "\n"
    "    Posture label of the last whole window of an accelerometer recording.\n"
    "\n"
    "    data: axes by samples, at least three rows, in m/s^2 or in raw accelerometer counts\n"
    "    (told apart by the size of the values). imu_fs: sampling rate in Hz. window_size:\n"
    "    window length in seconds, None for EPOCH_LENGTH. Returns one of the labels of\n"
    "    posture_id_mapping, or None when data holds no whole window.\n";

// Units are detected over the whole recording, before the window length is looked at, so the
// empty-slice warning comes ahead of the zero-length error and of the None for a window that does
// not fit.
py::object get_posture(gl::Namespace g, py::object data, py::object imu_fs, py::object window_size) {
    // The unit test's mean of absolute values refuses None and text (numpy's TypeError).
    gl::Float64View view(data, gl::numeric_window_conversion);
    if (view.ndim() < 2) {
        // The per-row mean over axis 1 is where such data fail.
        py::set_error(axis_error.get(), axis_error(1, view.ndim()));
        // error_already_set takes over the Python error that is pending when it is constructed, so
        // set_error has to come first.
        throw py::error_already_set();
    }
    if (view.ndim() > 2)
        throw zyvra::ValueError("data must be two-dimensional (axes by samples), got " +
                                std::to_string(view.ndim()) + " dimensions");
    const auto rows = static_cast<Eigen::Index>(view.shape(0));
    const auto cols = static_cast<Eigen::Index>(view.shape(1));
    // Declared out here because samples only points into it; it has to outlive both passes below.
    std::vector<double> copy;
    const double* base = view.data();
    Eigen::Index row_stride = view.stride(0), col_stride = view.stride(1);
    // An array reversed by slicing has negative strides. Its values are copied row after row, so a
    // 3 x 500 input gets a row stride of 500 and a column stride of 1, counted in values, not
    // bytes.
    if (row_stride < 0 || col_stride < 0) {
        copy.resize(view.size());
        view.copy_to(copy.data());
        base = copy.data();
        row_stride = cols;
        col_stride = 1;
    }
    const body::SampleRows samples(base, rows, cols,
                                   Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(row_stride,
                                                                                 col_stride));
    body::Units units{};
    {
        // The scope ends before the warning below, which needs the interpreter lock again.
        py::gil_scoped_release nogil;
        units = body::detect_units(samples);
    }
    if (units.empty_row)
        gl::warn(zyvra::Warning::mean_of_empty_slice);

    py::object seconds = window_size.is_none() ? py::object(g("EPOCH_LENGTH")) : window_size;
    // Python's own multiplication and int() truncate toward zero: 50 Hz for 30 s gives 1500
    // samples, while 50 Hz for 0.01 s gives 0 and is refused on the next line.
    py::object length = py_int(op_mul(imu_fs, seconds));
    if (length.equal(py::int_(0))) throw zyvra::ValueError("range() arg 3 must not be zero");
    // A negative length gives no window, as does one longer than the data.
    if (length < py::int_(0) || length > py::int_(cols)) return py::none();
    // The length lies between 1 and cols here, so neither the conversion nor the unsigned cast can
    // lose anything.
    const auto window = static_cast<std::size_t>(gl::as_index(length));
    // Fetched while the interpreter lock is still held. The outlier limit below is built from the
    // constant body::gravity instead, so the two can differ.
    const double gravity = zpos::module_gravity(g);
    std::optional<body::Posture> p;
    {
        py::gil_scoped_release nogil;
        p = body::last_window_posture(samples, units, window,
                                      body::gravity + body::outlier_tolerance, gravity);
    }
    if (!p) return py::none();
    return zpos::posture_label(*p);
}

}  // namespace

ZYVRA_MODULE(posture, m) {
    m.doc() =
        "Posture of an accelerometer recording: the posture label, device inversion and the\n"
        "table of posture ids.";
    // The value is taken once, at import: rebinding it later in signal_tools does not reach this
    // module, whereas rebinding it here changes the default window of later calls.
    gl::bind(m, "EPOCH_LENGTH", gl::import("zyvratoolkit.utils.signal_tools").attr("EPOCH_LENGTH"));
    gl::bind(m, "G", py::float_(body::gravity));
    gl::bind(m, "posture_id_mapping", zpos::posture_id_mapping());
    zpos::def_posture_rules(m);
    const gl::Namespace g(m);
    gl::def(
        m, "get_posture",
        [g](py::object data, py::object imu_fs, py::object window_size) {
            return get_posture(g, data, imu_fs, window_size);
        },
        kGetPostureDoc, py::arg("data"), py::arg("imu_fs"), py::arg("window_size") = py::none());
}
