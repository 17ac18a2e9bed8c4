// zyvratoolkit.RawStream.Experiment: the session recorder. One session folder per recorder:
// five headerless sample files grown packet by packet (each append hands out a new array of
// every stored row, over the file's mapping while it has room, so views taken before stay
// valid) and the metadata archive
// recording_data.npz. A save first makes the sample files durable, then rewrites the
// archive whole by temporary file + fsync + rename, so the archive never counts rows that
// are not on disk and a crash never leaves half an archive.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <zyvra/device/tables.hpp>
#include <zyvra/record/sample_file.hpp>
#include <zyvra/record/vitals.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace rec = zyvra::record;
namespace dev = zyvra::device;

namespace {

// Python callables used on every append.
constinit gl::Lazy path_join("os.path.join");
constinit gl::Lazy fsencode("os.fsencode");
constinit gl::Lazy float64("numpy.float64");
constinit gl::Lazy asarray("numpy.asarray");

// The file `name` inside the session folder, as os.path.join gives it, in the bytes the
// system calls take.
struct SessionPath {
    std::string bytes;
};

SessionPath session_file(py::handle self, const char* name) {
    py::object joined = path_join(self.attr("experiment_id"), name);
    return {std::string(py::bytes(fsencode(joined)))};
}

// Runs `body`; an error of the Exception family (a core error as the Python exception it
// stands for) is printed as one line, `prefix` directly followed by the error's text, and
// raised again unchanged. Interrupts and exit requests pass through silently.
template <typename F>
void print_error_and_reraise(const char* prefix, F&& body) {
    try {
        gl::call_core(std::forward<F>(body));
    } catch (py::error_already_set& e) {
        if (gl::is_exception(e)) gl::print(py::str(prefix) + py::str(e.value()));
        throw;
    }
}

// A 2-D float64 array (rows x cols) over a mapping; the mapping lives while any array
// (this one or a view of it) still uses it.
constexpr const char* kMappingCapsule = "zyvratoolkit.RawStream.Experiment.mapping";

py::array wrap_mapping(const std::shared_ptr<rec::Mapping>& mapping, std::size_t rows,
                       std::size_t cols) {
    auto* owner = new std::shared_ptr<rec::Mapping>(mapping);
    py::capsule base(owner, kMappingCapsule,
                     [](void* p) { delete static_cast<std::shared_ptr<rec::Mapping>*>(p); });
    const auto r = static_cast<py::ssize_t>(rows);
    const auto c = static_cast<py::ssize_t>(cols);
    return py::array_t<double>({r, c}, {c * 8, py::ssize_t{8}}, mapping->data(), base);
}

// Column count of the stream's current mapping.
std::size_t mapped_columns(py::handle mapping) {
    py::tuple shape = mapping.attr("shape");
    return gl::as_size(shape[1]);
}

// Rows of a block: the first dimension of an array, the length of any other sequence.
std::size_t block_rows(py::handle data) {
    if (py::isinstance<py::array>(data)) {
        py::tuple shape = data.attr("shape");
        return gl::as_size(shape[0]);
    }
    return gl::as_size(py::int_(py::len(data)));
}

struct BlockStream {
    const char* file;
    const char* data;
    const char* size;
    const char* channels;
    const char* missing;
    const char* error_prefix;
};

constexpr BlockStream kEeg{"eeg.dat",
                           "eeg_data",
                           "eeg_data_size",
                           "eeg_old_num_channels",
                           "EEG data not initialized. Make sure to properly initialize the "
                           "Experiment object.",
                           "Error adding EEG data: "};
constexpr BlockStream kPpg{"ppg.dat",
                           "ppg_data",
                           "ppg_data_size",
                           "ppg_old_num_channels",
                           "PPG data not initialized. Make sure to properly initialize the "
                           "Experiment object.",
                           "Error adding PPG data: "};
constexpr BlockStream kImu{"imu.dat",
                           "imu_data",
                           "imu_data_size",
                           "imu_old_num_channels",
                           "IMU data not initialized. Make sure to properly initialize the "
                           "Experiment object.",
                           "Error adding IMU data: "};
constexpr BlockStream kHr{"hr.dat",
                          "hr_data",
                          "hr_data_size",
                          "hr_old_num_channels",
                          "HR data not initialized. Make sure to properly initialize the "
                          "Experiment object.",
                          "Error adding HR data: "};
constexpr BlockStream kSpo2{"spo2.dat",
                            "spo2_data",
                            "spo2_data_size",
                            "spo2_old_num_channels",
                            "SpO2 data not initialized. Make sure to properly initialize the "
                            "Experiment object.",
                            "Error adding SpO2 data: "};

void require_mapping(py::handle self, const BlockStream& s) {
    if (!py::hasattr(self, s.data)) throw py::attribute_error(s.missing);
}

// Grows the stream's file to `new_rows` and maps it; the new mapping replaces the old one
// only once it exists, so a failed mapping leaves the stream recording into the old one.
struct Remapped {
    py::array array;
    std::shared_ptr<rec::Mapping> mapping;
};

// The mapping under the stream's array when that array is one this recorder made (its
// base is the recorder's own capsule); null for anything a caller put in its place.
std::shared_ptr<rec::Mapping> mapping_under(py::handle array) {
    static constinit gl::Name base_name("base");
    if (!py::isinstance<py::array>(array)) return nullptr;
    auto* held = gl::capsule_pointer<std::shared_ptr<rec::Mapping>>(array.attr(base_name),
                                                                     kMappingCapsule);
    return held ? *held : nullptr;
}

Remapped grow_and_remap(py::handle self, const BlockStream& s, const std::string& path,
                        std::size_t new_rows, std::size_t cols, std::size_t first_new_row) {
    const std::shared_ptr<rec::Mapping> current = mapping_under(self.attr(s.data));
    std::shared_ptr<rec::Mapping> mapping;
    {
        py::gil_scoped_release nogil;
        mapping = rec::grow(path, new_rows, cols, first_new_row, current);
    }
    py::array arr = wrap_mapping(mapping, new_rows, cols);
    self.attr(s.data) = arr;
    return {arr, mapping};
}

// EEG, PPG and IMU: one block of rows x channels per packet, written behind the stored rows.
template <typename AppendLists>
void add_block(py::handle self, const BlockStream& s, py::handle data, AppendLists&& lists) {
    require_mapping(self, s);
    const std::size_t n = block_rows(data);
    const std::size_t stored = gl::as_size(self.attr(s.size));
    const std::size_t start = stored;  // from row 0 (over the zero row) while nothing is stored
    const std::size_t new_rows = stored + n;
    const std::size_t cols = mapped_columns(self.attr(s.data));
    self.attr(s.channels) = py::int_(cols);
    rec::table_bytes(new_rows, cols);

    print_error_and_reraise(s.error_prefix, [&] {
        // An empty block on an empty stream keeps the zero row and its mapping: a file cut
        // to zero length could not be mapped at all.
        if (new_rows > 0) {
            SessionPath path = session_file(self, s.file);
            Remapped target = grow_and_remap(self, s, path.bytes, new_rows, cols, start);
            bool fast = false;
            if (py::isinstance<py::array>(data)) {
                py::array block = py::reinterpret_borrow<py::array>(data);
                fast = block.ndim() == 2 && static_cast<std::size_t>(block.shape(0)) == n &&
                       static_cast<std::size_t>(block.shape(1)) == cols;
            }
            if (fast) {
                const gl::Float64Array values = gl::as_float64(data);
                const double* src = values.data();
                const std::size_t count = n * cols;
                py::gil_scoped_release nogil;
                rec::write_rows(*target.mapping, start, cols, std::span<const double>(src, count));
            } else {
                // Anything but a rows x channels array goes through numpy's assignment, so
                // broadcasting and its errors are numpy's own.
                py::object block = asarray(data, py::arg("dtype") = float64.get());
                py::slice rows(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(new_rows),
                               1);
                target.array[py::make_tuple(rows,
                                            py::slice(py::none(), py::none(), py::none()))] = block;
            }
        }
        self.attr(s.size) = py::int_(new_rows);
        lists(n);
    });
}

// Heart rate and SpO2: one row per packet (the row rule is record::vital_row).
void add_value(py::handle self, const BlockStream& s, py::handle data, py::handle timestamp,
               py::handle interpolate, const char* times_attr, const char* extra_attr) {
    require_mapping(self, s);
    const std::size_t index = gl::as_size(self.attr(s.size));
    const std::size_t new_rows = index + 1;
    const std::size_t cols = mapped_columns(self.attr(s.data));
    self.attr(s.channels) = py::int_(cols);
    rec::table_bytes(new_rows, cols);

    print_error_and_reraise(s.error_prefix, [&] {
        SessionPath path = session_file(self, s.file);
        Remapped remapped = grow_and_remap(self, s, path.bytes, new_rows, cols, index);
        const bool is_missing = data.equal(py::int_(-1));
        std::optional<double> reading = is_missing ? rec::no_reading : gl::exact_double(data);
        if (reading) {
            const std::span<double> table(remapped.mapping->data(), new_rows * cols);
            rec::vital_row(table, cols, index, *reading);
        } else {
            // Any other reading goes through numpy's assignment, so its conversion,
            // broadcasting and errors are numpy's own.
            remapped.array[py::int_(static_cast<py::ssize_t>(index))] = data;
        }
        self.attr(s.size) = py::int_(new_rows);
        self.attr(times_attr).attr("append")(timestamp);
        self.attr(extra_attr).attr("append")(interpolate);
    });
}

struct SetUp {
    const BlockStream* stream;
    const char* rate_attr;
    const char* error_prefix;
    std::initializer_list<const char*> lists;
};

constexpr const char* kInitDoc =
    "Create the session folder `experiment_id` (default \"experiment_<time>\") with the five\n"
    "sample files eeg.dat, ppg.dat, imu.dat, hr.dat and spo2.dat, each holding one row of\n"
    "zeros. An existing folder is never reused: the process exits with \"Datapath already\n"
    "exists. Exiting.\". `max_streaming_time_s` is accepted and ignored.";

void experiment_init(py::object self, py::object num_eeg_channels, py::object eeg_sampling_rate,
                     py::object num_ppg_channels, py::object ppg_sampling_rate,
                     py::object num_imu_channels, py::object imu_sampling_rate,
                     py::object num_hr_channels, py::object hr_sampling_rate,
                     py::object num_spo2_channels, py::object spo2_sampling_rate,
                     py::object /*max_streaming_time_s*/, py::object params, py::object device_id,
                     py::object experiment_id) {
    py::module_ os = gl::import("os");
    if (experiment_id.is_none()) {
        py::object now = gl::import("time").attr("time")();
        experiment_id = py::str("experiment_{}").format(now);
    }
    self.attr("experiment_id") = experiment_id;
    self.attr("device_id") = device_id;
    gl::print(py::str("Creating data recording object for {}.  Data will be saved to ./{}")
                  .format(experiment_id, experiment_id));
    if (gl::truth(os.attr("path").attr("isdir")(experiment_id))) {
        // A session folder is never recorded into twice: nothing in it is touched.
        gl::raise_system_exit(py::str("Datapath already exists. Exiting."));
    }
    os.attr("makedirs")(experiment_id);
    self.attr("params") = params;

    const SetUp streams[] = {
        {&kEeg,
         "eeg_sampling_rate",
         "Error initializing EEG data: ",
         {"eeg_sampled_per_packet", "eeg_packetread_timestamps", "eeg_fw_packet_timestamps"}},
        {&kPpg,
         "ppg_sampling_rate",
         "Error initializing PPG data: ",
         {"ppg_packetread_timestamps"}},
        {&kImu,
         "imu_sampling_rate",
         "Error initializing IMU data: ",
         {"imu_packetread_timestamps"}},
        {&kHr,
         "hr_sampling_rate",
         "Error initializing HR data: ",
         {"hr_packetread_timestamps", "hr_interpolation_data"}},
        {&kSpo2,
         "spo2_sampling_rate",
         "Error initializing SpO2 data: ",
         {"spo2_packetread_timestamps", "spo2_interpolation_data"}},
    };
    const py::object rates[] = {eeg_sampling_rate, ppg_sampling_rate, imu_sampling_rate,
                                hr_sampling_rate, spo2_sampling_rate};
    const py::object channels[] = {num_eeg_channels, num_ppg_channels, num_imu_channels,
                                   num_hr_channels, num_spo2_channels};
    for (std::size_t k = 0; k < 5; ++k) {
        const SetUp& su = streams[k];
        self.attr(su.rate_attr) = rates[k];
        print_error_and_reraise(su.error_prefix, [&] {
            const std::size_t cols = gl::as_size(channels[k]);
            SessionPath path = session_file(self, su.stream->file);
            std::shared_ptr<rec::Mapping> mapping;
            {
                py::gil_scoped_release nogil;
                mapping = rec::create_zeroed(path.bytes, 1, cols);
            }
            self.attr(su.stream->data) = wrap_mapping(mapping, 1, cols);
            self.attr(su.stream->size) = py::int_(0);
            for (const char* list : su.lists) self.attr(list) = py::list();
        });
    }
    self.attr("event_timestamps") = py::list();
}

void save_data(py::object self) {
    py::module_ os = gl::import("os");
    py::module_ np = gl::import("numpy");
    py::object eid = self.attr("experiment_id");
    py::object final_path = os.attr("path").attr("join")(eid, "recording_data.npz");
    py::object tmp_path = os.attr("path").attr("join")(eid, ".recording_data.npz.partial");

    py::dict entries;
    entries["device_id"] = self.attr("device_id");
    entries["params"] = self.attr("params");
    for (const char* key : {"eeg_data_size", "ppg_data_size", "imu_data_size"})
        entries[key] = self.attr(key);
    for (const char* key : {"eeg_packetread_timestamps", "eeg_fw_packet_timestamps",
                            "ppg_packetread_timestamps", "imu_packetread_timestamps",
                            "hr_packetread_timestamps", "spo2_packetread_timestamps",
                            "event_timestamps"})
        entries[key] = np.attr("array")(self.attr(key));

    // The rows the archive counts go to disk before the archive does. A sample file that
    // cannot be synced (removed while the session runs) must not stop the save.
    for (const char* name : {"eeg.dat", "ppg.dat", "imu.dat", "hr.dat", "spo2.dat"}) {
        const std::string sample = py::bytes(os.attr("fsencode")(
            os.attr("path").attr("join")(eid, name)));
        py::gil_scoped_release nogil;
        try {
            rec::sync_file(sample);
        } catch (const std::exception&) {
        }
    }

    // Written beside the archive and renamed over it once complete and on disk: a crash
    // during a save leaves the previous archive whole.
    py::object file = gl::import("builtins").attr("open")(tmp_path, "wb");
    try {
        gl::call_core([&] {
            np.attr("savez")(file, **entries);
            file.attr("close")();
        });
        const std::string tmp_bytes = py::bytes(os.attr("fsencode")(tmp_path));
        const std::string final_bytes = py::bytes(os.attr("fsencode")(final_path));
        gl::call_core([&] {
            py::gil_scoped_release nogil;
            rec::commit_file(tmp_bytes, final_bytes);
        });
    } catch (py::error_already_set&) {
        // Leave no partial file behind; the error itself is what the caller needs. The close
        // flushes what is still buffered and fails again on a full disk, so it must not keep
        // the removal from happening.
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        try {
            os.attr("remove")(tmp_path);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace

ZYVRA_MODULE(Experiment, m) {
    m.doc() =
        "Records one session into a session folder: the raw sample files (eeg.dat, imu.dat,\n"
        "ppg.dat, hr.dat, spo2.dat) and the metadata archive recording_data.npz.";
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "sys", gl::import("sys"));
    gl::bind(m, "time", gl::import("time"));
    gl::bind(m, "np", gl::import("numpy"));

    py::object cls = gl::make_class(
        m, "Experiment",
        "Records one session into a session folder: raw sample files that grow packet by\n"
        "packet and the metadata archive recording_data.npz.");

    py::dict shared_params;  // one dictionary shared by every recorder made without params
    // The PPG and IMU rate defaults are the device's the other way round (PPG 50, IMU 25):
    // deliberately so, as the recorder has always had them. Only the archive's params are
    // read back, so the swap never reaches an export.
    gl::def_method(cls, "__init__", &experiment_init, kInitDoc,
                   py::arg("num_eeg_channels") = dev::num_eeg_channels,
                   py::arg("eeg_sampling_rate") = dev::eeg_sampling_rate,
                   py::arg("num_ppg_channels") = dev::num_ppg_channels,
                   py::arg("ppg_sampling_rate") = 50,
                   py::arg("num_imu_channels") = dev::num_imu_channels,
                   py::arg("imu_sampling_rate") = 25,
                   py::arg("num_hr_channels") = dev::num_hr_channels,
                   py::arg("hr_sampling_rate") = dev::hr_sampling_rate,
                   py::arg("num_spo2_channels") = dev::num_spo2_channels,
                   py::arg("spo2_sampling_rate") = dev::spo2_sampling_rate,
                   py::arg("max_streaming_time_s") = 3600, py::arg("params") = shared_params,
                   py::arg("device_id") = "Unspecified Tolvane Device",
                   py::arg("experiment_id") = py::none());

    gl::def_method(
        cls, "add_eeg_data",
        [](py::object self, py::object data, py::object pc_timestamp, py::object timestamp) {
            add_block(self, kEeg, data, [&](std::size_t n) {
                self.attr("eeg_packetread_timestamps").attr("append")(pc_timestamp);
                self.attr("eeg_fw_packet_timestamps").attr("append")(timestamp);
                self.attr("eeg_sampled_per_packet").attr("append")(py::int_(n));
            });
        },
        "Append one EEG packet: `data` (rows x channels) behind the stored rows of eeg.dat,\n"
        "with its host receive time `pc_timestamp` and device timestamp `timestamp`.",
        py::arg("data"), py::arg("pc_timestamp"), py::arg("timestamp"));

    gl::def_method(
        cls, "add_ppg_data",
        [](py::object self, py::object data, py::object timestamp) {
            add_block(self, kPpg, data, [&](std::size_t) {
                self.attr("ppg_packetread_timestamps").attr("append")(timestamp);
            });
        },
        "Append one PPG packet: `data` (rows x channels) behind the stored rows of ppg.dat,\n"
        "with its host receive time `timestamp`.",
        py::arg("data"), py::arg("timestamp"));

    gl::def_method(
        cls, "add_imu_data",
        [](py::object self, py::object data, py::object timestamp) {
            add_block(self, kImu, data, [&](std::size_t) {
                self.attr("imu_packetread_timestamps").attr("append")(timestamp);
            });
        },
        "Append one IMU packet: `data` (rows x channels) behind the stored rows of imu.dat,\n"
        "with its host receive time `timestamp`.",
        py::arg("data"), py::arg("timestamp"));

    gl::def_method(
        cls, "add_hr_data",
        [](py::object self, py::object data, py::object timestamp, py::object interpolate_data) {
            add_value(self, kHr, data, timestamp, interpolate_data, "hr_packetread_timestamps",
                      "hr_interpolation_data");
        },
        "Append one heart-rate packet as one row of hr.dat: `data`, or for -1 (no reading)\n"
        "the previous row (-1 while there is none).",
        py::arg("data"), py::arg("timestamp"), py::arg("interpolate_data"));

    gl::def_method(
        cls, "add_spo2_data",
        [](py::object self, py::object data, py::object timestamp, py::object interpolate_data) {
            add_value(self, kSpo2, data, timestamp, interpolate_data,
                      "spo2_packetread_timestamps", "spo2_interpolation_data");
        },
        "Append one SpO2 packet as one row of spo2.dat: `data`, or for -1 (no reading)\n"
        "the previous row (-1 while there is none).",
        py::arg("data"), py::arg("timestamp"), py::arg("interpolate_data"));

    gl::def_method(
        cls, "add_event_timestamp",
        [](py::object self, py::object timestamp) {
            self.attr("event_timestamps").attr("append")(timestamp);
        },
        "Append `timestamp` to event_timestamps.", py::arg("timestamp"));

    gl::def_method(cls, "save_data", &save_data,
                   "Write the metadata archive recording_data.npz into the session folder,\n"
                   "replacing the previous one only once the new one is complete on disk.");
}
