// zyvratoolkit.streamer: the public entry of a live session. A Streamer uploads the set-up
// log, runs the release check and creates the Scheduler, which owns the session's streaming
// flow and states calculator. Once started, the "state_cal" thread runs one Scheduler tick a
// second: the 1, 2, 5 and 30 second updates hand the latest windows to the calculator, the
// 1-second update splits its window into EEG, EOG and EMG components and appends them to the
// session's filtered signals, and state.json is rewritten. A session ends its process.
//
// Two things are guarded that threads would otherwise race on: state.json is replaced whole
// (written beside it and renamed) and a stop waits for a write in progress and keeps any
// later one from starting, so no half-written file is left when the process ends; and a
// process stops once: whichever stop comes first (the script, the key thread, the
// not-responding check) runs to the end of the process, and one that begins meanwhile waits
// for that end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zyvra/core/errors.hpp>
#include <zyvra/device/tables.hpp>
#include <zyvra/net/release.hpp>
#include <zyvra/files/replace_file.hpp>
#include <zyvra/session/growing_table.hpp>

#include <process_end.hpp>

#include "arrays.hpp"
#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "json_text.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zsess = zyvra::session;
namespace zfiles = zyvra::files;
namespace dev = zyvra::device;

namespace {

constexpr const char* kNotResponding =
    "Device is not responding, no new EEG data, stopping the session!!!";

// Names looked up on every tick, made once (see gl::Name).
constinit gl::Name kTimeName("time"), kSessionDur("session_dur"), kStartTime("start_time"),
    kLastUpdate("last_update"), kFlowName("StreamingFLow"), kGetLastWindow("get_last_window"),
    kWindowInSeconds("window_in_seconds"), kExperiment("experiment"),
    kEegDataSize("eeg_data_size"), kStateName("STATE"), kData1s("data_1s"),
    kComponents("GetRawBrainComponents"), kFilter("filter"), kFilteredTables("_filtered_tables"),
    kSize("size"), kSaveData("save_data"), kCheckPeriod("_eeg_check_period"),
    kStateFileLock("_state_file_lock"), kAcquire("acquire"), kRelease("release"),
    kAllStates("all_states"), kJsonName("json"), kDumps("dumps"), kEncoderName("NumpyEncoder"),
    kDataPath("experiment_id_data_path"), kEncode("encode"), kDefault("default");
// The updates of a tick, by period: last_update's keys and the Scheduler's methods.
constinit gl::Name kIntervalKeys[] = {gl::Name("1s"), gl::Name("2s"), gl::Name("5s"),
                                      gl::Name("30s")};
constinit gl::Name kIntervalMethods[] = {gl::Name("update_STATE_1s"), gl::Name("update_STATE_2s"),
                                         gl::Name("update_STATE_5s"),
                                         gl::Name("update_STATE_30s")};
constinit gl::Name& kUpdate1s = kIntervalMethods[0];
constinit gl::Name kFilteredNames[] = {gl::Name("filtered_eeg"), gl::Name("filtered_eog"),
                                       gl::Name("filtered_emg")};

py::object clock(gl::Namespace g) { return gl::call_method(g(kTimeName), kTimeName); }

constinit gl::Lazy kJsonDumps("json.dumps");
constinit gl::Lazy kNumpyEncoder("zyvratoolkit.utils.misc_utils.NumpyEncoder");
constinit gl::Lazy kFsencode("os.fsencode");

bool more_than(py::handle count, long threshold) { return count > py::int_(threshold); }

// ---- filtered signals ------------------------------------------------------------------

// The growth state of one filtered signal, kept in the Scheduler's private attribute
// "_filtered_tables" as [table, filled columns, array last handed out]: the table is a
// capsule owning the core's growing table, and the array handed out is a view of its filled
// columns that keeps the table alive.
constexpr const char* kTableName = "zyvratoolkit.streamer.filtered_table";

py::list empty_slot() { return py::cast(std::vector<py::object>{py::none(), py::int_(0), py::none()}); }

bool is_table_input(py::handle a) {
    return gl::is_array_of<double>(a) && py::reinterpret_borrow<py::array>(a).ndim() == 2;
}

py::ssize_t rows_of(py::handle a) { return py::reinterpret_borrow<py::array>(a).shape(0); }

zsess::GrowingTable* table_in(py::handle held) {
    return gl::capsule_pointer<zsess::GrowingTable>(held, kTableName);
}

py::capsule new_table(std::size_t rows, std::size_t min_columns) {
    auto table = std::make_unique<zsess::GrowingTable>(rows, min_columns);
    py::capsule owner(table.get(), kTableName,
                      [](void* p) { delete static_cast<zsess::GrowingTable*>(p); });
    table.release();
    return owner;
}

zsess::Block block_of(const gl::Float64View& v) {
    return {v.data(), v.shape(0), v.shape(1), v.stride(0), v.stride(1)};
}

// The filled columns of the table `owner` holds, as a float64 array that keeps it alive.
py::array filled_part(py::handle owner) {
    const zsess::GrowingTable& t = *table_in(owner);
    const auto row_bytes = static_cast<py::ssize_t>(t.row_step() * sizeof(double));
    return py::array(py::dtype::of<double>(),
                     {static_cast<py::ssize_t>(t.rows()), static_cast<py::ssize_t>(t.columns())},
                     {row_bytes, static_cast<py::ssize_t>(sizeof(double))}, t.data(), owner);
}

// The filtered signal `previous` with `fresh` appended along the samples: the value of
// numpy.concatenate((previous, fresh), axis=1) as a new array, without copying the history
// whenever `previous` is the array this slot handed out last.
py::object append_columns(py::list slot, py::object previous, py::object fresh) {
    const bool ours = !slot[2].is_none() && previous.is(slot[2]) && table_in(slot[0]);
    if (!ours || !is_table_input(fresh) || !is_table_input(previous) ||
        rows_of(previous) != rows_of(fresh)) {
        py::object joined = gl::lazy("numpy.concatenate")(py::make_tuple(previous, fresh),
                                                          py::arg("axis") = 1);
        slot[0] = py::none();
        slot[2] = py::none();
        if (!is_table_input(joined)) return joined;
        previous = joined;
        fresh = py::none();
    }
    py::object owner = slot[0];
    if (fresh.is_none()) {
        // A new table from the joined signal.
        gl::Float64View all(previous);
        owner = new_table(all.shape(0), all.shape(1));
        table_in(owner)->append(block_of(all));
    } else {
        gl::Float64View add(fresh);
        zsess::GrowingTable* table = table_in(owner);
        if (!table->append(block_of(add))) {
            // Only past the table's reservation (months of columns): move once.
            gl::Float64View all(previous);
            owner = new_table(all.shape(0), 2 * (all.shape(1) + add.shape(1)));
            table = table_in(owner);
            table->append(block_of(all));
            table->append(block_of(add));
        }
    }
    py::array out = filled_part(owner);
    slot[0] = owner;
    slot[1] = py::int_(table_in(owner)->columns());
    slot[2] = out;
    return out;
}

// ---- the Scheduler ---------------------------------------------------------------------

void update_1s(gl::Namespace g, py::object self) {
    self.attr(kSessionDur) = clock(g) - py::object(self.attr(kStartTime));
    py::object flow = self.attr(kFlowName);
    py::object window =
        gl::call_method(flow, kGetLastWindow, {}, kWindowInSeconds, py::int_(1));
    if (!more_than(flow.attr(kExperiment).attr(kEegDataSize), dev::eeg_samples_in(1))) return;
    gl::call_method(self.attr(kStateName), kUpdate1s, {}, kData1s, window);
    py::object parts = gl::call_method(flow.attr(kComponents), kFilter, {window});
    const std::array<py::object, 3> fresh = gl::unpack<3>(parts);
    const auto& names = kFilteredNames;
    py::object held = py::getattr(self, kFilteredTables, py::none());
    py::list tables;
    if (py::isinstance<py::list>(held) && py::len(held) == 3) {
        tables = held;
    } else {
        for (int k = 0; k < 3; ++k) tables.append(empty_slot());
        self.attr(kFilteredTables) = tables;
    }
    if (gl::as_index(self.attr(names[0]).attr(kSize)) == 0) {
        for (int k = 0; k < 3; ++k) {
            self.attr(names[k]) = fresh[k];
            tables[k] = empty_slot();
        }
        return;
    }
    py::object joined[3];
    for (int k = 0; k < 3; ++k) {
        joined[k] = append_columns(tables[k], self.attr(names[k]), fresh[k]);
    }
    // Readers see each signal replaced by a whole new array.
    for (int k = 0; k < 3; ++k) self.attr(names[k]) = joined[k];
}

void update_2s(py::object self) {
    py::object flow = self.attr("StreamingFLow");
    py::object w2 = flow.attr("get_last_window")(py::arg("window_in_seconds") = 2);
    py::object w30 = flow.attr("get_last_window")(py::arg("window_in_seconds") = 30);
    py::object count = flow.attr("experiment").attr("eeg_data_size");
    if (!more_than(count, dev::eeg_samples_in(2))) return;
    if (count.not_equal(py::object(self.attr("last_eeg_update_size")))) {
        self.attr("last_eeg_update_size") = count;
    } else {
        gl::print(kNotResponding);
        self.attr("stop")();
    }
    self.attr("STATE").attr("update_STATE_2s")(py::arg("data_2s") = w2, py::arg("data_30s") = w30,
                                               py::arg("streaming_flow") = flow);
}

void update_5s(py::object self) {
    py::object flow = self.attr("StreamingFLow");
    py::object w5 = flow.attr("get_last_window")(py::arg("window_in_seconds") = 5);
    if (!more_than(flow.attr("experiment").attr("eeg_data_size"), dev::eeg_samples_in(5))) return;
    self.attr("STATE").attr("update_STATE_5s")(py::arg("data_5s") = w5);
}

void update_30s(py::object self) {
    py::object flow = self.attr("StreamingFLow");
    py::object w30 = flow.attr("get_last_window")(py::arg("window_in_seconds") = 30);
    if (!more_than(flow.attr("experiment").attr("eeg_data_size"), dev::eeg_samples_in(30)))
        return;
    self.attr("STATE").attr("update_STATE_30s")(w30);
}

void tick(gl::Namespace g, py::object self) {
    self.attr(kSessionDur) = clock(g) - py::object(self.attr(kStartTime));
    static_assert(std::size(dev::state_update_periods) == std::size(kIntervalKeys));
    static_assert(dev::state_update_periods[0] == 1 && dev::state_update_periods[3] == 30);
    for (std::size_t i = 0; i < std::size(kIntervalKeys); ++i) {
        const int every = dev::state_update_periods[i];
        py::object last = py::object(self.attr(kLastUpdate))[kIntervalKeys[i].get()];
        // The 2-s update is also the check that EEG still arrives: its period is the module
        // attribute _eeg_check_period, read at every tick, so that tests can shorten it.
        py::object period = every == 2 ? py::object(g(kCheckPeriod)) : py::object(py::int_(every));
        if (!(clock(g) - last >= period)) continue;
        gl::call_method(self, kIntervalMethods[i]);
        py::object(self.attr(kLastUpdate))[kIntervalKeys[i].get()] = clock(g);
        if (every == 1) gl::call_method(self, kSaveData);
    }
}

// The JSON text of the states, then the file replaced whole; a value the encoder cannot
// write fails before the file is touched.
void write_state(gl::Namespace g, py::object self) {
    py::object states = self.attr(kStateName).attr(kAllStates);
    py::object dumps = g(kJsonName).attr(kDumps);
    py::object cls = g(kEncoderName);
    std::optional<std::string> text;
    // json.dumps' text made without its pure-Python encoder, as long as the session writes
    // with the json module and the encoder the package ships (a replacement of either is
    // honoured by asking it).
    if (dumps.is(kJsonDumps.get()) && g.still_binds(kEncoderName, kNumpyEncoder.get())) {
        py::object encoder;
        text = gl::json_text(states, 4, [&](py::handle obj) {
            if (!encoder) encoder = cls(py::arg("indent") = 4);
            return gl::call_method(encoder, kDefault, {obj});
        });
    }
    if (!text) {
        py::str made = dumps(states, py::arg("cls") = cls, py::arg("indent") = 4);
        text = py::bytes(gl::call_method(made, kEncode, {py::str("ascii")}));
    }
    py::object path =
        py::object(self.attr(kFlowName).attr(kDataPath)) + py::str("/state.json");
    const std::string where = py::bytes(kFsencode(path));
    gl::call_core_unlocked([&] { zfiles::replace_file(where, {text->data(), text->size()}); });
}

void save_data(gl::Namespace g, py::object self) {
    py::object lock = self.attr(kStateFileLock);
    gl::call_method(lock, kAcquire);
    try {
        write_state(g, self);
    } catch (...) {
        gl::call_method(lock, kRelease);
        throw;
    }
    gl::call_method(lock, kRelease);
}

// An error of a stop's step is shown as an uncaught one would be; the stop goes on. An
// error raised in C++ (an OSError of the file layer) carries no traceback, and one that
// cannot be shown at all (standard error closed) must not keep the session from ending.
void report(py::error_already_set& e) {
    if (!gl::is_exception(e)) throw;
    try {
        py::object value = e.value();
        gl::lazy("traceback.print_exception")(py::type::handle_of(value), value,
                                              value.attr("__traceback__"));
    } catch (py::error_already_set&) {
    }
}

[[noreturn]] void end_process(gl::Namespace g, int status) {
    zyvra::process_end::end_process(g("os"), status);
    std::_Exit(status);  // os._exit does not return; a stand-in for it might
}

[[noreturn]] void stop(gl::Namespace g, py::object self) {
    // Before start() there is no session folder: the attribute error comes before anything
    // is printed, and no stop is left pending.
    py::object folder = self.attr("StreamingFLow").attr("experiment_id_data_path");
    g("_stop_lock").attr("acquire")();
    gl::print("SAVED DATA IN: ", folder);
    // Waits for a tick's write in progress and is never released: no write starts after
    // this one, so none is cut off when the process ends.
    self.attr("_state_file_lock").attr("acquire")();
    try {
        write_state(g, self);
    } catch (py::error_already_set& e) {
        report(e);
    }
    if (self.attr("device_id").is_none()) end_process(g, 0);
    zyvra::process_end::flush_standard_streams();
    try {
        self.attr("StreamingFLow").attr("exit_signal_handler")();
    } catch (py::error_already_set& e) {
        report(e);
        end_process(g, 1);
    }
    end_process(g, 0);
}

void init_scheduler(gl::Namespace g, py::object self, py::object device_id, py::object data_folder,
                    py::object turn_off_light) {
    self.attr("device_id") = device_id;
    self.attr("data_folder") = data_folder;
    self.attr("StreamingFLow") =
        g("StreamingFLow")(py::arg("device_id") = device_id, py::arg("cache_folder") = data_folder,
                           py::arg("turn_off_light") = turn_off_light);
    self.attr("STATE") = g("StatesCalculator")();
    self.attr("action_queue") = py::list();
    py::dict last;
    for (const char* key : {"1s", "2s", "5s", "30s"}) last[key] = clock(g);
    self.attr("last_update") = last;
    self.attr("start_time") = clock(g);
    self.attr("session_dur") = py::int_(0);
    self.attr("filtered_eeg") = g("np").attr("array")(py::list());
    self.attr("filtered_eog") = g("np").attr("array")(py::list());
    self.attr("filtered_emg") = g("np").attr("array")(py::list());
    self.attr("last_eeg_update_size") = py::int_(0);
    self.attr("_state_file_lock") = g("threading").attr("Lock")();
}

// ---- the Streamer ----------------------------------------------------------------------

void init_streamer(gl::Namespace g, py::object self, py::object device_id, py::object data_folder,
                   py::object turn_off_light) {
    g("upload_log_file_in_thread")(device_id);
    zyvra::net::refuse_outdated(gl::truth(g("check_latest_version")()));
    self.attr("device_id") = device_id;
    self.attr("data_folder") = data_folder;
    self.attr("Scheduler") =
        g("Scheduler")(device_id, data_folder, py::arg("turn_off_light") = turn_off_light);
    self.attr("start_time") = clock(g);
    self.attr("active_session") = false;
}

void start(gl::Namespace g, py::object self) {
    self.attr("active_session") = true;
    py::object scheduler = self.attr("Scheduler");
    scheduler.attr("start")();
    py::object thread = g("threading").attr("Thread")(
        py::arg("target") = self.attr("state_calulating"), py::arg("name") = "state_cal");
    self.attr("state_calulating_thread") = thread;
    thread.attr("start")();
    self.attr("start_time") = scheduler.attr("StreamingFLow").attr("experimentID");
    scheduler.attr("STATE").attr("update_start_time")(self.attr("start_time"));
}

void state_calulating(gl::Namespace g, py::object self) {
    while (gl::truth(self.attr("active_session"))) {
        self.attr("Scheduler").attr("update_STATE")();
        g("time").attr("sleep")(1);
    }
}

py::dict data(py::object self) {
    py::object scheduler = self.attr("Scheduler");
    py::object flow = scheduler.attr("StreamingFLow");
    py::dict raw;
    for (auto [key, attr] : {std::pair{"EEG", "eeg"}, {"PPG", "ppg"}, {"IMU", "imu"},
                             {"HR", "hr"}, {"SPO2", "spo2"}}) {
        raw[key] = py::getattr(flow, attr, py::none());
    }
    py::dict filtered;
    for (auto [key, attr] : {std::pair{"EEG", "filtered_eeg"}, {"EOG", "filtered_eog"},
                             {"EMG", "filtered_emg"}}) {
        filtered[key] = py::getattr(scheduler, attr, py::none());
    }
    py::dict out;
    out["RAW"] = raw;
    out["FILTERED"] = filtered;
    return out;
}

template <typename F>
void def_property(py::object cls, const char* name, F&& getter, const char* doc) {
    py::cpp_function fget(std::forward<F>(getter), py::name(name));
    cls.attr(name) = gl::lazy("builtins.property")(fget, py::none(), py::none(), doc);
}

const char* const kStreamerDoc = R"(Streamer(device_id=None, data_folder=None, turn_off_light=True)

One live session with one headband: start() it, read DATA, SCORES and session_dur while it
runs, and end it with stop() (or the key "q" through keyboard_handler). The session ends the
process.
)";

