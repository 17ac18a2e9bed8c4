// zyvratoolkit.reader: stored sessions read back. load_experiment gives a session folder's
// raw samples (every whole row each sample file holds) and its last states; create_edf_data
// exports the folder to recording_data.edf through the recorder's EDF export. Both ask the
// package index first and refuse to go on when a newer release exists.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/net/release.hpp>
#include <zyvra/record/sample_file.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zrec = zyvra::record;
namespace dev = zyvra::device;

namespace {

// The check is looked up in the module at each call, so a rebound check_latest_version takes
// effect. Callers run this before touching the session folder, so an exception raised here leaves
// the folder unread and unwritten.
void refuse_outdated(gl::Namespace g) {
    zyvra::net::refuse_outdated(gl::truth(g("check_latest_version")()));
}

// Counts the file's values first, then divides by the column count to size the array. Errors from
// counting therefore come before those about the size of channel, while a channel that is no
// integer (2.0, say) fails earlier still, in operator.index.
py::object create_mm(py::object f_path, py::object channel) {
    const py::int_ index = gl::lazy("operator.index")(channel);
    // os.fsencode takes str, bytes and path objects, and gives the path as bytes, so names that
    // are not valid UTF-8 survive.
    const std::string path = py::bytes(gl::lazy("os.fsencode")(f_path));
    const std::size_t values = gl::call_core_unlocked([&] { return zrec::count_values(path); });
    // More columns than an array may have: not one row, and numpy's reshape of no values to
    // (0, channel) gives the answer, its error.
    if (index > py::int_(std::numeric_limits<py::ssize_t>::max()))
        return gl::lazy("numpy.empty")(0).attr("reshape")(0, index);
    // Compared as Python integers, so even a value too large for a C++ integer is judged
    // correctly; after both range checks the conversion below cannot overflow. Zero passes this
    // test and gets its own error below.
    if (index < py::int_(0))
        throw zyvra::ValueError("channel must be a positive number of columns");
    const py::ssize_t columns = gl::as_index(index);
    if (columns == 0) throw zyvra::ZeroDivisionError("integer division or modulo by zero");
    // Integer division drops an incomplete last row: 10 values in 4 columns give 2 rows, so 8
    // values are kept and 2 are left out.
    const auto rows = static_cast<py::ssize_t>(values / std::size_t(columns));
    py::array out = gl::new_array<double>({rows, columns});
    const std::size_t kept = std::size_t(rows) * std::size_t(columns);
    double* data = gl::data_of<double>(out);
    // The span is exactly as long as the array, which bounds the read. The lambda uses only the
    // plain path, pointer and count, no Python object.
    gl::call_core_unlocked([&] { zrec::read_values(path, {data, kept}); });
    return out;
}

// Reads the five sample files before state.json; an error in any of them propagates, so a caller
// never gets a partial record.
py::object load_experiment(gl::Namespace g, py::object d_path) {
    refuse_outdated(g);
    py::object join = g("os").attr("path").attr("join");
    py::object create = g("create_mm");
    // create_mm is taken from the module and given channel by keyword, so a replacement must
    // accept that name.
    auto read = [&](const char* name, int columns) {
        return create(join(d_path, name), py::arg("channel") = columns);
    };
    // The sample files have no header, so a column count that differs from the recorded one raises
    // no error; the values would just fall into the wrong rows and columns.
    py::object eeg = read("eeg.dat", dev::num_eeg_channels);
    py::object ppg = read("ppg.dat", dev::num_ppg_channels);
    py::object imu = read("imu.dat", dev::num_imu_channels);
    py::object hr = read("hr.dat", dev::num_hr_channels);
    py::object spo2 = read("spo2.dat", dev::num_spo2_channels);

    py::object file = gl::lazy("builtins.open")(join(d_path, "state.json"));
    py::object score;
    try {
        score = g("json").attr("load")(file);
    } catch (...) {
        // Closes the file when parsing fails too, then passes the original error on.
        file.attr("close")();
        throw;
    }
    file.attr("close")();

    py::dict raw;
    raw["EEG"] = eeg;
    raw["IMU"] = imu;
    raw["PPG"] = ppg;
    raw["HR"] = hr;
    raw["SPO2"] = spo2;
    py::dict data;
    data["RAW"] = raw;
    py::dict record;
    record["DATA"] = data;
    record["SCORE"] = score;
    return record;
}

void create_edf_data(gl::Namespace g, py::object d_path) {
    refuse_outdated(g);
    py::object join = g("os").attr("path").attr("join");
    // The result must unpack into exactly seven items; only items 0, 2, 4 and 6 are used here.
    const auto study = gl::unpack<7>(g("get_study_data")(d_path));
    const py::object &eeg_data = study[0], &imu_data = study[2], &ppg_data = study[4];
    const py::object& eeg_timestamps = study[6];
    // The recording starts with the first EEG packet, whatever arrived before it.
    py::object starttime = eeg_timestamps[py::int_(0)];
    py::object written = g("convert_to_edf")(
        join(d_path, "recording_data.edf"), eeg_data, g("eeg_sampling_rate"),
        g("eeg_channel_names"), imu_data, g("imu_sampling_rate"), g("imu_channel_names"),
        ppg_data, g("ppg_sampling_rate"), g("ppg_channel_names"),
        py::arg("starttime") = starttime);
    // A false result is only printed: the Python caller gets None either way, while exceptions
    // from the export propagate.
    if (gl::truth(written)) {
        gl::print(py::str("Edf data export successful with file path: {}")
                      .format(join(d_path, "recording_data.edf")));
    } else {
        gl::print(
            "Failed to export edf data. Please check the data format and the data path and make "
            "sure the data is not corrupted.");
    }
}

const char* const kCreateMmDoc = R"(create_mm(f_path, channel)

Read a raw sample file (headerless 64-bit floats) into a new array of whole rows.

Args:
    f_path (str): Path of the sample file
    channel (int): Number of columns (values per row)

Returns:
    numpy.ndarray: rows x channel float64 array; values after the last whole row are dropped
)";

