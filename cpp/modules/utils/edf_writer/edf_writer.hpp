// The units of zyvratoolkit.utils.edf_writer: the restricted unpickler of session archives
// (unpickler.cpp), loading a stored session folder (archive.cpp), the EDF export
// (edf_export.cpp) and the console command (command.cpp). module.cpp binds their names.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::edf_writer {

namespace py = pybind11;

// Makes m._ArchiveUnpickler: pickle's own unpickler written in Python, admitting numpy arrays
// and plain built-in values only, with every numpy dtype it would change checked first.
void bind_archive_unpickler(py::module_& m);

// (eeg_data, eeg_fs, imu_data, imu_fs, ppg_data, ppg_fs, eeg_packetread_timestamps) of the
// session folder `data_dir`, its archive entries read through m._ArchiveUnpickler.
py::tuple get_study_data(py::module_ m, py::object data_dir);

// The signals written into one EDF file through m.highlevel (pyedflib.highlevel), each clipped
// by m.clip_signal; returns what write_edf returns.
py::object convert_to_edf(py::module_ m, py::object output_fpath, py::object eeg_data,
                          py::object eeg_fs, py::object eeg_channel_names, py::object imu_data,
                          py::object imu_fs, py::object imu_channel_names, py::object ppg_data,
                          py::object ppg_fs, py::object ppg_channel_names, py::object starttime);

// zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME] from m.sys.argv, through the module's own
// get_study_data and convert_to_edf, leaving its values in module attributes.
void export_command(py::module_ m);

// The installed command: export_command with its usage and one-line error reports; returns the
// exit status.
int console_main(py::module_ m);

}  // namespace zyvra::edf_writer
