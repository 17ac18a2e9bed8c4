/*
 * Binds six functions that judge body posture from three acceleration axes: they compute
 * magnitudes, drop samples whose magnitude is too large, turn single axes into angles, label mean
 * accelerations and add up the windows that read 'head dropped'. Later functions build on earlier
 * ones through Sibling handles, and a handle can be made only once the function it names is
 * defined. While the siblings a function uses are unchanged, it works on C++ values with the core
 * rules; a replaced sibling is called through Python on the caller's own objects. The same rules
 * are thus written for two routes, and a change to one belongs in the other.
 */
#include "posture_rules.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "unpack.hpp"

namespace zyvra::posture_rules {

namespace gl = zyvra::glue;

namespace {

// Python's operators serve values that stay Python objects (a limit, a sampling rate, the result
// of a replaced function), so their types decide the arithmetic, the comparison and the errors.
constinit gl::Lazy op_mul("operator.mul");
constinit gl::Lazy op_add("operator.add");
constinit gl::Lazy op_truediv("operator.truediv");
constinit gl::Lazy py_int("builtins.int");
constinit gl::Lazy py_slice("builtins.slice");
constinit gl::Lazy py_abs("builtins.abs");
constinit gl::Lazy op_gt("operator.gt");
constinit gl::Lazy op_le("operator.le");

// The limit remove_outliers applies with its defaults: G's value at load plus 0.5.
constexpr double default_limit = body::gravity + body::outlier_tolerance;

// A scalar argument of infer_posture: a number, or an array of exactly one element (a larger
// array fails in the first comparison, as numpy's truth value does).
double scalar(py::handle v) {
    if (py::isinstance<py::float_>(v)) return gl::to_float(v);
    gl::Float64View view(v);
    // Must come before the copy below: copy_to writes one double per element, and there is room
    // for exactly one.
    if (view.size() != 1) {
        throw zyvra::ValueError(
            view.size() == 0
                ? "The truth value of an empty array is ambiguous. Use `array.size > 0` to check "
                  "that an array is not empty."
                : "The truth value of an array with more than one element is ambiguous. Use "
                  "a.any() or a.all()");
    }
    double value;
    view.copy_to(&value);
    return value;
}

py::array empty_float64() { return gl::new_array<double>({0}); }

const char* const kMagnitudeDoc =
    "compute_acc_magnitude(imu_x, imu_y, imu_z)\n"
    "\n"
    "    Magnitude of the acceleration, sqrt(imu_x**2 + imu_y**2 + imu_z**2), element by\n"
    "    element (three scalars give a scalar).\n";
const char* const kOutliersDoc =
    "remove_outliers(imu_x, imu_y, imu_z, max_acc_mag=G, epsilon=0.5)\n"
    "\n"
    "    Keep the samples whose acceleration magnitude is at most max_acc_mag + epsilon.\n"
    "\n"
    "    The three axes are cut to the shortest of them. Returns the retained samples of each\n"
    "    axis and their positions: (imu_x, imu_y, imu_z, valid_inds).\n";
const char* const kPitchDoc =
    "compute_pitch_angle(imu_y)\n"
    "\n"
    "    Pitch angle in degrees: degrees(arcsin(clip(imu_y, -G, G) / G)).\n";
const char* const kYawDoc =
    "compute_yaw_angle(imu_x)\n"
    "\n"
    "    Yaw angle in degrees: degrees(arcsin(clip(imu_x, -G, G) / G)).\n";
const char* const kInferDoc =
    "infer_posture(imu_x, imu_y, imu_z)\n"
    "\n"
    "    Posture label of the mean accelerations of a window (m/s^2): 'upright' or\n"
    "    'head dropped' when the pitch exceeds 45 degrees, else 'supine' or 'prone' when the\n"
    "    yaw is at most 30 degrees, else 'left' or 'right'.\n";
const char* const kInvertedDoc =
    "is_device_inverted(imu_x, imu_y, imu_z, fs, window_len_s=5, duration_threshold=10)\n"
    "\n"
    "    Whether the headband is worn upside down: true once windows of window_len_s seconds\n"
    "    from the start of the recording read 'head dropped' for duration_threshold seconds.\n";

}  // namespace

py::dict posture_id_mapping() {
    py::dict table;
    for (const auto& entry : body::posture_table)
        table[py::str(std::string(entry.label))] = py::int_(static_cast<int>(entry.posture));
    return table;
}

double module_gravity(const gl::Namespace& g) { return gl::to_float(g("G")); }

py::str posture_label(body::Posture p) { return py::str(std::string(body::label(p))); }

// What the module binds at this moment becomes the reference original() compares with, so
// construct it before anything else can rebind the name. The name is kept as a bare pointer and
// must outlive the object, as a string literal does.
Sibling::Sibling(const gl::Namespace& g, const char* name, Siblings mode)
    : g_(g), name_(name), own_(g(name)), mode_(mode) {}

py::object Sibling::current() const {
    if (mode_ == Siblings::built_in) return own_;
    return g_(name_);
}

// With Siblings::built_in this is true without a lookup, so the branches that call replaced
// functions run only in looked_up mode.
bool Sibling::original() const {
    return mode_ == Siblings::built_in || g_.still_binds(name_, own_);
}

std::array<py::object, 3> unpack_retained(py::handle result) {
    auto [x, y, z, positions] = gl::unpack<4>(result);
    return {x, y, z};
}

void def_posture_rules(py::module_& m, Siblings mode) {
    const gl::Namespace g(m);

    gl::def(
        m, "compute_acc_magnitude",
        [](py::object x, py::object y, py::object z) {
            return gl::elementwise<3>({x, y, z}, [](double a, double b, double c) {
                return body::acc_magnitude(a, b, c);
            });
        },
        kMagnitudeDoc, py::arg("imu_x"), py::arg("imu_y"), py::arg("imu_z"));
    // Made after the definition above because the constructor looks the name up; the lambdas below
    // capture their own copies.
    const Sibling magnitude(g, "compute_acc_magnitude", mode);

    gl::def(
        m, "remove_outliers",
        [magnitude](py::object x, py::object y, py::object z, py::object max_acc_mag,
                    py::object epsilon) -> py::tuple {
            const std::size_t n = std::min({py::len(x), py::len(y), py::len(z)});
            std::vector<std::int64_t> kept;
            if (magnitude.original()) {
                // With the defaults the limit is 9.8 + 0.5 = 10.3: a sample (0, 9.8, 2) has a
                // magnitude of about 10.0 and stays, while (0, 9.8, 4) has about 10.58 and is
                // dropped.
                const double limit = gl::to_float(op_add(max_acc_mag, epsilon));
                // The magnitude's squares refuse None and text (numpy's TypeError).
                const gl::OneChannel vx(x, "remove_outliers", gl::numeric_window_conversion),
                    vy(y, "remove_outliers", gl::numeric_window_conversion),
                    vz(z, "remove_outliers", gl::numeric_window_conversion);
                // n is the length of the shortest axis, so first(n) stays inside all three spans.
                kept = body::retained_positions(vx.span().first(n), vy.span().first(n),
                                                vz.span().first(n), limit);
            } else {
                // A replaced magnitude sees each sample as the caller's own element, and its
                // result meets the limit with Python's comparison (NaN never passes).
                const py::object f = magnitude.current();
                for (std::size_t i = 0; i < n; ++i) {
                    const py::int_ at(i);
                    const py::object mag = f(x[at], y[at], z[at]);
                    if (gl::truth(op_le(mag, op_add(max_acc_mag, epsilon))))
                        kept.push_back(static_cast<std::int64_t>(i));
                }
            }
            // With nothing kept, all four results are empty float64 arrays, the positions
            // included, whereas a non-empty result carries int64 positions.
            if (kept.empty())
                return py::make_tuple(empty_float64(), empty_float64(), empty_float64(),
                                      empty_float64());
            py::array positions = gl::new_array<std::int64_t>({py::ssize_t(kept.size())});
            std::copy(kept.begin(), kept.end(), gl::data_of<std::int64_t>(positions));
            // Picked from the caller's own arrays, so the samples keep their element type.
            auto pick = [&](const py::object& axis) {
                // A list cannot be indexed with an array of positions, so anything but an ndarray
                // is converted first.
                py::object arr = gl::is_ndarray(axis) ? axis : gl::lazy("numpy.asarray")(axis);
                // The positions are all below n, so a longer axis needs no cutting beforehand.
                // Indexing with an integer array copies, so the result does not share memory with
                // the caller's axis.
                return py::object(arr[positions]);
            };
            return py::make_tuple(pick(x), pick(y), pick(z), positions);
        },
        kOutliersDoc, py::arg("imu_x"), py::arg("imu_y"), py::arg("imu_z"),
        py::arg("max_acc_mag") = module_gravity(g), py::arg("epsilon") = 0.5);
    const Sibling outliers(g, "remove_outliers", mode);

    gl::def(
        m, "compute_pitch_angle",
        [g](py::object y) {
            // G is read once per call, before the loop over the elements, so one result never
            // mixes two values of G.
            const double gravity = module_gravity(g);
            return gl::elementwise<1>({y},
                                  [gravity](double v) { return body::tilt_angle(v, gravity); });
        },
        kPitchDoc, py::arg("imu_y"), py::pos_only());

    gl::def(
        m, "compute_yaw_angle",
        [g](py::object x) {
            const double gravity = module_gravity(g);
            return gl::elementwise<1>({x},
                                  [gravity](double v) { return body::tilt_angle(v, gravity); });
        },
        kYawDoc, py::arg("imu_x"), py::pos_only());
    const Sibling pitch_angle(g, "compute_pitch_angle", mode);
    const Sibling yaw_angle(g, "compute_yaw_angle", mode);

    gl::def(
        m, "infer_posture",
        [g, pitch_angle, yaw_angle](py::object x, py::object y, py::object z) -> py::str {
            // The core rule computes both angles itself, so it may stand in only while neither
            // angle function has been replaced.
            if (pitch_angle.original() && yaw_angle.original())
                return posture_label(
                    body::infer_posture(scalar(x), scalar(y), scalar(z), module_gravity(g)));
            // An angle from a replaced function is judged with Python's abs and comparisons;
            // the module's own angle keeps the core rule.
            auto beyond = [&](const Sibling& angle, const py::object& v, double limit) {
                if (!angle.original())
                    return gl::truth(op_gt(py_abs(angle.current()(v)), py::float_(limit)));
                return std::abs(body::tilt_angle(scalar(v), module_gravity(g))) > limit;
            };
            // Pitch is judged first and settles the label alone when it exceeds its limit; x and z
            // are then not read on this route. With G at 9.8 the limit is passed once |y| exceeds
            // about 6.93 (9.8 * sin 45): y = -9 gives about -66.7 degrees, hence 'head dropped'.
            if (beyond(pitch_angle, y, 45))
                return posture_label(scalar(y) > 0 ? body::Posture::upright
                                                   : body::Posture::head_dropped);
            // With G at 9.8, 30 degrees corresponds to |x| = 4.9. A NaN from a replaced yaw
            // function compares as not beyond the limit, so z decides then too. A z of exactly 0
            // reads 'supine'.
            if (!beyond(yaw_angle, x, 30))
                return posture_label(scalar(z) <= 0 ? body::Posture::supine
                                                    : body::Posture::prone);
            return posture_label(scalar(x) >= 0 ? body::Posture::left : body::Posture::right);
        },
        kInferDoc, py::arg("imu_x"), py::arg("imu_y"), py::arg("imu_z"));
    const Sibling infer(g, "infer_posture", mode);

    gl::def(
        m, "is_device_inverted",
        [g, outliers, infer, magnitude, pitch_angle, yaw_angle](
            py::object x, py::object y, py::object z, py::object fs, py::object window_len_s,
            py::object duration_threshold) {
            // The core rules stand in for the module's own functions only while none of those
            // reached from here has been replaced.
            const bool built_in = outliers.original() && infer.original() &&
                                  magnitude.original() && pitch_angle.original() &&
                                  yaw_angle.original();
            const py::ssize_t stride = gl::as_index(window_len_s);
            const py::ssize_t threshold = gl::as_index(duration_threshold);
            if (stride == 0) throw zyvra::ValueError("range() arg 3 must not be zero");
            py::ssize_t inverted = 0;
            // Filled in the first round and then kept: a loop that never runs neither takes the
            // length of x nor divides by fs.
            std::optional<py::object> whole_seconds;
            // Steps as Python's range(0, threshold, stride) does, counting down for a negative
            // stride.
            for (py::ssize_t i = 0; stride > 0 ? i < threshold : i > threshold; i += stride) {
                // The recording's length in whole seconds, from the x axis alone.
                if (!whole_seconds) whole_seconds = py_int(op_truediv(py::len(x), fs));
                // A window that the recording does not fill is not judged. With 1790 samples at
                // 250 per second the length is int(7.16) = 7 seconds, so the window from 0 to 5 is
                // read and the one ending at 10 stops the loop.
                if (py::int_(i + stride) > *whole_seconds) break;
                // Both ends are computed from whole seconds and truncated the same way, so
                // neighbouring windows meet without gap or overlap at a fractional rate: at 62.5
                // the first window ends at int(312.5) = 312 and the second starts there.
                py::object lo = py_int(op_mul(fs, py::int_(i)));
                py::object hi = py_int(op_mul(fs, py::int_(i + stride)));
                py::object cut = py_slice(lo, hi);
                bool head_dropped;
                if (built_in) {
                    const gl::OneChannel wx(x[cut], "is_device_inverted",
                                            gl::numeric_window_conversion),
                        wy(y[cut], "is_device_inverted", gl::numeric_window_conversion),
                        wz(z[cut], "is_device_inverted", gl::numeric_window_conversion);
                    // The fixed limit matches the other branch, where the outlier function is
                    // called without a limit and takes its default.
                    head_dropped = body::window_posture(wx.span(), wy.span(), wz.span(),
                                                        default_limit, module_gravity(g)) ==
                                   body::Posture::head_dropped;
                } else {
                    const auto [rx, ry, rz] =
                        unpack_retained(outliers.current()(x[cut], y[cut], z[cut]));
                    // No retained sample: the window reads "movement".
                    head_dropped = false;
                    // The mean of an empty array would be NaN with a numpy warning, so the means
                    // and the label are skipped.
                    if (py::len(rx) != 0) {
                        const py::object mean = g("np").attr("mean");
                        const py::object label = infer.current()(mean(rx), mean(ry), mean(rz));
                        head_dropped = label.equal(posture_label(body::Posture::head_dropped));
                    }
                }
                // For positive arguments, reaching the threshold takes as many windows as the loop
                // can visit, so a single window with another label makes the result false. With
                // the defaults, both 0 to 5 and 5 to 10 seconds must read 'head dropped'; with
                // windows of 4 seconds it takes three, adding up to 12.
                if (head_dropped) inverted += stride;
                if (inverted >= threshold) return true;
            }
            // A threshold of 0 with a positive window length never enters the loop, and 0 >= 0
            // returns true.
            return inverted >= threshold;
        },
        kInvertedDoc, py::arg("imu_x"), py::arg("imu_y"), py::arg("imu_z"), py::arg("fs"),
        py::arg("window_len_s") = 5, py::arg("duration_threshold") = 10);
}

}  // namespace zyvra::posture_rules
