#include "streaming_flow.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <zyvra/stream/replay.hpp>

#include "binding.hpp"
#include "bluetooth_service.hpp"
#include "callables.hpp"
#include "coroutine.hpp"
#include "errors.hpp"
#include "fastcall.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "process_end.hpp"
#include "pyrules.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zs = zyvra::stream;

namespace zyvra::rawstream {

namespace {

// ---------------------------------------------------------------------------------------
// Module namespace

py::object attr_or_none(py::handle obj, const char* name) {
    return py::getattr(obj, name, py::none());
}

py::object now(const gl::Namespace& g) { return g("time").attr("time")(); }

void sleep(const gl::Namespace& g, py::handle seconds) { g("time").attr("sleep")(seconds); }

// A thread of the session: never a daemon, so the process lives as long as the session.
py::object make_thread(const gl::Namespace& g, const char* name, py::object target,
                       py::tuple args = py::tuple()) {
    return g("threading")
        .attr("Thread")(py::arg("name") = name, py::arg("target") = target,
                        py::arg("args") = args, py::arg("daemon") = false);
}

bool is_current_thread(const gl::Namespace& g, py::handle thread) {
    return thread.is(g("threading").attr("current_thread")());
}

// Waits for a started thread to end (not for the calling thread itself).
void join_if_running(const gl::Namespace& g, py::handle thread) {
    if (thread.is_none() || !gl::truth(thread.attr("is_alive")())) return;
    if (is_current_thread(g, thread)) return;
    thread.attr("join")();
}

// ---------------------------------------------------------------------------------------
// Signals, in the order a pass visits them

enum class Layout {
    kEeg,    // (device timestamp, sequence number, samples) -> add(samples, receive, device ts)
    kBlock,  // (device timestamp, samples)                  -> add(samples, receive)
    kVital,  // (device timestamp, value, last byte)         -> add(value, receive, last byte)
};

struct Signal {
    const char* name;  // as the recorder's messages name it
    Layout layout;
};

constexpr Signal kSignals[] = {
    {"EEG", Layout::kEeg}, {"IMU", Layout::kBlock}, {"PPG", Layout::kBlock},
    {"HR", Layout::kVital}, {"SpO2", Layout::kVital},
};

std::size_t items_of(Layout l) { return l == Layout::kBlock ? 2 : 3; }

// What the pump looks up for each signal of kSignals, in the same order, as strings made once
// (gl::Name): the link's packet queue, its receive-time list and its decoder, the module's
// channel count passed as n_channels (none for the vitals) and the recorder's append.
struct SignalNames {
    gl::Name queue, times, decoder, channels, add;
    bool has_channels;
};

constinit SignalNames kSignalNames[] = {
    {gl::Name("raw_eeg_data"), gl::Name("raw_eeg_pc_timestamps"),
     gl::Name("get_data_from_eeg_binary_packet"), gl::Name("num_eeg_channels"),
     gl::Name("add_eeg_data"), true},
    {gl::Name("raw_imu_data"), gl::Name("raw_imu_pc_timestamps"),
     gl::Name("get_data_from_imu_binary_packet"), gl::Name("num_imu_channels"),
     gl::Name("add_imu_data"), true},
    {gl::Name("raw_ppg_data"), gl::Name("raw_ppg_pc_timestamps"),
     gl::Name("get_data_from_ppg_binary_packet"), gl::Name("num_ppg_channels"),
     gl::Name("add_ppg_data"), true},
    {gl::Name("raw_hr_data"), gl::Name("raw_hr_pc_timestamps"),
     gl::Name("get_data_from_hr_binary_packet"), gl::Name(""), gl::Name("add_hr_data"), false},
    {gl::Name("raw_spo2_data"), gl::Name("raw_spo2_pc_timestamps"),
     gl::Name("get_data_from_spo2_binary_packet"), gl::Name(""), gl::Name("add_spo2_data"), false},
};
static_assert(std::size(kSignalNames) == std::size(kSignals));

constinit gl::Name kNChannels("n_channels"), kPop("pop"), kIsSet("is_set"),
    kPumpStop("_pump_stop"), kDataSaved("DATA_SAVED"), kBleStack("Ble_stack"),
    kExperimentName("experiment"), kSaveFrequency("data_save_frequency"),
    kSaveData("save_data"), kTimeModule("time"), kTimeFunction("time");

// ---------------------------------------------------------------------------------------
// Buffer views

struct ViewNames {
    gl::Name attr, data, size;
};

constinit ViewNames kViewNames[] = {
    {gl::Name("eeg"), gl::Name("eeg_data"), gl::Name("eeg_data_size")},
    {gl::Name("imu"), gl::Name("imu_data"), gl::Name("imu_data_size")},
    {gl::Name("ppg"), gl::Name("ppg_data"), gl::Name("ppg_data_size")},
    {gl::Name("hr"), gl::Name("hr_data"), gl::Name("hr_data_size")},
    {gl::Name("spo2"), gl::Name("spo2_data"), gl::Name("spo2_data_size")},
};

// Each view becomes a new view of the recorder's rows recorded so far: never changed in place,
// so a reader on another thread holds either the old or the new one, whole.
void refresh_views(py::handle self, py::handle experiment) {
    for (const ViewNames& v : kViewNames) {
        py::object data = experiment.attr(v.data);
        py::object size = experiment.attr(v.size);
        self.attr(v.attr) = data[py::slice(py::none(), size, py::none())];
    }
}

// Calls one of the recorder's appends. The recorder prints its own line for an error it
// meets ("Error adding EEG data: ..."); such a packet or block is dropped and the session
// goes on. Interrupts and exit requests pass.
template <typename Call>
void append_or_drop(Call&& call) {
    try {
        call();
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
    }
}

// ---------------------------------------------------------------------------------------
// One packet: decode, then record

enum class Outcome { kDropped, kRecorded };

Outcome record_packet(const gl::Namespace& g, py::handle link, py::handle experiment,
                      std::size_t k, py::handle packet, py::handle receive_time) {
    const Signal& s = kSignals[k];
    const SignalNames& names = kSignalNames[k];
    py::object result =
        names.has_channels ? gl::call_method(link, names.decoder, {packet}, kNChannels, g(names.channels))
                   : gl::call_method(link, names.decoder, {packet});
    std::array<py::object, 3> items;
    gl::unpack(result, std::span<py::object>(items.data(), items_of(s.layout)));
    // The link's decoders answer a malformed packet with None in place of its timestamp:
    // it never becomes samples.
    if (items[0].is_none()) {
        gl::print(py::str("Malformed {} packet dropped").format(s.name));
        return Outcome::kDropped;
    }
    append_or_drop([&] {
        switch (s.layout) {
            case Layout::kEeg:
                gl::call_method(experiment, names.add, {items[2], receive_time, items[0]});
                break;
            case Layout::kBlock:
                gl::call_method(experiment, names.add, {items[1], receive_time});
                break;
            case Layout::kVital:
                gl::call_method(experiment, names.add, {items[1], receive_time, items[2]});
                break;
        }
    });
    return Outcome::kRecorded;
}

// ---------------------------------------------------------------------------------------
// Packet pump ("ble_stream")

void pump(py::object self, const gl::Namespace& g) {
    // The time is looked up as time.time at every use, as the module's own code would.
    auto clock_now = [&] { return gl::call_method(g(kTimeModule), kTimeFunction); };
    py::object clock = clock_now();
    py::object stop = self.attr(kPumpStop);
    const py::float_ idle_sleep(0.03);
    const py::int_ front(0);
    for (;;) {
        if (gl::truth(gl::call_method(stop, kIsSet))) return;
        self.attr(kDataSaved) = py::bool_(false);
        bool update = false;
        py::object link = self.attr(kBleStack);
        py::object experiment = self.attr(kExperimentName);
        if (py::len(link.attr(kSignalNames[0].queue)) == 0) sleep(g, idle_sleep);
        for (std::size_t k = 0; k < std::size(kSignals); ++k) {
            py::object queue = link.attr(kSignalNames[k].queue);
            if (py::len(queue) == 0) continue;
            // The packet first, then its receive time: the link appends them the other way
            // round, so the time of a packet found here is always there already.
            py::object packet = gl::call_method(queue, kPop, {front});
            py::object receive_time =
                gl::call_method(link.attr(kSignalNames[k].times), kPop, {front});
            if (record_packet(g, link, experiment, k, packet, receive_time) == Outcome::kRecorded)
                update = true;
        }
        if (!update) continue;
        refresh_views(self, experiment);
        py::object current = clock_now();
        if (current - clock > g(kSaveFrequency)) {
            gl::call_method(experiment, kSaveData);
            clock = current;
            self.attr(kDataSaved) = py::bool_(true);
        }
    }
}

// Asks the pump to end and waits until it has: from then on nothing else takes packets from
// the queues or writes into the recorder. A pump that never started or already ended is not
// waited for.
void stop_pump(py::handle self, const gl::Namespace& g) {
    py::object stop = attr_or_none(self, "_pump_stop");
    if (!stop.is_none()) stop.attr("set")();
    join_if_running(g, attr_or_none(self, "stream_thread"));
}

// ---------------------------------------------------------------------------------------
// Link start-up

// The link thread is started right after the headband is found, but it waits at this gate
// until the session exists: if creating the session fails, the link is called off and its
// thread ends without ever connecting, so no session leaves a live link behind.
void open_link_gate(py::handle self) {
    py::object gate = attr_or_none(self, "_link_gate");
    if (!gate.is_none()) gate.attr("set")();
}

void cancel_link(py::handle self, const gl::Namespace& g) {
    self.attr("_link_cancelled") = py::bool_(true);
    open_link_gate(self);
    join_if_running(g, attr_or_none(self, "init_thread"));
}

// ---------------------------------------------------------------------------------------
// Stop

// Records what is still queued, one signal after the other, each from a snapshot taken when
// its turn comes (packets copied, then their receive times: the link appends a packet's time
// before the packet, so the first n times belong to the n packets).
void drain(py::handle self, const gl::Namespace& g) {
    py::object link = self.attr("Ble_stack");
    py::object copy = g("copy");
    for (std::size_t k = 0; k < std::size(kSignals); ++k) {
        const Signal& s = kSignals[k];
        py::list packets = copy.attr("deepcopy")(link.attr(kSignalNames[k].queue));
        py::list times = copy.attr("copy")(link.attr(kSignalNames[k].times));
        while (py::len(packets) > 0) {
            try {
                py::object packet = packets.attr("pop")(0);
                py::object receive_time = times.attr("pop")(0);
                record_packet(g, link, self.attr("experiment"), k, packet, receive_time);
            } catch (py::error_already_set& e) {
                if (!gl::is_exception(e)) throw;
                gl::print(py::str("Could not record a queued {} packet: {}")
                              .format(s.name, e.value()));
            }
        }
    }
}

enum class Step { kDone, kFailed, kInterrupted };

// Runs one step of the stop. An Exception-family error is printed as `prefix` followed by the
// error (when there is a prefix) and the stop goes on; anything else (an interrupt, an exit
// request) ends the step the same way, unprinted.
template <typename F>
Step stop_step(const char* prefix, F&& step) {
    try {
        step();
        return Step::kDone;
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) return Step::kInterrupted;
        if (prefix) {
            try {
                gl::print(py::str(prefix) + py::str(e.value()));
            } catch (...) {
            }
        }
        return Step::kFailed;
    } catch (...) {
        return Step::kFailed;
    }
}

void exit_signal_handler(py::object self, const gl::Namespace& g) {
    py::object lock = g("_stop_lock");
    lock.attr("acquire")();
    py::object link;
    try {
        gl::print("Exiting...");
        link = self.attr("Ble_stack");
    } catch (...) {
        lock.attr("release")();
        throw;
    }

    // From here the process ends, whatever fails on the way; the exit status tells whether
    // the recording was saved whole.
    bool interrupted = false;
    auto run = [&](const char* prefix, auto&& step) {
        const Step r = stop_step(prefix, step);
        interrupted = interrupted || r == Step::kInterrupted;
        return r == Step::kDone;
    };
    // A pump that may still be running must not be drained beside.
    if (run("Error stopping the streaming thread: ", [&] { stop_pump(self, g); }))
        run(nullptr, [&] { drain(self, g); });
    const bool saved =
        run("Error saving data: ", [&] { self.attr("experiment").attr("save_data")(); });
    if (saved) run(nullptr, [&] { gl::print("Data saved"); });
    run("Error closing the link: ", [&] { link.attr("close")(); });
    // The link's own loop looks at its status every 0.1 s and sends the stop commands.
    run(nullptr, [&] { sleep(g, py::float_(0.5)); });
    zyvra::process_end::end_process(g("os"), saved && !interrupted ? 0 : 1);
    // Only a stand-in for os._exit returns.
    lock.attr("release")();
}

// ---------------------------------------------------------------------------------------
// Replay ("offline_stream")

py::object rows(py::handle array, zs::RowRange r) {
    return array[py::make_tuple(py::slice(py::int_(r.begin), py::int_(r.end), py::none()),
                                py::slice())];
}

std::size_t row_count(py::handle array) {
    return py::len(py::reinterpret_borrow<py::object>(array));
}

void replay(py::object self, const gl::Namespace& g, py::object frequency) {
    py::object source = self.attr("OfflineDataProcessor");
    const std::size_t eeg_rows = row_count(source.attr("eeg_full_data"));
    py::object eeg_rate = g("eeg_sampling_rate");
    const double duration = gl::to_float(py::int_(eeg_rows) / eeg_rate);
    py::object step = py::int_(1) / frequency;
    zs::ReplayClock clock(duration, gl::to_float(step));
    for (; clock.more(); clock.advance()) {
        const double start = clock.start();
        const double end = clock.end();
        py::float_ start_second(start);
        py::object experiment = self.attr("experiment");

        py::object eeg = source.attr("eeg_full_data");
        py::object eeg_block =
            rows(eeg, zs::block_rows(start, end, gl::to_float(g("eeg_sampling_rate")),
                                     row_count(eeg)));
        append_or_drop([&] {
            experiment.attr("add_eeg_data")(py::arg("data") = eeg_block,
                                            py::arg("pc_timestamp") = start_second,
                                            py::arg("timestamp") = start_second);
        });
        struct Other {
            const char* array;
            const char* rate;
            const char* add;
        };
        for (const Other& o : {Other{"imu_full_data", "imu_sampling_rate", "add_imu_data"},
                               Other{"ppg_full_data", "ppg_sampling_rate", "add_ppg_data"}}) {
            py::object data = source.attr(o.array);
            py::object block = rows(
                data, zs::block_rows(start, end, gl::to_float(g(o.rate)), row_count(data)));
            append_or_drop([&] {
                experiment.attr(o.add)(py::arg("data") = block,
                                       py::arg("timestamp") = start_second);
            });
        }
        refresh_views(self, experiment);
        sleep(g, step);
    }
}

// ---------------------------------------------------------------------------------------
// Window of the last seconds

struct WindowEntry {
    const char* key;
    const char* view;
    const char* rate;
};

constexpr WindowEntry kWindow[] = {
    {"EEG", "eeg", "eeg_sampling_rate"}, {"IMU", "imu", "imu_sampling_rate"},
    {"PPG", "ppg", "ppg_sampling_rate"}, {"HR", "hr", "hr_sampling_rate"},
    {"SPO2", "spo2", "spo2_sampling_rate"},
};

// kWindow's names as Python strings made once: strings made anew on every call are hashed
// anew on every lookup, a good part of a call's cost. Never freed (the interpreter may be
// gone by then).
struct WindowNames {
    py::str key, view, rate;
};

const std::array<WindowNames, std::size(kWindow)>& window_names() {
    static const auto* names = [] {
        auto* n = new std::array<WindowNames, std::size(kWindow)>;
        for (std::size_t i = 0; i < std::size(kWindow); ++i)
            (*n)[i] = {py::str(kWindow[i].key), py::str(kWindow[i].view),
                       py::str(kWindow[i].rate)};
        return n;
    }();
    return *names;
}

py::dict get_last_window(py::object self, const gl::Namespace& g, py::object seconds) {
    py::dict window;
    const auto& names = window_names();
    for (std::size_t i = 0; i < std::size(kWindow); ++i) {
        const WindowEntry& e = kWindow[i];
        const WindowNames& name = names[i];
        py::object view = self.attr(name.view);
        // The product first, then truncation toward zero: 125 * 0.5 = 62.5 gives 62. Plain
        // numbers are multiplied here: the window is taken every second of a session.
        py::object rate = g(name.rate);
        if (const auto plain = gl::plain_samples_in(rate, seconds)) {
            window[name.key] = *plain > 0 ? view[py::slice(py::int_(-*plain), py::none(), py::none())]
                                       : view[py::slice(py::int_(0), py::int_(0), py::none())];
            continue;
        }
        py::int_ n(rate * seconds);
        if (n > py::int_(0)) {
            window[e.key] = view[py::slice(-n, py::none(), py::none())];
        } else {
            // Shorter than one sample period, or not a window at all: no rows (a negative
            // start would instead count from the front).
            window[e.key] = view[py::slice(py::int_(0), py::int_(0), py::none())];
        }
    }
    return window;
}

// The module namespace get_last_window reads its rates from: the window is taken every
// second of a session, so it is bound as a fast-call method, which carries no namespace of
// its own. Set when the class is bound (again if the module initialises twice).
gl::Namespace* window_namespace = nullptr;

py::object get_last_window_entry(py::handle self, const gl::FastArgs& args) {
    py::object seconds = args.given(0) ? py::reinterpret_borrow<py::object>(args[0])
                                       : py::object(py::int_(1));
    return get_last_window(py::reinterpret_borrow<py::object>(self), *window_namespace, seconds);
}

constexpr gl::FastMethod kGetLastWindow{
    "get_last_window", {"window_in_seconds"}, 0,
    "StreamingFLow.get_last_window(self, window_in_seconds=1)\n"
    "The last window_in_seconds of every signal: views of the recording under the keys\n"
    "'EEG', 'IMU', 'PPG', 'HR' and 'SPO2', one row per sample."};

// ---------------------------------------------------------------------------------------
// Set-up

void set_up(py::object self, const gl::Namespace& g, py::object device_id, py::object cache_folder,
            py::object source, py::object data_folder, py::object s3_prefix,
            py::object is_split_brain_signal, py::object turn_off_light) {
    self.attr("device_id") = device_id;
    self.attr("cache_folder") = cache_folder;
    self.attr("experimentID") = py::none();
    if (!device_id.is_none()) {
        self.attr("Ble_stack") =
            g("BLE_device_instance")(py::arg("turn_off_light") = turn_off_light);
        self.attr("_pump_stop") = g("threading").attr("Event")();
    } else {
        self.attr("data_folder") = data_folder;
        self.attr("source") = source;
        self.attr("s3_prefix") = s3_prefix;
    }
    self.attr("GetRawBrainComponents") =
        gl::truth(is_split_brain_signal) ? g("GetRawBrainComponents")() : py::none();
}

void connect2device(py::object self, const gl::Namespace& g, py::object device_id) {
    py::object address;
    try {
        address = g("asyncio").attr("run")(g("get_ble_device_address")(device_id));
    } catch (py::error_already_set& e) {
        // One line and status 1, as for a headband that is not found.
        if (!zyvra::bluetooth_service::is_unreachable(e)) throw;
        gl::raise_system_exit(py::str(zyvra::bluetooth_service::kUnreachable));
    }
    if (address.is_none()) {
        gl::raise_system_exit(py::str("Unable to find device {}").format(device_id));
    }
    gl::print("Connecting ....");
    py::object thread = make_thread(g, "ble_initializer", self.attr("_ble_initializer"),
                                    py::make_tuple(address));
    self.attr("init_thread") = thread;
    thread.attr("start")();
}

void ble_initializer(py::object self, const gl::Namespace& g, py::object address) {
    py::object gate = attr_or_none(self, "_link_gate");
    if (!gate.is_none()) {
        gate.attr("wait")();
        if (gl::truth(attr_or_none(self, "_link_cancelled"))) return;
    }
    g("asyncio").attr("run")(self.attr("Ble_stack").attr("main")(address));
}

void create_experiment(py::object self, const gl::Namespace& g, py::object device_id,
                       py::object cache_folder) {
    if (cache_folder.is_none()) cache_folder = py::str("./cache");
    py::str id(now(g));
    self.attr("experimentID") = id;
    py::object path = g("os").attr("path").attr("join")(cache_folder, id);
    self.attr("experiment_id_data_path") = path;
    self.attr("experiment") = g("Experiment")(
        py::arg("max_streaming_time_s") = g("max_streaming_time_s"),
        py::arg("params") = g("all_params"), py::arg("device_id") = device_id,
        py::arg("experiment_id") = path);
}

py::bool_ start_pump_thread(py::object self, const gl::Namespace& g) {
    gl::print("Starting streaming ....");
    try {
        py::object thread =
            make_thread(g, "ble_stream", self.attr("_streaming_data_ble_to_databucket"));
        self.attr("stream_thread") = thread;
        thread.attr("start")();
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        // start_streaming raises it, once it has stopped the link.
        self.attr("_pump_start_error") = e.value();
        return py::bool_(false);
    }
}

void start_streaming(py::object self, const gl::Namespace& g) {
    py::object device_id = self.attr("device_id");
    py::object cache_folder = self.attr("cache_folder");
    if (device_id.is_none()) {
        self.attr("OfflineDataProcessor") = g("OfflineData")(
            py::arg("data_folder") = self.attr("data_folder"),
            py::arg("source") = self.attr("source"), py::arg("s3_prefix") = self.attr("s3_prefix"));
        self.attr("_createExperiment")(py::none(), py::arg("cache_folder") = cache_folder);
        self.attr("start_stream_offline_data")();
        refresh_views(self, self.attr("experiment"));
        return;
    }

    self.attr("_link_gate") = g("threading").attr("Event")();
    self.attr("_link_cancelled") = py::bool_(false);
    self.attr("connect2device")(device_id);
    try {
        self.attr("_createExperiment")(device_id, py::arg("cache_folder") = cache_folder);
        if (!gl::truth(self.attr("start_streaming_data_ble_to_databucket")())) {
            py::object error = attr_or_none(self, "_pump_start_error");
            if (error.is_none())
                throw py::value_error("the packet pump thread could not be started");
            gl::raise_instance(error);
        }
        refresh_views(self, self.attr("experiment"));
    } catch (...) {
        // Nothing of the session may outlive the error: the pump is stopped and the link
        // thread ends without connecting. What the error is stays as it was.
        stop_step(nullptr, [&] { stop_pump(self, g); });
        stop_step(nullptr, [&] { cancel_link(self, g); });
        throw;
    }
    open_link_gate(self);
}

}  // namespace