const char* const kLoadDoc = R"(load_experiment(d_path)

Load a stored session folder: its raw sample files and its last states.

Args:
    d_path (str): Path of the session folder

Returns:
    dict: {"DATA": {"RAW": {"EEG", "IMU", "PPG", "HR", "SPO2"}}, "SCORE": states}
)";

const char* const kEdfDoc = R"(create_edf_data(d_path)

Export a stored session folder to recording_data.edf in that folder (EEG, IMU and PPG at
125, 50 and 25 Hz, starting at the first EEG packet).

Args:
    d_path (str): Path of the session folder
)";

}  // namespace

ZYVRA_MODULE(reader, m) {
    m.doc() =
        "Stored sessions: load_experiment(folder) reads the raw samples and the last states,\n"
        "create_edf_data(folder) exports them to EDF, create_mm reads one raw sample file.";
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "json", gl::import("json"));
    gl::bind(m, "np", gl::import("numpy"));
    py::module_ edf = gl::import("zyvratoolkit.utils.edf_writer");
    for (const char* name : {"convert_to_edf", "eeg_channel_names", "imu_channel_names",
                             "ppg_channel_names", "get_study_data"}) {
        gl::bind(m, name, edf.attr(name));
    }
    // The parameter table comes after the export's names: its channel names replace the
    // export's EEG and IMU lists; it has no PPG list, so the export's stays.
    gl::star_import(m, "zyvratoolkit.utils.params");
    // Bound after the star import, so a name of the parameter table cannot replace the release
    // check.
    gl::bind(m, "check_latest_version",
             gl::import("zyvratoolkit.utils.service_link").attr("check_latest_version"));
    const gl::Namespace g(m);

    // create_mm needs no module namespace and is bound directly; the other two capture g to look
    // names up when called, including this create_mm.
    gl::def(m, "create_mm", &create_mm, kCreateMmDoc, py::arg("f_path"), py::arg("channel"));
    gl::def(
        m, "load_experiment", [g](py::object d_path) { return load_experiment(g, d_path); },
        kLoadDoc, py::arg("d_path"));
    gl::def(
        m, "create_edf_data", [g](py::object d_path) { create_edf_data(g, d_path); }, kEdfDoc,
        py::arg("d_path"));
}
