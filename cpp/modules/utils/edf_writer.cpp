// zyvratoolkit.utils.edf_writer: loading a stored session folder (sample files trimmed to
// the sizes its metadata archive counts) and exporting its EEG, IMU and PPG signals to one
// EDF file through pyedflib's highlevel interface; also the console command
// zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME].
//
// The archive is read without running arbitrary pickles: its object entries go through an
// unpickler that admits numpy arrays and plain built-in values only.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/record/edf_layout.hpp>
#include <zyvra/record/sample_file.hpp>

#include "convert.hpp"
#include "glue.hpp"
#include "numbers.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace rec = zyvra::record;
namespace dev = zyvra::device;

namespace {

constinit gl::Lazy fsencode("os.fsencode");

std::string fs_bytes(py::handle path) {
    return std::string(py::bytes(fsencode(path)));
}

// ---------------------------------------------------------------------------------------
// Metadata archive

// Globals an archive's pickles may name: numpy's array reconstruction and plain containers.
py::dict allowed_globals() {
    py::dict allowed;
    py::module_ np = gl::import("numpy");
    py::object multiarray;
    try {
        multiarray = gl::import("numpy._core.multiarray");
    } catch (py::error_already_set&) {
        multiarray = gl::import("numpy.core.multiarray");
    }
    for (const char* mod : {"numpy.core.multiarray", "numpy._core.multiarray"}) {
        allowed[py::make_tuple(mod, "_reconstruct")] = multiarray.attr("_reconstruct");
        allowed[py::make_tuple(mod, "scalar")] = multiarray.attr("scalar");
    }
    allowed[py::make_tuple("numpy", "ndarray")] = np.attr("ndarray");
    allowed[py::make_tuple("numpy", "dtype")] = np.attr("dtype");
    py::module_ builtins = gl::import("builtins");
    for (const char* name : {"set", "frozenset", "complex", "bytearray", "slice", "range"})
        allowed[py::make_tuple("builtins", name)] = builtins.attr(name);
    allowed[py::make_tuple("collections", "OrderedDict")] =
        gl::import("collections").attr("OrderedDict");
    return allowed;
}

[[noreturn]] void refuse(const std::string& what) {
    py::set_error(gl::import("pickle").attr("UnpicklingError"),
                  ("the session archive holds " + what + "; refused").c_str());
    throw py::error_already_set();
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// Why numpy's own constructor would not build the dtype `d` as it stands (a phrase that
// follows "a numpy.dtype"), or "" when it would. A pickle's state update sets a dtype's
// fields, offsets, size and flags directly, past every check of the constructor: a field
// outside the item is then read (or written) outside the array's buffer, and an object
// field over plain bytes turns those bytes into an object pointer.
std::string dtype_problem(py::handle d) {
    py::module_ np = gl::import("numpy");
    const py::ssize_t itemsize = d.attr("itemsize").cast<py::ssize_t>();
    py::object names = d.attr("names");
    py::object subdtype = d.attr("subdtype");
    py::object rebuilt;
    try {
        if (!names.is_none()) {
            py::dict fields = d.attr("fields");
            py::list formats, offsets, titles;
            bool titled = false;
            for (py::handle name : names) {
                if (!fields.contains(name))
                    return "whose field name " + py::repr(name).cast<std::string>() +
                           " has no field";
                py::tuple entry = fields[name];
                py::object sub = entry[0];
                const py::ssize_t offset = entry[1].cast<py::ssize_t>();
                const py::ssize_t size = sub.attr("itemsize").cast<py::ssize_t>();
                if (offset < 0 || size > itemsize || offset > itemsize - size)
                    return "whose field " + py::repr(name).cast<std::string>() + " (offset " +
                           std::to_string(offset) + ", " + std::to_string(size) +
                           " bytes) lies outside its item of " + std::to_string(itemsize) +
                           " bytes";
                const std::string inner = dtype_problem(sub);
                if (!inner.empty()) return inner;
                formats.append(sub);
                offsets.append(entry[1]);
                titles.append(entry.size() > 2 ? py::object(entry[2]) : py::object(py::none()));
                titled = titled || entry.size() > 2;
            }
            py::dict layout;
            layout["names"] = py::list(names);
            layout["formats"] = formats;
            layout["offsets"] = offsets;
            layout["itemsize"] = itemsize;
            if (titled) layout["titles"] = titles;
            rebuilt = np.attr("dtype")(layout, py::arg("align") = d.attr("isalignedstruct"));
        } else if (!subdtype.is_none()) {
            py::tuple parts = subdtype;
            const std::string inner = dtype_problem(parts[0]);
            if (!inner.empty()) return inner;
            rebuilt = np.attr("dtype")(py::make_tuple(parts[0], parts[1]));
        } else {
            rebuilt = np.attr("dtype")(d.attr("str"));
        }
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        return "that numpy refuses to build (" + text_of(e.value()) + ")";
    }
    // Same fields, offsets and size (dtype equality), and the same flags and alignment as
    // numpy gives that description.
    for (const char* attr : {"itemsize", "flags", "alignment", "hasobject"}) {
        if (!rebuilt.attr(attr).equal(d.attr(attr)))
            return py::repr(d).cast<std::string>() + " whose " + attr + " " +
                   text_of(d.attr(attr)) + " is not numpy's own (" + text_of(rebuilt.attr(attr)) +
                   ")";
    }
    if (!rebuilt.equal(d))
        return py::repr(d).cast<std::string>() +
               " that numpy builds differently from its description";
    return {};
}

// The unpickler's BUILD step. For a numpy dtype, the state update goes to a fresh copy that
// must pass dtype_problem, and the copy takes the place of the original on the stack and in
// the memo: a dtype that anything may already refer to (a structured dtype checked with it
// as a field) is never changed afterwards. Everything else is built as pickle builds it.
void load_build(py::object unpickler) {
    py::module_ np = gl::import("numpy");
    py::list stack = unpickler.attr("stack");
    const py::ssize_t n = static_cast<py::ssize_t>(stack.size());
    if (n >= 2 && py::isinstance(stack[n - 2], np.attr("dtype"))) {
        py::object state = stack[n - 1];
        py::object inst = stack[n - 2];
        py::tuple reduced = inst.attr("__reduce__")();
        py::object fresh = np.attr("dtype")(*py::tuple(reduced[1]));
        try {
            fresh.attr("__setstate__")(state);
        } catch (py::error_already_set& e) {
            if (!gl::is_exception(e)) throw;
            refuse("a numpy.dtype state that numpy rejects (" + text_of(e.value()) + ")");
        }
        const std::string problem = dtype_problem(fresh);
        if (!problem.empty()) refuse("a numpy.dtype " + problem);
        stack.attr("pop")();
        stack[n - 2] = fresh;
        py::dict memo = unpickler.attr("memo");
        for (auto item : memo)
            if (item.second.is(inst)) memo[item.first] = fresh;
        return;
    }
    gl::import("pickle").attr("_Unpickler").attr("load_build")(unpickler);
}

// Wraps a failure to open the archive in an error of the same type that names the file.
[[noreturn]] void rethrow_naming(py::error_already_set& e, py::handle path) {
    py::object type = e.type();
    std::string text = py::str(path).cast<std::string>() + " is not a readable session archive: " +
                       py::str(e.value()).cast<std::string>();
    py::raise_from(e, type.ptr(), text.c_str());
    throw py::error_already_set();
}

// The archive entries a loader asks for, read one at a time in the order asked.
class Archive {
public:
    Archive(py::module_ m, py::object path) : m_(m), path_(path) {
        try {
            zip_ = gl::import("zipfile").attr("ZipFile")(path);
        } catch (py::error_already_set& e) {
            if (gl::is_os_error(e)) throw;  // missing folder or file: the OS error
            rethrow_naming(e, path);
        }
    }
    ~Archive() {
        try {
            if (zip_) zip_.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    py::object get(const char* key) {
        const std::string name = std::string(key) + ".npy";
        py::list names = zip_.attr("namelist")();
        if (!names.contains(py::str(name)))
            throw py::key_error(std::string(key) + " is not a file in the archive");
        py::module_ format = gl::import("numpy.lib.format");
        py::object fp = zip_.attr("open")(name);
        try {
            py::tuple version = format.attr("read_magic")(fp);
            py::tuple header = version[0].cast<int>() == 1
                                   ? format.attr("read_array_header_1_0")(fp)
                                   : format.attr("read_array_header_2_0")(fp);
            const bool has_object = header[2].attr("hasobject").cast<bool>();
            py::object result;
            if (has_object) {
                result = m_.attr("_ArchiveUnpickler")(fp).attr("load")();
                if (!py::isinstance(result, gl::import("numpy").attr("ndarray"))) {
                    py::set_error(gl::import("pickle").attr("UnpicklingError"),
                                  (std::string(key) + " of the session archive is not an array")
                                      .c_str());
                    throw py::error_already_set();
                }
            } else {
                fp.attr("close")();
                fp = zip_.attr("open")(name);
                result = format.attr("read_array")(fp, py::arg("allow_pickle") = false);
            }
            fp.attr("close")();
            return result;
        } catch (...) {
            try {
                fp.attr("close")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
    }

private:
    py::module_ m_;
    py::object path_;
    py::object zip_;
};

// Counts and rates a session's stored params may leave out: the headband's own.
struct Setting {
    const char* key;
    int fallback;
};
constexpr Setting kSettings[] = {
    {"num_eeg_channels", dev::num_eeg_channels}, {"eeg_sampling_rate", dev::eeg_sampling_rate},
    {"num_imu_channels", dev::num_imu_channels}, {"imu_sampling_rate", dev::imu_sampling_rate},
    {"num_ppg_channels", dev::num_ppg_channels}, {"ppg_sampling_rate", dev::ppg_sampling_rate},
};

// Channels-by-samples view of a sample file read whole into memory, trimmed to the stored
// size `size_key` of the archive (fewer samples when the file holds fewer).
py::object load_samples(py::object path, py::handle channels, Archive& archive,
                        const char* size_key) {
    const py::ssize_t n = gl::as_index(channels);
    const std::string bytes = fs_bytes(path);
    const std::size_t count = gl::call_core([&] { return rec::count_values(bytes); });
    if (n < 1)
        throw py::value_error("channel count " + std::to_string(n) + " of " +
                              py::str(path).cast<std::string>() + " must be at least 1");
    if (count % static_cast<std::size_t>(n) != 0)
        throw py::value_error("cannot reshape array of size " + std::to_string(count) +
                              " into shape (" + std::to_string(n) + ")");
    py::array_t<double> flat(static_cast<py::ssize_t>(count));
    double* dst = flat.mutable_data();
    gl::call_core([&] {
        py::gil_scoped_release nogil;
        rec::read_values(bytes, std::span<double>(dst, count));
    });
    const py::ssize_t stored = gl::as_index(py::int_(archive.get(size_key)));
    if (stored < 0)
        throw py::value_error(std::string(size_key) + " of the session archive is negative (" +
                              std::to_string(stored) + ")");
    const py::ssize_t rows = static_cast<py::ssize_t>(count) / n;
    const py::ssize_t k = std::min(stored, rows);
    // The transposed view of the row-per-sample image (element (c, s) is channel c of
    // sample s); it keeps the whole image alive.
    return py::array_t<double>({n, k}, {py::ssize_t{8}, n * 8}, dst, flat);
}

py::tuple get_study_data(py::module_ m, py::object data_dir) {
    py::object join = m.attr("os").attr("path").attr("join");
    Archive archive(m, join(data_dir, "recording_data.npz"));
    py::object params = archive.get("params").attr("item")();
    std::vector<py::object> values;
    for (const Setting& s : kSettings) {
        py::str key(s.key);
        const int has = PySequence_Contains(params.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        values.push_back(has ? py::object(params[key]) : py::object(py::int_(s.fallback)));
    }
    py::object eeg = load_samples(join(data_dir, "eeg.dat"), values[0], archive, "eeg_data_size");
    py::object imu = load_samples(join(data_dir, "imu.dat"), values[2], archive, "imu_data_size");
    py::object ppg = load_samples(join(data_dir, "ppg.dat"), values[4], archive, "ppg_data_size");
    py::object times = archive.get("eeg_packetread_timestamps");
    return py::make_tuple(eeg, values[1], imu, values[3], ppg, values[5], times);
}

// ---------------------------------------------------------------------------------------
// EDF export

// What the export writes for each of its three streams besides the samples: the physical
// dimension of the signal header, and whether each signal's range is printed as it goes.
// The 16-bit code range of every exported signal.
constexpr std::int32_t kDigitalMin = -32768;
constexpr std::int32_t kDigitalMax = 32767;

struct ExportedStream {
    const char* dimension;
    bool print_range;
};

py::object convert_to_edf(py::module_ m, py::object output_fpath, py::object eeg_data,
                          py::object eeg_fs, py::object eeg_channel_names, py::object imu_data,
                          py::object imu_fs, py::object imu_channel_names, py::object ppg_data,
                          py::object ppg_fs, py::object ppg_channel_names, py::object starttime) {
    py::object clip = m.attr("clip_signal");
    py::object clipped[3] = {clip(eeg_data, py::arg("clipping_amplitude") = 32767),
                             clip(imu_data, py::arg("clipping_amplitude") = 32767),
                             clip(ppg_data, py::arg("clipping_amplitude") = 32767)};
    const py::object rates[3] = {eeg_fs, imu_fs, ppg_fs};
    const py::object labels[3] = {eeg_channel_names, imu_channel_names, ppg_channel_names};
    const ExportedStream streams[3] = {{"uV", false}, {"m/s^2", false}, {"a.u.", true}};

    py::list signals;
    py::list signal_headers;

    py::module_ np = gl::import("numpy");
    py::ssize_t samples[3];
    double durations[3];
    for (int k = 0; k < 3; ++k) {
        py::tuple shape = np.attr("shape")(clipped[k]);
        if (shape.empty()) throw py::value_error("signal arrays must have at least one axis");
        samples[k] = gl::as_index(shape[shape.size() - 1]);
        durations[k] = py::float_(py::int_(samples[k]) / rates[k]).cast<double>();
    }
    const std::int64_t max_data_duration = gl::call_core(
        [&] { return rec::common_duration(std::span<const double>(durations, 3)); });

    py::object highlevel = m.attr("highlevel");
    for (int k = 0; k < 3; ++k) {
        const py::ssize_t total = gl::as_index(py::int_(max_data_duration) * rates[k]);
        if (total < 0) throw py::value_error("negative dimensions are not allowed");
        py::ssize_t i = 0;
        for (py::handle ch_name : labels[k]) {
            py::array_t<double> channel_data(total);
            py::object row = clipped[k][py::int_(i)];
            const gl::Float64Array values = gl::as_float64(row);
            std::span<double> out(channel_data.mutable_data(), static_cast<std::size_t>(total));
            rec::ValueRange range;
            if (values.ndim() == 1 && values.shape(0) == samples[k]) {
                std::span<const double> in(values.data(), static_cast<std::size_t>(samples[k]));
                range = gl::call_core([&] {
                    py::gil_scoped_release nogil;
                    return rec::pad_channel(in, out);
                });
            } else {
                // Any other shape goes through numpy's assignment, its broadcasting and errors.
                std::fill(out.begin(), out.end(), 0.0);
                channel_data[py::slice(py::none(), py::int_(samples[k]), py::none())] = values;
                range = gl::call_core([&] { return rec::value_range(out); });
            }
            // EDF has no code for NaN (pyedflib stops at it only by an assert, which python
            // -O drops, and then writes a file it cannot read back).
            if (std::isnan(range.min))
                throw py::value_error("signal " + py::repr(ch_name).cast<std::string>() +
                                      " holds NaN samples, which EDF cannot store; no file "
                                      "was written");
            double phys_min = range.min;
            double phys_max = range.max;
            if (streams[k].print_range) gl::print("ppg", i, phys_min, phys_max);
            if (phys_min == phys_max) phys_max = phys_min + 1;
            // Limits the header holds exactly, and the codes computed against them: pyedflib
            // then has neither a limit to truncate nor a sample on a limit to warn about.
            const rec::ValueRange limits =
                gl::call_core([&] { return rec::header_limits({phys_min, phys_max}); });
            py::array_t<std::int32_t> codes(total);
            std::span<std::int32_t> code_span(codes.mutable_data(),
                                              static_cast<std::size_t>(total));
            gl::call_core([&] {
                py::gil_scoped_release nogil;
                rec::to_digital(out, limits, kDigitalMin, kDigitalMax, code_span);
            });
            py::object header = highlevel.attr("make_signal_header")(
                ch_name, py::arg("dimension") = streams[k].dimension,
                py::arg("sample_frequency") = rates[k],
                py::arg("physical_min") = limits.min,
                py::arg("physical_max") = limits.max,
                py::arg("digital_min") = kDigitalMin, py::arg("digital_max") = kDigitalMax);
            signal_headers.append(header);
            signals.append(codes);
            ++i;
        }
    }

    // The start is local time to the second: pyedflib keeps a sub-second part only when it
    // is below 0.1 s, so a file would carry one or not depending on when the first packet came.
    py::object startdate = py::none();
    if (!starttime.is_none())
        startdate = m.attr("datetime")
                        .attr("datetime")
                        .attr("fromtimestamp")(starttime)
                        .attr("replace")(py::arg("microsecond") = 0);
    py::object header = highlevel.attr("make_header")(py::arg("startdate") = startdate);
    return highlevel.attr("write_edf")(output_fpath, signals, signal_headers, header,
                                       py::arg("digital") = true);
}

// ---------------------------------------------------------------------------------------
// Console command

void export_command(py::module_ m) {
    py::object argv = m.attr("sys").attr("argv");
    const py::ssize_t argc = py::len(argv);
    if (argc < 2)
        throw py::index_error(
            "usage: zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]: no session folder given");
    py::object experiment_data_path = argv[py::int_(1)];
    m.attr("experiment_data_path") = experiment_data_path;
    py::object join = m.attr("os").attr("path").attr("join");
    py::object output_fpath = argc >= 3 ? join(experiment_data_path, argv[py::int_(2)])
                                        : join(experiment_data_path, "recording_data.edf");
    m.attr("output_fpath") = output_fpath;

    py::object study = m.attr("get_study_data")(experiment_data_path);
    if (py::len(study) != 7)
        throw py::value_error("expected 7 values from get_study_data, got " +
                              std::to_string(py::len(study)));
    const char* names[] = {"eeg_data", "eeg_fs",  "imu_data",      "imu_fs",
                           "ppg_data", "ppg_fs", "eeg_timestamps"};
    py::list parts = py::list(study);
    for (int k = 0; k < 7; ++k) m.attr(names[k]) = parts[k];
    py::object eeg_timestamps = parts[6];
    if (py::len(eeg_timestamps) == 0)
        throw py::index_error("session folder " +
                              py::repr(experiment_data_path).cast<std::string>() +
                              " holds no recorded EEG packet, so it has no start time; nothing "
                              "was exported");
    py::object first_packet = eeg_timestamps[py::int_(0)];
    py::object ok = m.attr("convert_to_edf")(
        output_fpath, parts[0], parts[1], m.attr("eeg_channel_names"), parts[2], parts[3],
        m.attr("imu_channel_names"), parts[4], parts[5], m.attr("ppg_channel_names"),
        py::arg("starttime") = first_packet);
    m.attr("edf_export_successful") = ok;
    gl::print(py::str("Successful data export? {}").format(ok));
}

constexpr const char* kUsage =
    "usage: zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]\n"
    "\n"
    "Export the EEG, IMU and PPG signals of a recorded session folder to one EDF file.\n"
    "OUTPUT_NAME (default recording_data.edf) must end in .edf; a relative name is written\n"
    "inside SESSION_FOLDER, an absolute one where it says, and its folder must exist.\n"
    "Every signal is padded with zeros to the same whole number of seconds.";

// The command as installed: the export of export_command, with its usage for no argument
// or --help, and every error as one line on standard error (the exit status is 1) rather
// than a traceback. The checks up front name what is wrong with the arguments; anything
// that fails later is reported by its own message.
int console_main(py::module_ m) {
    py::object sys = m.attr("sys");
    py::object path = m.attr("os").attr("path");
    py::list argv(sys.attr("argv"));
    auto fail = [&](const std::string& text) {
        py::print("zyvra-edf-export: " + text, py::arg("file") = sys.attr("stderr"));
        return 1;
    };
    auto quoted = [](py::handle value) { return py::repr(value).cast<std::string>(); };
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
    if (!path.attr("exists")(folder).cast<bool>())
        return fail("no such session folder: " + quoted(folder));
    if (!path.attr("isdir")(folder).cast<bool>())
        return fail(quoted(folder) + " is not a folder");
    if (!path.attr("isfile")(path.attr("join")(folder, "recording_data.npz")).cast<bool>())
        return fail(quoted(folder) + " is not a session folder: it has no recording_data.npz");
    if (argv.size() >= 3) {
        py::object name = py::object(argv[2]);
        py::object output = path.attr("join")(folder, name);
        if (!py::str(path.attr("splitext")(output)[py::int_(1)])
                 .attr("lower")()
                 .equal(py::str(".edf")))
            return fail("output name " + quoted(name) + " must end in .edf");
        py::object parent = path.attr("dirname")(output);
        if (py::len(parent) > 0 && !path.attr("isdir")(parent).cast<bool>())
            return fail("cannot write " + quoted(output) + ": the folder " + quoted(parent) +
                        " does not exist");
    }
    try {
        export_command(m);
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;  // interrupts and exit requests pass
        std::string text = py::str(e.value()).cast<std::string>();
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

template <std::size_t N>
py::list text_list(const std::array<std::string_view, N>& items) {
    py::list out;
    for (std::string_view s : items) out.append(py::str(s.data(), s.size()));
    return out;
}

}  // namespace

PYBIND11_MODULE(edf_writer, m) {
    gl::ModuleScope scope;
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "datetime", gl::import("datetime"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "highlevel", gl::import("pyedflib.highlevel"));
    gl::bind(m, "clip_signal", gl::import("zyvratoolkit.utils.signal_tools").attr("clip_signal"));

    py::module_ self = m;
    gl::def(
        m, "get_study_data",
        [self](py::object data_dir) { return get_study_data(self, data_dir); },
        "Load a stored session folder: (eeg_data, eeg_fs, imu_data, imu_fs, ppg_data, ppg_fs,\n"
        "eeg_packetread_timestamps). Sample arrays are channels x samples, trimmed to the\n"
        "sizes saved in recording_data.npz; counts and rates come from its stored params.",
        py::arg("data_dir"));

    gl::def(
        m, "convert_to_edf",
        [self](py::object output_fpath, py::object eeg_data, py::object eeg_fs,
               py::object eeg_channel_names, py::object imu_data, py::object imu_fs,
               py::object imu_channel_names, py::object ppg_data, py::object ppg_fs,
               py::object ppg_channel_names, py::object starttime) {
            return convert_to_edf(self, output_fpath, eeg_data, eeg_fs, eeg_channel_names,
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

    gl::bind(m, "eeg_channel_names", text_list(dev::eeg_edf_channel_names));
    gl::bind(m, "imu_channel_names", text_list(dev::imu_channel_names));
    gl::bind(m, "ppg_channel_names", text_list(dev::ppg_channel_names));

    // Reads archive pickles admitting numpy arrays and plain built-in values only. It is
    // pickle's own unpickler written in Python, whose steps can be replaced: the BUILD step
    // checks every numpy dtype it would change (see load_build).
    py::module_ pickle = gl::import("pickle");
    py::object unpickler = gl::make_class(m, "_ArchiveUnpickler", nullptr,
                                          py::make_tuple(pickle.attr("_Unpickler")));
    py::dict dispatch = pickle.attr("_Unpickler").attr("dispatch").attr("copy")();
    dispatch[py::int_(static_cast<unsigned char>(pickle.attr("BUILD").cast<std::string>()[0]))] =
        py::cpp_function(&load_build);
    unpickler.attr("dispatch") = dispatch;
    py::dict allowed = allowed_globals();
    gl::def_method(
        unpickler, "find_class",
        [allowed](py::object, py::object module, py::object name) -> py::object {
            py::tuple key = py::make_tuple(module, name);
            if (allowed.contains(key)) return allowed[key];
            std::string text = "the session archive refers to " +
                               py::str(module).cast<std::string>() + "." +
                               py::str(name).cast<std::string>() +
                               ", which is not allowed: an archive holds numpy arrays and plain "
                               "values only";
            py::set_error(gl::import("pickle").attr("UnpicklingError"), text.c_str());
            throw py::error_already_set();
        },
        "Admit numpy arrays and plain built-in values only.", py::arg("module"),
        py::arg("name"));

    gl::def(
        m, "_export_command", [self]() { export_command(self); },
        "zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]: export a stored session to EDF\n"
        "(default OUTPUT_NAME recording_data.edf, joined to the session folder).");

    gl::def(
        m, "_main", [self]() { return console_main(self); },
        "The zyvra-edf-export console command: _export_command with usage and one-line\n"
        "error reports; returns the exit status.");
}
