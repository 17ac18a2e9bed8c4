// The console command zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]: the module's export run
// on the command line's arguments, with its usage and one-line error reports as installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <exception>
#include <string>

#include "binding.hpp"
#include "edf_writer.hpp"
#include "errors.hpp"
#include "pyrules.hpp"

namespace zyvra::edf_writer {

namespace gl = zyvra::glue;

namespace {

// Reads the command line twice: console_main checks sys.argv and the paths it names, then calls
// export_command, which reads sys.argv again, loads the session and writes the file. The two share
// no variables, so both must join the output name to the folder in the same way. Loading and
// exporting are looked up as attributes of the module, so a function replaced there from Python is
// the one that runs. A failed check or an exception becomes exit status 1.
constexpr const char* kUsage =
    "usage: zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]\n"
    "\n"
    "Export the EEG, IMU and PPG signals of a recorded session folder to one EDF file.\n"
    "OUTPUT_NAME (default recording_data.edf) must end in .edf; a relative name is written\n"
    "inside SESSION_FOLDER, an absolute one where it says, and its folder must exist.\n"
    "Every signal is padded with zeros to the same whole number of seconds.";

}  // namespace

void export_command(py::module_ m) {
    py::object argv = m.attr("sys").attr("argv");
    const py::ssize_t argc = py::len(argv);
    // argv[0] is the program name, so a length of 1 means no folder. console_main answers that
    // case with the usage text; this check serves direct callers of _export_command.
    if (argc < 2)
        throw py::index_error(
            "usage: zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]: no session folder given");
    py::object experiment_data_path = argv[py::int_(1)];
    m.attr("experiment_data_path") = experiment_data_path;
    py::object join = m.attr("os").attr("path").attr("join");
    // os.path.join drops the folder when the name is absolute: with folder /data/s1, "out.edf"
    // gives /data/s1/out.edf, while "/tmp/out.edf" stays as it is.
    py::object output_fpath = argc >= 3 ? join(experiment_data_path, argv[py::int_(2)])
                                        : join(experiment_data_path, "recording_data.edf");
    m.attr("output_fpath") = output_fpath;

    py::object study = m.attr("get_study_data")(experiment_data_path);
    if (py::len(study) != 7)
        throw py::value_error("expected 7 values from get_study_data, got " +
                              std::to_string(py::len(study)));
    // Positions must match the tuple get_study_data returns; index 6, its packet timestamps, is
    // published as eeg_timestamps.
    const char* names[] = {"eeg_data", "eeg_fs", "imu_data",      "imu_fs",
                           "ppg_data", "ppg_fs", "eeg_timestamps"};
    py::list parts = py::list(study);
    // Set before the timestamp check, so a session without packets still leaves its loaded values
    // in the module.
    for (int k = 0; k < 7; ++k) m.attr(names[k]) = parts[k];
    py::object eeg_timestamps = parts[6];
    if (py::len(eeg_timestamps) == 0)
        throw py::index_error("session folder " +
                              py::repr(experiment_data_path).cast<std::string>() +
                              " holds no recorded EEG packet, so it has no start time; nothing "
                              "was exported");
    // Becomes the EDF start date, which convert_to_edf makes with datetime.fromtimestamp, so it
    // has to be in seconds since the epoch.
    py::object first_packet = eeg_timestamps[py::int_(0)];
    py::object ok = m.attr("convert_to_edf")(
        output_fpath, parts[0], parts[1], m.attr("eeg_channel_names"), parts[2], parts[3],
        m.attr("imu_channel_names"), parts[4], parts[5], m.attr("ppg_channel_names"),
        py::arg("starttime") = first_packet);
    m.attr("edf_export_successful") = ok;
    gl::print(py::str("Successful data export? {}").format(ok));
}

// The checks up front name what is wrong with the arguments; anything that fails later is
// reported by its own message, on one line of standard error, rather than as a traceback.
int console_main(py::module_ m) {
    py::object sys = m.attr("sys");
    py::object path = m.attr("os").attr("path");
    py::list argv(sys.attr("argv"));
    auto fail = [&](const std::string& text) {
        py::print("zyvra-edf-export: " + text, py::arg("file") = sys.attr("stderr"));
        return 1;
    };
    // repr escapes line breaks inside a path, which keeps the report on one line.
    auto quoted = [](py::handle value) { return py::repr(value).cast<std::string>(); };
    // None stands in for a missing argument, so the help comparisons below are simply false.
    py::object first = argv.size() >= 2 ? py::object(argv[1]) : py::object(py::none());
    if (first.equal(py::str("--help")) || first.equal(py::str("-h"))) {
        py::print(kUsage);
        return 0;
    }
    if (argv.size() < 2) {
        py::print(kUsage, py::arg("file") = sys.attr("stderr"));
        return 1;
    }
    py::object folder = first;
    if (!gl::truth(path.attr("exists")(folder)))
        return fail("no such session folder: " + quoted(folder));
    if (!gl::truth(path.attr("isdir")(folder))) return fail(quoted(folder) + " is not a folder");
    if (!gl::truth(path.attr("isfile")(path.attr("join")(folder, "recording_data.npz"))))
        return fail(quoted(folder) + " is not a session folder: it has no recording_data.npz");
    if (argv.size() >= 3) {
        py::object name = py::object(argv[2]);
        py::object output = path.attr("join")(folder, name);
        // The case of the extension is ignored, so run.EDF passes. A bare ".edf" is refused,
        // because splitext takes a leading dot as part of the name and returns an empty extension.
        if (!py::str(path.attr("splitext")(output)[py::int_(1)])
                 .attr("lower")()
                 .equal(py::str(".edf")))
            return fail("output name " + quoted(name) + " must end in .edf");
        py::object parent = path.attr("dirname")(output);
        // No folder is created for the output: "sub/out.edf" needs sub to exist inside the session
        // folder already.
        if (py::len(parent) > 0 && !gl::truth(path.attr("isdir")(parent)))
            return fail("cannot write " + quoted(output) + ": the folder " + quoted(parent) +
                        " does not exist");
    }
    // error_already_set derives from std::exception, so its handler has to come first; otherwise a
    // keyboard interrupt would end as an ordinary failure report. Errors export_command throws
    // itself, such as the one for a session without packets, reach the second handler.
    try {
        export_command(m);
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;  // interrupts and exit requests pass
        std::string text = py::str(e.value()).cast<std::string>();
        // An exception raised without arguments has empty text, so its type name is reported
        // instead.
        if (text.empty()) text = py::str(e.type().attr("__name__")).cast<std::string>();
        std::replace(text.begin(), text.end(), '\n', ' ');
        return fail(text);
    } catch (const std::exception& e) {
        // Errors raised from C++ (pybind11's, the core's) before they reach Python.
        std::string text = e.what();
        std::replace(text.begin(), text.end(), '\n', ' ');
        return fail(text);
    }
    return 0;
}

}  // namespace zyvra::edf_writer
