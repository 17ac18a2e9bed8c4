// zyvratoolkit.utils.edf_writer: loading a stored session folder (sample files trimmed to
// the sizes its metadata archive counts) and exporting its EEG, IMU and PPG signals to one
// EDF file through pyedflib's highlevel interface; also the console command
// zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME].
//
// The archive is read without running arbitrary pickles: its object entries go through an
// unpickler that admits numpy arrays and plain built-in values only (unpickler.cpp).
#include "module.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <zyvra/device/tables.hpp>

#include "binding.hpp"
#include "edf_writer.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace dev = zyvra::device;
namespace ew = zyvra::edf_writer;

namespace {

// Builds the Python module the other units work through: they receive it as an argument and look
// up libraries, channel names and each other's functions as its attributes when called. The names
// bound here are therefore part of their contract, and renaming one breaks a lookup at run time,
// not at compile time. Rebinding one from Python changes what later calls use.
template <std::size_t N>
py::list text_list(const std::array<std::string_view, N>& items) {
    py::list out;
    // The size is passed because a string_view need not end in a null character.
    for (std::string_view s : items) out.append(py::str(s.data(), s.size()));
    return out;
}

}  // namespace

ZYVRA_MODULE(edf_writer, m) {
    m.doc() = "Loads a stored session folder and exports it to EDF; the zyvra-edf-export command.";
    // export_command and console_main reach sys.argv and os.path through these attributes, and
    // convert_to_edf takes datetime, highlevel and clip_signal from them.
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "datetime", gl::import("datetime"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "highlevel", gl::import("pyedflib.highlevel"));
    gl::bind(m, "clip_signal", gl::import("zyvratoolkit.utils.signal_tools").attr("clip_signal"));

    // The lambdas below outlive this function, so each captures a copy that holds its own
    // reference to the module, not the parameter m.
    py::module_ self = m;
    gl::def(
        m, "get_study_data",
        [self](py::object data_dir) { return ew::get_study_data(self, data_dir); },
        "Load a stored session folder: (eeg_data, eeg_fs, imu_data, imu_fs, ppg_data, ppg_fs,\n"
        "eeg_packetread_timestamps). Sample arrays are channels x samples, trimmed to the\n"
        "sizes saved in recording_data.npz; counts and rates come from its stored params.",
        py::arg("data_dir"));

    // Without a starttime, make_header is given None as its startdate.
    gl::def(
        m, "convert_to_edf",
        [self](py::object output_fpath, py::object eeg_data, py::object eeg_fs,
               py::object eeg_channel_names, py::object imu_data, py::object imu_fs,
               py::object imu_channel_names, py::object ppg_data, py::object ppg_fs,
               py::object ppg_channel_names, py::object starttime) {
            return ew::convert_to_edf(self, output_fpath, eeg_data, eeg_fs, eeg_channel_names,
                                      imu_data, imu_fs, imu_channel_names, ppg_data, ppg_fs,
                                      ppg_channel_names, starttime);
        },
        "Write the EEG, IMU and PPG signals (channels x samples) into one EDF file at\n"
        "output_fpath, one signal per label, each padded with zeros to a common whole number\n"
        "of seconds; returns what pyedflib.highlevel.write_edf returns.",
        py::arg("output_fpath"), py::arg("eeg_data"), py::arg("eeg_fs"),
        py::arg("eeg_channel_names"), py::arg("imu_data"), py::arg("imu_fs"),
        py::arg("imu_channel_names"), py::arg("ppg_data"), py::arg("ppg_fs"),
        py::arg("ppg_channel_names"), py::arg("starttime") = py::none());

    // Label order matters: convert_to_edf walks a list and gives label i to row i of that stream's
    // data, so the number of labels sets how many rows are written. export_command reads these
    // lists at each run.
    gl::bind(m, "eeg_channel_names", text_list(dev::eeg_edf_channel_names));
    gl::bind(m, "imu_channel_names", text_list(dev::imu_channel_names));
    gl::bind(m, "ppg_channel_names", text_list(dev::ppg_channel_names));

    // get_study_data looks this class up only when it reads an object entry, so binding it after
    // that function is fine, but it must exist before the first session is loaded.
    ew::bind_archive_unpickler(m);

    // Errors leave this function as Python exceptions; only _main turns them into a printed line
    // and a status.
    gl::def(
        m, "_export_command", [self]() { ew::export_command(self); },
        "zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]: export a stored session to EDF\n"
        "(default OUTPUT_NAME recording_data.edf, joined to the session folder).");

    // Takes no arguments, since the command line is read from sys.argv. The status is returned and
    // not passed to sys.exit, so the caller has to hand it on.
    gl::def(
        m, "_main", [self]() { return ew::console_main(self); },
        "The zyvra-edf-export console command: _export_command with usage and one-line\n"
        "error reports; returns the exit status.");
}