void bind_streaming_flow(py::module_& m) {
    const gl::Namespace g(m);
    // One stop per process: re-entrant, so the session controller's stop may hold it on the
    // thread that then calls exit_signal_handler.
    gl::bind(m, "_stop_lock", gl::import("threading").attr("RLock")());

    py::object cls = gl::make_class(m, "StreamingFLow");
    gl::def_method(
        cls, "__init__",
        [g](py::object self, py::object device_id, py::object cache_folder, py::object source,
            py::object data_folder, py::object s3_prefix, py::object is_split_brain_signal,
            py::object turn_off_light) {
            set_up(self, g, device_id, cache_folder, source, data_folder, s3_prefix,
                   is_split_brain_signal, turn_off_light);
        },
        "StreamingFLow.__init__(self, device_id=None, cache_folder='./cache', source=None, "
        "data_folder=None, s3_prefix=None, is_split_brain_signal=True, turn_off_light=False)",
        py::arg("device_id") = py::none(), py::arg("cache_folder") = "./cache",
        py::arg("source") = py::none(), py::arg("data_folder") = py::none(),
        py::arg("s3_prefix") = py::none(), py::arg("is_split_brain_signal") = true,
        py::arg("turn_off_light") = false);

    gl::def_method(
        cls, "start_streaming", [g](py::object self) { start_streaming(self, g); },
        "StreamingFLow.start_streaming(self)\n"
        "Find and connect the headband (or load the stored recording), create the session\n"
        "folder and its recorder, and start the thread that feeds it.");

    window_namespace = new gl::Namespace(g);  // lives as long as the process
    gl::def_fast_method<kGetLastWindow, get_last_window_entry>(cls);

    gl::def_method(
        cls, "_ble_initializer",
        [g](py::object self, py::object address) { ble_initializer(self, g, address); },
        "StreamingFLow._ble_initializer(self, address)", py::arg("address"));

    gl::def_method(
        cls, "connect2device",
        [g](py::object self, py::object device_id) { connect2device(self, g, device_id); },
        "StreamingFLow.connect2device(self, device_id)", py::arg("device_id"));

    gl::def_method(
        cls, "_createExperiment",
        [g](py::object self, py::object device_id, py::object cache_folder) {
            create_experiment(self, g, device_id, cache_folder);
        },
        "StreamingFLow._createExperiment(self, device_id, cache_folder=None)",
        py::arg("device_id"), py::arg("cache_folder") = py::none());

    gl::def_method(
        cls, "start_streaming_data_ble_to_databucket",
        [g](py::object self) { return start_pump_thread(self, g); },
        "StreamingFLow.start_streaming_data_ble_to_databucket(self)");

    gl::def_method(
        cls, "_streaming_data_ble_to_databucket", [g](py::object self) { pump(self, g); },
        "StreamingFLow._streaming_data_ble_to_databucket(self)");

    gl::def_method(
        cls, "start_stream_offline_data",
        [g](py::object self) {
            py::object thread =
                make_thread(g, "offline_stream", self.attr("_to_streaming_offline_data"));
            self.attr("offline_stream_thread") = thread;
            thread.attr("start")();
        },
        "StreamingFLow.start_stream_offline_data(self)");

    gl::def_method(
        cls, "_to_streaming_offline_data",
        [g](py::object self, py::object frequency) { replay(self, g, frequency); },
        "StreamingFLow._to_streaming_offline_data(self, frequency=10)",
        py::arg("frequency") = 10);

    gl::def_method(
        cls, "exit_signal_handler", [g](py::object self) { exit_signal_handler(self, g); },
        "StreamingFLow.exit_signal_handler(self)\n"
        "End the session and the process: record every packet still queued, save the\n"
        "recording, stop the headband's streams and exit.");
}

}  // namespace zyvra::rawstream
