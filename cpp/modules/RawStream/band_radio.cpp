// zyvratoolkit.RawStream.band_radio: the GATT link to one headband. Finds a headband by
// its advertised name, holds the connection, starts and stops its streams on request,
// queues every notification with its receive time and decodes the queued packets.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/link/gatt.hpp>
#include <zyvra/link/packets.hpp>

#include <cstring>
#include <mutex>

#include "arrays.hpp"
#include "binding.hpp"
#include "casters.hpp"
#include "coroutine.hpp"
#include "errors.hpp"
#include "fastcall.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zl = zyvra::link;

namespace {

// ---------------------------------------------------------------------------------------
// Results

// The rejection result's block: no samples, float64, as numpy builds it from empty lists.
py::array empty_float_block(long columns) { return gl::new_array<double>({0, columns}); }

// The value goes into Python as unsigned, so a timestamp or sequence of 0xFFFFFFFF reads as
// 4294967295 and not as -1.
py::object uint(std::uint32_t v) { return py::int_(v); }

// ---------------------------------------------------------------------------------------
// Decoders

py::tuple decode_eeg(zl::PacketView packet, long n_channels) {
    zl::EegHead head{};
    // Decoded on the stack first, so that a refused packet costs no result array. The two results
    // differ in shape and type: a refusal has n_channels columns of float64, an accepted packet
    // eeg_channels columns of int64.
    std::int64_t values[zl::eeg_samples * zl::eeg_channels];
    if (zl::decode_eeg(packet, n_channels, head, values) != zl::Reject::kNone)
        return py::make_tuple(py::none(), py::none(), empty_float_block(n_channels));
    py::array block = gl::new_array<std::int64_t>({zl::eeg_samples, zl::eeg_channels});
    // sizeof(values) is the byte size of the whole table because values is an array here, not a
    // pointer. The block above has the same element count and type, and both must change together.
    std::memcpy(gl::data_of<std::int64_t>(block), values, sizeof(values));
    return gl::tuple_of({uint(head.timestamp), uint(head.sequence), std::move(block)});
}

py::tuple decode_imu(zl::PacketView packet, long n_channels, double scaling_factor) {
    std::uint32_t ts = 0;
    // Decoded straight into the result block (it is dropped if the packet is refused).
    py::array block = gl::new_array<double>({zl::imu_samples, zl::imu_axes});
    std::span<double, zl::imu_samples * zl::imu_axes> values(gl::data_of<double>(block),
                                                             zl::imu_samples * zl::imu_axes);
    // A refusal gives two items, None and an empty block, where decode_eeg gives three: this
    // decoder returns no sequence number.
    if (zl::decode_imu(packet, n_channels, scaling_factor, ts, values) != zl::Reject::kNone)
        return py::make_tuple(py::none(), empty_float_block(n_channels));
    return gl::tuple_of({uint(ts), std::move(block)});
}

// Returns the timestamp and a rows-by-3 block. The row count comes from the packet, so the decoder
// writes to a scratch buffer first and the result is allocated once the count is known.
py::tuple decode_ppg(zl::PacketView packet, long n_channels) {
    std::int64_t buffer[3 * 13 * 3];
    std::vector<std::int64_t> big;
    std::span<std::int64_t> out(buffer, std::size(buffer));
    // The scratch space must hold the largest row count this n_channels allows, not just the rows
    // of this packet. The stack buffer has 3 * 13 * 3 = 117 values: a need of 117 stays on the
    // stack, 118 moves to the vector. The vector is declared outside the if because out still
    // points into it during the decode.
    const std::size_t need = zl::ppg_colours * zl::ppg_capacity(n_channels);
    if (need > out.size()) {
        big.resize(need);
        out = std::span<std::int64_t>(big);
    }
    std::uint32_t ts = 0;
    std::size_t rows = 0;
    if (zl::decode_ppg(packet, n_channels, ts, rows, out) != zl::Reject::kNone)
        return py::make_tuple(py::none(), empty_float_block(3));
    // An accepted packet without rows keeps its timestamp, so callers can tell it from a refusal,
    // whose timestamp is None. Its empty block is float64, unlike the int64 block of a packet with
    // rows.
    if (rows == 0) return gl::tuple_of({uint(ts), empty_float_block(3)});
    py::array block = gl::new_array<std::int64_t>({static_cast<py::ssize_t>(rows), 3});
    // Copies just the rows that were filled: 13 rows are 39 values, or 312 bytes, whatever the
    // scratch size was.
    std::memcpy(gl::data_of<std::int64_t>(block), out.data(), rows * 3 * sizeof(std::int64_t));
    return gl::tuple_of({uint(ts), std::move(block)});
}

// Gives timestamp, value and last as Python ints, or three Nones for a refused packet, so callers
// can unpack three items in both cases.
py::tuple decode_vital(zl::PacketView packet) {
    zl::Vital v{};
    if (zl::decode_vital(packet, v) != zl::Reject::kNone)
        return py::make_tuple(py::none(), py::none(), py::none());
    return py::make_tuple(uint(v.timestamp), py::int_(v.value), py::int_(v.last));
}

// ---------------------------------------------------------------------------------------
// Decoder methods: called once per packet, so bound as fast calls.

constexpr gl::FastMethod kEegMethod{
    "get_data_from_eeg_binary_packet", {"packet_data", "n_channels"}, 1,
    "BLE_device_instance.get_data_from_eeg_binary_packet(self, packet_data, n_channels=6)"};
// The default scale in this signature text is not what sets it: imu_method passes
// zl::imu_default_scale when the argument is left out, so a change to one needs a change to the
// other.
constexpr gl::FastMethod kImuMethod{
    "get_data_from_imu_binary_packet", {"packet_data", "n_channels", "scaling_factor"}, 1,
    "BLE_device_instance.get_data_from_imu_binary_packet(self, packet_data, n_channels=3, "
    "scaling_factor=9.8 / 256)"};
constexpr gl::FastMethod kPpgMethod{
    "get_data_from_ppg_binary_packet", {"packet_data", "n_channels"}, 1,
    "BLE_device_instance.get_data_from_ppg_binary_packet(self, packet_data, n_channels=3)"};
constexpr gl::FastMethod kHrMethod{
    "get_data_from_hr_binary_packet", {"packet_data"}, 1,
    "BLE_device_instance.get_data_from_hr_binary_packet(self, packet_data)"};
constexpr gl::FastMethod kSpo2Method{
    "get_data_from_spo2_binary_packet", {"packet_data"}, 1,
    "BLE_device_instance.get_data_from_spo2_binary_packet(self, packet_data)"};

// Arguments are converted in the order the parameters come, so a bad packet is reported
// before a bad channel count, as before.
py::object eeg_method(py::handle, const gl::FastArgs& args) {
    const long n = args.as_long(1, 6);
    // The view is a named local so that it outlives the decode call, which reads the packet
    // through the span taken from it.
    gl::ByteView packet(args[0]);
    return decode_eeg(packet.span(), n);
}

py::object imu_method(py::handle, const gl::FastArgs& args) {
    const long n = args.as_long(1, 3);
    const double scale = args.as_double(2, zl::imu_default_scale);
    gl::ByteView packet(args[0]);
    return decode_imu(packet.span(), n, scale);
}

py::object ppg_method(py::handle, const gl::FastArgs& args) {
    const long n = args.as_long(1, 3);
    gl::ByteView packet(args[0]);
    return decode_ppg(packet.span(), n);
}

// Serves both the heart rate and the SpO2 method names: the two packets are decoded by the same
// routine.
py::object vital_method(py::handle, const gl::FastArgs& args) {
    gl::ByteView packet(args[0]);
    return decode_vital(packet.span());
}

// ---------------------------------------------------------------------------------------
// Stream request word

// `close()` (any thread) and the control loop's test-and-reset share this lock, so a stop
// request can never fall between the loop's test and its reset to "idle". It is only
// ever taken with the GIL released, so a holder that lets the GIL go (a status object
// with a Python __eq__) cannot deadlock with a waiter.
std::mutex& status_mutex() {
    // One mutex for the whole process, built at the first call. Instances share it, so a holder
    // delays the status changes of other headbands too and should do little while it has the lock.
    static std::mutex m;
    return m;
}

std::unique_lock<std::mutex> lock_status() {
    py::gil_scoped_release release;
    // The returned lock is built before release is destroyed: the thread waits for the mutex
    // without the GIL, then takes the GIL back while it already owns the mutex. Callers can
    // therefore use Python objects as soon as this returns.
    return std::unique_lock<std::mutex>(status_mutex());
}

enum class Request { kNone, kStart, kStop };

// Consumes the pending request: a start or stop is returned once and the word becomes "idle";
// other values are left as they are and give kNone. The word holds a single request, so a stop set
// before a pending start was read replaces it, and the loop sees just the stop.
Request take_request(py::handle self) {
    auto lock = lock_status();
    py::object status = self.attr("ble_stream_status");
    if (status.equal(py::str("start_stream"))) {
        self.attr("ble_stream_status") = py::str("idle");
        return Request::kStart;
    }
    if (status.equal(py::str("stop_stream"))) {
        self.attr("ble_stream_status") = py::str("idle");
        return Request::kStop;
    }
    return Request::kNone;
}

// Overwrites whatever request is pending. The caller must hold the GIL, since lock_status releases
// it while waiting.
void set_status(py::handle self, const char* value) {
    auto lock = lock_status();
    self.attr("ble_stream_status") = py::str(value);
}

// ---------------------------------------------------------------------------------------
// Notification handlers

double host_time(const gl::Namespace& g) { return gl::to_float(g("time").attr("time")()); }

// The list is looked up by name at each call, so a list that a consumer has put in place of the
// old one receives the next item.
void append(py::handle self, const char* list_name, py::handle item) {
    gl::append(self.attr(list_name), item);
}

void queue_notification(const gl::Namespace& g, py::handle self, const char* times, const char* packets,
                        py::handle data) {
    // The clock is read before any other work, to stay close to the moment of arrival. Entry i of
    // the times list belongs to entry i of the packets list; the time goes in first, so a reader
    // that looks between the two appends can find one more time than packets. Consumers must
    // remove entries from both lists alike.
    py::object t = g("time").attr("time")();
    append(self, times, t);
    append(self, packets, gl::copy_bytes(data));
}

// ---------------------------------------------------------------------------------------
// Link session

py::bytes as_bytes(const zl::Bytes& b) {
    // The length is passed explicitly, so zero bytes inside a frame do not cut it short.
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

py::object write_frame(py::handle self, py::handle client, const zl::Bytes& frame) {
    // The last argument is bleak's response flag: false asks for a write without acknowledgement.
    // The result is an awaitable, and the caller has to co_await it for the frame to go out.
    return client.attr("write_gatt_char")(self.attr("BLE_CMD_RX_CHAR_UUID"), as_bytes(frame),
                                          false);
}

py::object pause(const gl::Namespace& g, double seconds) {
    // Yields to the event loop rather than blocking the thread, so notifications keep being
    // handled during the wait. It must be awaited as well.
    return g("asyncio").attr("sleep")(seconds);
}

// The characteristics the link writes to or subscribes to that the connected device does
// not offer, as "NAME (uuid)" texts.
std::vector<std::string> missing_characteristics(py::handle self, py::handle client) {
    py::object services = client.attr("services");
    std::vector<std::string> missing;
    for (auto attr : zl::used_characteristics) {
        // The UUID is read through self, so one overridden on the instance or a subclass is the
        // one checked, as it is the one used later for writing and subscribing.
        py::object uuid = self.attr(std::string(attr).c_str());
        if (services.attr("get_characteristic")(uuid).is_none())
            missing.push_back(std::string(attr) + " (" + uuid.cast<std::string>() + ")");
    }
    return missing;
}

struct Subscription {
    const char* characteristic;
    const char* handler;
};
// Both columns are attribute names that session resolves on self when it subscribes, so an
// overridden handler or UUID takes effect. A handler renamed in the class must be renamed here
// too.
constexpr Subscription subscriptions[] = {
    {"BLE_CMD_RES_CHAR_UUID", "ble_cmd_res_notification_handler"},
    {"BLE_EEG_STREAM_CHAR_UUID", "eeg_notification_handler"},
    {"BLE_IMU_STREAM_CHAR_UUID", "imu_notification_handler"},
    {"BLE_PPG_STREAM_CHAR_UUID", "ppg_notification_handler"},
    {"BLE_HR_STREAM_CHAR_UUID", "hr_notification_handler"},
    {"BLE_SPO2_STREAM_CHAR_UUID", "spo2_notification_handler"},
};

// Body of `async with BleakClient(address) as client:` of the link session.
gl::Async session(py::object self, py::object client, py::object address, gl::Namespace g) {
    gl::print(py::str("Connected: {}").format(client.attr("is_connected")));
    self.attr("client") = client;

    // A device that lacks a characteristic the link uses is not the headband (or not a
    // complete one): refuse it before anything is subscribed or written.
    const auto missing = missing_characteristics(self, client);
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        py::object bleak_error = gl::import("bleak.exc").attr("BleakError");
        gl::raise_instance(bleak_error(py::str(
            "Device " + py::str(address).cast<std::string>() +
            " does not offer the headband characteristic(s) " + list + "; nothing was sent")));
    }

    // Subscribed one after another, and before the first command is written, so that the reply to
    // the firmware request below finds its handler in place.
    for (const auto& s : subscriptions)
        co_await client.attr("start_notify")(self.attr(s.characteristic), self.attr(s.handler));

    co_await write_frame(self, client, zl::frame_get_firmware_version());
    // The host time is read when this frame is built, after the previous write has finished, so
    // that the time sent is as fresh as possible.
    co_await write_frame(self, client, zl::frame_time_sync(host_time(g)));
    co_await write_frame(self, client, zl::frame_prompt_volume());
    co_await pause(g, 0.1);
    // This prints the entry of the class's command table, while the frame sent next comes from
    // zl::frame_on_connected(). Changing the table alters the printed text and not what is
    // written; removing the key makes this line raise.
    gl::print(self.attr("BLE_Commands")[py::str("BLE_CMD_ON_CONNECTED")]);
    co_await write_frame(self, client, zl::frame_on_connected());

    // C++ does not allow co_await inside a catch handler, so the handler just sets this flag and
    // the closing writes happen after it.
    bool interrupted = false;
    try {
        // The loop has no exit of its own: a stop request ends the streams but keeps the
        // connection, and a later "start_stream" starts them again. It is left by an exception,
        // such as a cancelled task or a failed write.
        for (;;) {
            const Request r = take_request(self);
            if (r == Request::kStart) {
                gl::print("Start BLE Streaming");
                co_await write_frame(self, client, zl::frame_stream_start());
                // Read at each start, so a change to the attribute applies from the next start
                // request. With it set, the next look at the request word comes 0.5 + 0.1 = 0.6 s
                // after the writes; a request made meanwhile waits in the word.
                if (gl::truth(self.attr("turn_off_light"))) {
                    co_await pause(g, 0.5);
                    co_await write_frame(self, client, zl::frame_stimulation_on());
                }
            } else if (r == Request::kStop) {
                gl::print("Stop BLE Streaming");
                // Stimulation is switched off before the stream, whatever turn_off_light says now,
                // since the attribute may have changed after the start.
                co_await write_frame(self, client, zl::frame_stimulation_off());
                co_await pause(g, 0.1);
                co_await write_frame(self, client, zl::frame_stream_stop());
                co_await pause(g, 0.1);
            }
            co_await pause(g, 0.1);
        }
    } catch (py::error_already_set& e) {
        // Other errors, cancellation included, go on to link_main, which hands them to the
        // client's __aexit__.
        if (!gl::is_keyboard_interrupt(e)) throw;
        interrupted = true;
    }
    // The interrupt is not raised again: after these writes session returns None, and link_main
    // closes the connection as after a normal end. Setting the word to "idle" also drops a request
    // that was still pending.
    if (interrupted) {
        // Ctrl-C in the loop (only possible on the main thread): stop the streams, then
        // leave the connection normally.
        set_status(self, "idle");
        gl::print("Stop BLE Streaming");
        co_await write_frame(self, client, zl::frame_stimulation_off());
        co_await pause(g, 0.1);
        co_await write_frame(self, client, zl::frame_stream_stop());
        co_await pause(g, 0.1);
    }
    co_return py::none();
}

// `main(address)`: the `async with` around the session, with the interpreter's semantics
// (__aexit__ gets the exception and may suppress it).
gl::Async link_main(py::object self, py::object address, gl::Namespace g) {
    py::object manager = g("BleakClient")(address);
    py::object type = py::type::of(manager);
    // Both methods are taken from the type, as Python does for special methods, so the manager is
    // passed explicitly. Looking up __aexit__ before entering means that an object without it
    // fails before a connection is opened.
    py::object aexit = type.attr("__aexit__");
    py::object aenter = type.attr("__aenter__");
    py::object client = co_await aenter(manager);

    // A null object, not None, marks a session that ended without an exception. The exception is
    // kept here because __aexit__ has to be awaited outside the catch block.
    py::object error;
    try {
        co_await gl::make_coroutine(session(self, client, address, g),
                                    "BLE_device_instance.main.<locals>.session");
    } catch (...) {
        error = gl::current_exception_object();
    }
    if (error) {
        py::object suppress =
            co_await aexit(manager, py::type::of(error), error, error.attr("__traceback__"));
        // A true result from __aexit__ swallows the exception and main returns None; otherwise the
        // same exception object is raised again.
        if (!gl::truth(suppress)) gl::raise_instance(error);
    } else {
        co_await aexit(manager, py::none(), py::none(), py::none());
    }
    co_return py::none();
}

// Scans for the full time, then returns the address of the first device whose name equals
// device_name, or None if there is none. The comparison is Python's ==, so case and spaces count,
// and of two devices with the same name the one listed first wins.
gl::Async find_address(py::object device_name, gl::Namespace g) {
    py::object devices = co_await g("discover")(py::arg("timeout") = g("_scan_time"));
    for (auto device : devices) {
        // A device that advertises no name never matches, whatever was asked for.
        py::object name = device.attr("name");
        if (!name.is_none() && name.equal(device_name)) co_return device.attr("address");
    }
    co_return py::none();
}

void resp_handler(zl::PacketView s) {
    const std::string hex = zl::hex_print(s);
    // The text starts after the first two bytes, so this test must hold before subspan(2) is
    // taken: on a shorter packet the span would be out of range.
    if (zl::is_firmware_version_response(s)) {
        // Undecodable firmware text is shown with replacement characters instead of
        // failing the handler (which would also hide the response lines).
        const std::string text = zl::utf8_replace(s.subspan(2));
        gl::print("Firmware version: ", py::str(text));
    }
    gl::print("BLE COMMAND RESPONSE: ", py::str(hex));
    // This counts the characters of the hex text, not the bytes of the response.
    gl::print("BLE COMMAND RESPONSE LENGTH: ", py::int_(hex.size()));
}

py::str hex_print(py::handle s) {
    if (gl::ByteView::has_buffer(s)) {
        gl::ByteView p(s);
        return py::str(zl::hex_print(p.span()));
    }
    // Any other sequence of integers, formatted item by item.
    py::list parts;
    // Two digits at least per item: [1, 171] gives 01:ab, and an empty sequence gives an empty
    // string. A value above 255 is not refused but printed wider, 256 as 100.
    for (auto item : s) parts.append(py::str("{:02x}").format(item));
    return py::str(":").attr("join")(parts);
}

}  // namespace