const char* const kSchedulerDoc = R"(Scheduler(device_id=None, data_folder=None, turn_off_light=True)

The main loop body of a live session: owns the streaming flow and the states calculator, runs
the 1, 2, 5 and 30 second updates on each tick and writes state.json.
)";

}  // namespace

ZYVRA_MODULE(streamer, m) {
    m.doc() =
        "A live session with one headband: Streamer(device_id, data_folder) with start(),\n"
        "DATA, SCORES, session_dur and stop(), which ends the process; its Scheduler runs the\n"
        "1, 2, 5 and 30 second updates.";
    gl::bind(m, "os", gl::import("os"));
    gl::bind(m, "time", gl::import("time"));
    gl::bind(m, "json", gl::import("json"));
    gl::bind(m, "threading", gl::import("threading"));
    gl::bind(m, "np", gl::import("numpy"));
    gl::bind(m, "StreamingFLow", gl::import_name("zyvratoolkit.RawStream", "StreamingFLow"));
    gl::bind(m, "StatesCalculator", gl::import_name("zyvratoolkit.STATE", "StatesCalculator"));
    gl::bind(m, "check_latest_version",
             gl::import_name("zyvratoolkit.utils.service_link", "check_latest_version"));
    gl::bind(m, "upload_log_file_in_thread",
             gl::import_name("zyvratoolkit.utils.service_link", "upload_log_file_in_thread"));
    gl::bind(m, "NumpyEncoder", gl::import_name("zyvratoolkit.utils.misc_utils", "NumpyEncoder"));
    const gl::Namespace g(m);
    // One stop per process, whichever Streamer or thread asks first.
    gl::bind(m, "_stop_lock", g("threading").attr("Lock")());
    gl::bind(m, "_eeg_check_period", py::int_(2));

    py::object streamer = gl::make_class(m, "Streamer", kStreamerDoc);
    gl::def_method(
        streamer, "__init__",
        [g](py::object self, py::object device_id, py::object data_folder,
            py::object turn_off_light) {
            init_streamer(g, self, device_id, data_folder, turn_off_light);
        },
        "Streamer.__init__(self, device_id=None, data_folder=None, turn_off_light=True)",
        py::arg("device_id") = py::none(), py::arg("data_folder") = py::none(),
        py::arg("turn_off_light") = true);
    def_property(
        streamer, "SCORES",
        [](py::object self) { return self.attr("Scheduler").attr("STATE").attr("all_states"); },
        "The states calculator's all_states dictionary itself (not a copy).");
    def_property(
        streamer, "session_dur",
        [](py::object self) { return self.attr("Scheduler").attr("session_dur"); },
        "Seconds since the session was set up, as of the last tick (0 before it).");
    def_property(streamer, "DATA", &data,
                 "A new dictionary of the live arrays: RAW (EEG, PPG, IMU, HR, SPO2 buffer views) "
                 "and FILTERED (EEG, EOG, EMG components).");
    gl::def_method(
        streamer, "start", [g](py::object self) { start(g, self); }, "Streamer.start(self)");
    gl::def_method(
        streamer, "keyboard_handler",
        [](py::object self, py::object event) {
            if (!py::object(event.attr("name")).equal(py::str("q"))) return;
            gl::print("Trigger quit");
            self.attr("active_session") = false;
            self.attr("stop")();
        },
        "Streamer.keyboard_handler(self, event)", py::arg("event"));
    gl::def_method(
        streamer, "stop", [](py::object self) { self.attr("Scheduler").attr("stop")(); },
        "Streamer.stop(self)");
    gl::def_method(
        streamer, "state_calulating", [g](py::object self) { state_calulating(g, self); },
        "Streamer.state_calulating(self)");

    py::object scheduler = gl::make_class(m, "Scheduler", kSchedulerDoc);
    gl::def_method(
        scheduler, "__init__",
        [g](py::object self, py::object device_id, py::object data_folder,
            py::object turn_off_light) {
            init_scheduler(g, self, device_id, data_folder, turn_off_light);
        },
        "Scheduler.__init__(self, device_id=None, data_folder=None, turn_off_light=True)",
        py::arg("device_id") = py::none(), py::arg("data_folder") = py::none(),
        py::arg("turn_off_light") = true);
    gl::def_method(
        scheduler, "start",
        [](py::object self) { self.attr("StreamingFLow").attr("start_streaming")(); },
        "Scheduler.start(self)");
    gl::def_method(
        scheduler, "update_STATE", [g](py::object self) { tick(g, self); },
        "Scheduler.update_STATE(self)");
    gl::def_method(
        scheduler, "update_STATE_1s", [g](py::object self) { update_1s(g, self); },
        "Scheduler.update_STATE_1s(self)");
    gl::def_method(scheduler, "update_STATE_2s", &update_2s, "Scheduler.update_STATE_2s(self)");
    gl::def_method(scheduler, "update_STATE_5s", &update_5s, "Scheduler.update_STATE_5s(self)");
    gl::def_method(scheduler, "update_STATE_30s", &update_30s,
                   "Scheduler.update_STATE_30s(self)");
    gl::def_method(
        scheduler, "save_data", [g](py::object self) { save_data(g, self); },
        "Scheduler.save_data(self)");
    gl::def_method(
        scheduler, "stop", [g](py::object self) { stop(g, self); }, "Scheduler.stop(self)");
}
