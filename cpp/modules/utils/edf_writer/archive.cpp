// Loading a stored session folder: the sample files read whole and trimmed to the sizes its
// metadata archive (recording_data.npz) counts, and the counts and rates its stored params
// hold. Object entries of the archive go through the module's restricted unpickler.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>
#include <zyvra/device/tables.hpp>
#include <zyvra/record/sample_file.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "edf_writer.hpp"
#include "errors.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace zyvra::edf_writer {

namespace gl = zyvra::glue;
namespace rec = zyvra::record;
namespace dev = zyvra::device;

namespace {

constinit gl::Lazy fsencode("os.fsencode");
// `key in container`, with the interpreter's own rules and errors.
constinit gl::Lazy contains("operator.contains");

std::string fs_bytes(py::handle path) { return std::string(py::bytes(fsencode(path))); }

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
            py::tuple header = gl::as_index(version[0]) == 1
                                   ? format.attr("read_array_header_1_0")(fp)
                                   : format.attr("read_array_header_2_0")(fp);
            const bool has_object = gl::truth(header[2].attr("hasobject"));
            py::object result;
            if (has_object) {
                result = m_.attr("_ArchiveUnpickler")(fp).attr("load")();
                if (!py::isinstance(result, gl::import("numpy").attr("ndarray"))) {
                    py::set_error(
                        gl::import("pickle").attr("UnpicklingError"),
                        (std::string(key) + " of the session archive is not an array").c_str());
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

}  // namespace

py::tuple get_study_data(py::module_ m, py::object data_dir) {
    py::object join = m.attr("os").attr("path").attr("join");
    Archive archive(m, join(data_dir, "recording_data.npz"));
    py::object params = archive.get("params").attr("item")();
    std::vector<py::object> values;
    for (const Setting& s : kSettings) {
        py::str key(s.key);
        const bool has = gl::truth(contains(params, key));
        values.push_back(has ? py::object(params[key]) : py::object(py::int_(s.fallback)));
    }
    py::object eeg = load_samples(join(data_dir, "eeg.dat"), values[0], archive, "eeg_data_size");
    py::object imu = load_samples(join(data_dir, "imu.dat"), values[2], archive, "imu_data_size");
    py::object ppg = load_samples(join(data_dir, "ppg.dat"), values[4], archive, "ppg_data_size");
    py::object times = archive.get("eeg_packetread_timestamps");
    return py::make_tuple(eeg, values[1], imu, values[3], ppg, values[5], times);
}

}  // namespace zyvra::edf_writer