ZYVRA_MODULE(band_radio, m) {
    m.doc() =
        "The headband link over Bluetooth Low Energy (bleak, and BlueZ over the system\n"
        "D-Bus): the GATT table, the commands, the notification queues and the packet\n"
        "decoders.";
    gl::bind(m, "time", gl::import("time"));
    gl::bind(m, "binascii", gl::import("binascii"));
    gl::bind(m, "asyncio", gl::import("asyncio"));
    gl::bind(m, "np", gl::import("numpy"));
    // The scanning function of the BLE library (BleakScanner.discover, which older bleak
    // releases also exported under this name).
    py::module_ bleak = gl::import("bleak");
    gl::bind(m, "discover", bleak.attr("BleakScanner").attr("discover"));
    // Seconds the address lookup's scan listens, read at every lookup, so that tests can
    // shorten it.
    gl::bind(m, "_scan_time", py::float_(zl::scan_seconds));
    gl::bind(m, "BleakClient", bleak.attr("BleakClient"));
    // These two belong to the module, not to an instance: the EEG handlers of all instances update
    // the same pair.
    gl::bind(m, "starttime", py::none());
    gl::bind(m, "counter", py::int_(0));

    const gl::Namespace g(m);

    gl::def(
        m, "get_ble_device_address",
        [g](py::object device_name) {
            return gl::make_coroutine(find_address(device_name, g), "get_ble_device_address");
        },
        "get_ble_device_address(device_name)\nScan to find devices", py::arg("device_name"));

    py::object cls = gl::make_class(m, "BLE_device_instance");
    for (const auto& id : zl::gatt_ids)
        cls.attr(std::string(id.attribute).c_str()) = py::str(id.uuid.data(), id.uuid.size());
    // One dictionary on the class, shared by its instances: an entry changed through one of them
    // is changed for all.
    py::dict commands;
    for (const auto& c : zl::command_table()) commands[py::str(c.name)] = as_bytes(c.bytes);
    cls.attr("BLE_Commands") = commands;

    gl::def_method(
        cls, "__init__",
        [](py::object self, py::object turn_off_light) {
            // A new instance already carries a start request, so its first session starts
            // streaming without being asked. Calling close() before main() replaces that request,
            // and the session then begins with a stop.
            self.attr("ble_stream_status") = py::str("start_stream");
            // Each instance gets its own new lists, in packet and time pairs. The names must match
            // those that the notification handlers pass to queue_notification.
            for (const char* name :
                 {"raw_eeg_data", "raw_eeg_pc_timestamps", "raw_imu_data", "raw_imu_pc_timestamps",
                  "raw_ppg_data", "raw_ppg_pc_timestamps", "raw_hr_data", "raw_hr_pc_timestamps",
                  "raw_spo2_data", "raw_spo2_pc_timestamps"})
                self.attr(name) = py::list();
            self.attr("turn_off_light") = turn_off_light;
        },
        "BLE_device_instance.__init__(self, turn_off_light=False)",
        py::arg("turn_off_light") = false);

    gl::def_method(
        cls, "hexPrint", [](py::object, py::object s) { return hex_print(s); },
        "BLE_device_instance.hexPrint(self, s)", py::arg("s"));

    gl::def_method(
        cls, "ble_cmd_res_notification_handler",
        [](py::object, py::object, zl::PacketView data) { resp_handler(data); },
        "BLE_device_instance.ble_cmd_res_notification_handler(self, sender, data)",
        py::arg("sender"), py::arg("data"));

    gl::def_method(
        cls, "eeg_notification_handler",
        [g](py::object self, py::object, py::object data) {
            queue_notification(g, self, "raw_eeg_pc_timestamps", "raw_eeg_data", data);
            // Added as Python integers, so the count cannot overflow: three EEG notifications from
            // zero give 27.
            g.set("counter", py::object(g("counter")) + py::int_(9));
            // Set at the first EEG notification and then kept, also across sessions, until someone
            // sets it back to None. The clock is read again here, so the value can be slightly
            // later than the first queued time.
            if (g("starttime").is_none()) g.set("starttime", g("time").attr("time")());
        },
        "BLE_device_instance.eeg_notification_handler(self, sender, data)",
        py::arg("sender"), py::arg("data"));

    struct StreamHandler {
        const char* method;
        const char* times;
        const char* packets;
        const char* doc;
    };
    const StreamHandler streams[] = {
        {"imu_notification_handler", "raw_imu_pc_timestamps", "raw_imu_data",
         "BLE_device_instance.imu_notification_handler(self, sender, data)"},
        {"ppg_notification_handler", "raw_ppg_pc_timestamps", "raw_ppg_data",
         "BLE_device_instance.ppg_notification_handler(self, sender, data)"},
        {"hr_notification_handler", "raw_hr_pc_timestamps", "raw_hr_data",
         "BLE_device_instance.hr_notification_handler(self, sender, data)"},
        {"spo2_notification_handler", "raw_spo2_pc_timestamps", "raw_spo2_data",
         "BLE_device_instance.spo2_notification_handler(self, sender, data)"},
    };
    for (const auto& s : streams) {
        // The lambda outlives this function and the streams table, so it captures the pointers by
        // value. They stay valid because they point to string literals; capturing s by reference
        // would leave it dangling.
        const char* times = s.times;
        const char* packets = s.packets;
        gl::def_method(
            cls, s.method,
            [g, times, packets](py::object self, py::object, py::object data) {
                queue_notification(g, self, times, packets, data);
            },
            s.doc, py::arg("sender"), py::arg("data"));
    }

    gl::def_fast_method<kEegMethod, eeg_method>(cls);
    gl::def_fast_method<kImuMethod, imu_method>(cls);
    gl::def_fast_method<kPpgMethod, ppg_method>(cls);
    gl::def_fast_method<kHrMethod, vital_method>(cls);
    gl::def_fast_method<kSpo2Method, vital_method>(cls);

    // Leaves a request and returns at once: the frames are written by the session loop when it
    // next reads the word, and the connection stays open. With no session running, the request
    // waits for the next one.
    gl::def_method(
        cls, "close",
        [](py::object self) {
            gl::print("CLOSING");
            set_status(self, "stop_stream");
        },
        "BLE_device_instance.close(self)");

    // Gives a coroutine for the caller to await; it lasts as long as the connection is held. The
    // address is the one get_ble_device_address finds, which is None when no device matched, so
    // check it before calling.
    gl::def_method(
        cls, "main",
        [g](py::object self, py::object address) {
            return gl::make_coroutine(link_main(self, address, g), "BLE_device_instance.main");
        },
        "BLE_device_instance.main(self, address)\n"
        "Streaming data from the device to the BLE (as binary data)",
        py::arg("address"));
}
