// zyvratoolkit.STATE.algorithms.sleep_helpers: the online cleaning of EEG windows (per-row
// filter chains, then the artefact cleaner in whole blocks), the movement score of an IMU
// window and the fixed-length posture history of the sleep onset analysis.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cleaning_blocks.hpp>
#include <string>
#include <vector>
#include <zyvra/body/movement.hpp>
#include <zyvra/body/posture.hpp>
#include <zyvra/core/errors.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "fastcall.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zclean = zyvra::cleaning_blocks;
namespace body = zyvra::body;

namespace {

constinit gl::Lazy np_float64("numpy.float64");

// The posture history length the onset analysis takes, and the id a short history is filled
// with at its front.
constexpr std::size_t kHistory = 90;
constexpr int kFillId = static_cast<int>(body::Posture::supine);

py::object preprocess_data_online(py::object data, py::object fs, py::object channels,
                                  py::object filters, py::object asr, py::object window_s) {
    // Every chain up to the row count advances, also for rows that `channels` drops, so each
    // chain keeps following its own row of the signal.
    py::array work = zclean::clean_online(data, fs, filters, asr, window_s);
    if (channels.is_none()) return work;
    return work[py::make_tuple(channels, py::slice())];
}

// Called on every window of the EEG pipelines, so it takes the fast-call path.
py::object preprocess_entry(py::handle, const gl::FastArgs& args) {
    auto arg = [&](std::size_t i) {
        return args.given(i) ? py::reinterpret_borrow<py::object>(args[i]) : py::object(py::none());
    };
    py::object window = args.given(5) ? arg(5) : py::object(py::int_(2));
    return preprocess_data_online(arg(0), arg(1), arg(2), arg(3), arg(4), window);
}

// Items 0, 1 and 2 of the window as float64 runs (numpy's conversion and errors).
std::vector<double> axis(py::handle window, int k) {
    py::object item = window[py::int_(k)];
    gl::Float64View v(item);
    if (v.ndim() != 1) {
        if (v.ndim() == 0)
            throw zyvra::ValueError("diff requires input that is at least one dimensional");
        throw zyvra::ValueError("each axis of the IMU window must be one-dimensional, got " +
                                std::to_string(v.ndim()) + "-D");
    }
    std::vector<double> out(v.size());
    v.copy_to(out.data());
    return out;
}

py::object detect_movement_arr(py::object window) {
    const std::vector<double> x = axis(window, 0), y = axis(window, 1), z = axis(window, 2);
    const double score = body::movement_rms(x, y, z);
    if (x.size() < 2) {
        // numpy's warnings for the mean of no differences.
        gl::warn(zyvra::Warning::mean_of_empty_slice, 2);
        gl::warn(zyvra::Warning::invalid_divide, 2);
    }
    return np_float64(score);
}

py::list posture_mapping(gl::Namespace g, py::object labels) {
    py::object table = g("posture_id_mapping");
    py::list ids;
    for (py::handle label : labels) ids.append(table[label]);
    const std::size_t c = ids.size();
    py::list out;
    if (c < kHistory) {
        for (std::size_t i = c; i < kHistory; ++i) out.append(py::int_(kFillId));
        for (std::size_t i = 0; i < c; ++i) out.append(ids[i]);
    } else {
        for (std::size_t i = c - kHistory; i < c; ++i) out.append(ids[i]);
    }
    return out;
}

constexpr const char* kPreprocessDoc =
    R"(preprocess_data_online(data, fs, channels=None, filters=None, asr=None, asr_window_len_s=2)

Clean a window of multichannel EEG (channels by samples) online.

Row r goes through filters[r].filter_data (the chain continues from its previous call);
without filters the rows are copied. Then, with asr given, each whole block of
int(fs * asr_window_len_s) samples of all rows is replaced by asr.transform of it, in time
order (a trailing part shorter than a block keeps its filtered values). Returns a new
float64 array: all rows, or the rows named by channels, in that order. data is not changed.
)";

constexpr gl::FastMethod kPreprocess{
    "preprocess_data_online",
    {"data", "fs", "channels", "filters", "asr", "asr_window_len_s"},
    2,
    kPreprocessDoc};

const char* const kMovementDoc = R"(detect_movement_arr(imu_xyz_w)

Movement score of an IMU window (items 0, 1, 2: the x, y and z series): the root mean square
of the sample-to-sample change of the acceleration vector, in the window's unit.
)";

const char* const kMappingDoc = R"(posture_mapping(text_posture)

Posture ids of a history of posture labels (oldest first), as a list of exactly 90 ids: a
shorter history is filled at its front with the id of "supine" (1), a longer one keeps its
newest 90.
)";

}  // namespace

ZYVRA_MODULE(sleep_helpers, m) {
    m.doc() =
        "Online EEG cleaning (preprocess_data_online: per-row filter chains, then the\n"
        "artefact cleaner), the movement score and the posture mapping.";
    gl::bind(m, "np", gl::import("numpy"));
    py::module_ posture = gl::import("zyvratoolkit.STATE.algorithms.posture");
    gl::bind(m, "get_posture", posture.attr("get_posture"));
    gl::bind(m, "posture_id_mapping", posture.attr("posture_id_mapping"));

    const gl::Namespace g(m);
    gl::def_fast_function<kPreprocess, preprocess_entry>(m);
    gl::def(m, "detect_movement_arr", &detect_movement_arr, kMovementDoc, py::arg("imu_xyz_w"));
    gl::def(
        m, "posture_mapping", [g](py::object labels) { return posture_mapping(g, labels); },
        kMappingDoc, py::arg("text_posture"));
}
