// zyvratoolkit.RawStream.band_radio: the GATT link to one headband. Finds a headband by
// its advertised name, holds the connection, starts and stops its streams on request,
// queues every notification with its receive time and decodes the queued packets.
#include <zyvra/link/gatt.hpp>
#include <zyvra/link/packets.hpp>

#include <cstring>
#include <mutex>

#include "coroutine.hpp"
#include "glue.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zl = zyvra::link;

namespace {

// ---------------------------------------------------------------------------------------
// Packets as byte spans

// A read-only byte view of a packet: numpy uint8 arrays, bytes, bytearray and memoryviews
// are read in place; anything else (a list of byte values, say) is converted once with
// numpy.ascontiguousarray(x, dtype="uint8").
class Packet {
public:
    explicit Packet(py::handle obj) {
        if (try_uint8_array(obj)) return;
        if (try_view(obj)) return;
        owned_ = gl::import("numpy")
                     .attr("ascontiguousarray")(obj, py::arg("dtype") = "uint8")
                     .attr("reshape")(-1);
        if (!try_view(owned_)) throw py::error_already_set();
    }
    ~Packet() {
        if (held_) PyBuffer_Release(&view_);
    }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    zl::PacketView span() const { return {data_, size_}; }

private:
    // The queues hold 1-D uint8 arrays: read those straight from the array (no buffer
    // export), the common case on the per-packet path.
    bool try_uint8_array(py::handle obj) {
        auto& api = py::detail::npy_api::get();
        if (Py_TYPE(obj.ptr()) != api.PyArray_Type_) return false;
        const auto* a = py::detail::array_proxy(obj.ptr());
        const auto* d = py::detail::array_descriptor_proxy(a->descr);
        constexpr int kCContiguous = 0x0001;  // NPY_ARRAY_C_CONTIGUOUS
        if (a->nd != 1 || d->type_num != py::detail::npy_api::NPY_UBYTE_ ||
            !(a->flags & kCContiguous))
            return false;
        data_ = reinterpret_cast<const std::uint8_t*>(a->data);
        size_ = static_cast<std::size_t>(a->dimensions[0]);
        return true;
    }

    bool try_view(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return false;
        }
        const bool bytes = view_.itemsize == 1 && view_.ndim == 1 &&
                           (view_.format == nullptr || std::strcmp(view_.format, "B") == 0);
        if (!bytes) {
            PyBuffer_Release(&view_);
            return false;
        }
        held_ = true;
        data_ = static_cast<const std::uint8_t*>(view_.buf);
        size_ = static_cast<std::size_t>(view_.len);
        return true;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    Py_buffer view_{};
    bool held_ = false;
    py::object owned_;
};

// A fresh uint8 array holding a copy of `data` (a notification payload).
py::array copy_payload(py::handle data) {
    Packet p(data);
    auto s = p.span();
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(s.size()));
    if (!s.empty()) std::memcpy(out.mutable_data(), s.data(), s.size());
    return out;
}

// New C-contiguous numpy array of `rows` x `cols` elements of numpy type `typenum`.
py::array new_block(int typenum, py::ssize_t rows, py::ssize_t cols) {
    if (cols < 0) throw py::value_error("negative dimensions are not allowed");
    auto& api = py::detail::npy_api::get();
    const Py_intptr_t dims[2] = {rows, cols};
    PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(typenum),
                                            2, dims, nullptr, nullptr, 0, nullptr);
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(a);
}

template <typename T>
T* block_data(py::array& a) {
    return reinterpret_cast<T*>(py::detail::array_proxy(a.ptr())->data);
}

constexpr int kInt64 = py::detail::npy_api::NPY_INT64_;
constexpr int kFloat64 = py::detail::npy_api::NPY_FLOAT64_;

// The rejection result's block: no samples, float64, as numpy builds it from empty lists.
py::array empty_float_block(long columns) { return new_block(kFloat64, 0, columns); }

py::object uint(std::uint32_t v) {
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(v));
}

// ---------------------------------------------------------------------------------------
// Decoders

py::tuple decode_eeg(py::handle packet_data, long n_channels) {
    Packet p(packet_data);
    zl::EegHead head{};
    std::int64_t values[zl::eeg_samples * zl::eeg_channels];
    if (zl::decode_eeg(p.span(), n_channels, head, values) != zl::Reject::kNone)
        return py::make_tuple(py::none(), py::none(), empty_float_block(n_channels));
    py::array block = new_block(kInt64, zl::eeg_samples, zl::eeg_channels);
    std::memcpy(block_data<std::int64_t>(block), values, sizeof(values));
    return py::make_tuple(uint(head.timestamp), uint(head.sequence), std::move(block));
}

// A new tuple of `items` (references taken over). Cheaper than py::make_tuple, which goes
// through the generic casters; used on the per-packet path.
template <std::size_t N>
py::tuple pack(py::object (&&items)[N]) {
    PyObject* t = PyTuple_New(N);
    if (!t) throw py::error_already_set();
    py::tuple tuple = py::reinterpret_steal<py::tuple>(t);
    for (std::size_t i = 0; i < N; ++i) {
        if (!items[i]) throw py::error_already_set();  // the item's creation failed
        PyTuple_SET_ITEM(t, i, items[i].release().ptr());
    }
    return tuple;
}

py::tuple decode_imu(py::handle packet_data, long n_channels, double scaling_factor) {
    Packet p(packet_data);
    std::uint32_t ts = 0;
    // Decoded straight into the result block (it is dropped if the packet is refused).
    py::array block = new_block(kFloat64, zl::imu_samples, zl::imu_axes);
    std::span<double, zl::imu_samples * zl::imu_axes> values(block_data<double>(block),
                                                             zl::imu_samples * zl::imu_axes);
    if (zl::decode_imu(p.span(), n_channels, scaling_factor, ts, values) != zl::Reject::kNone)
        return py::make_tuple(py::none(), empty_float_block(n_channels));
    return pack({uint(ts), std::move(block)});
}

py::tuple decode_ppg(py::handle packet_data, long n_channels) {
    Packet p(packet_data);
    std::int64_t buffer[3 * 13 * 3];
    std::vector<std::int64_t> big;
    std::span<std::int64_t> out(buffer, std::size(buffer));
    const std::size_t need = zl::ppg_colours * zl::ppg_capacity(n_channels);
    if (need > out.size()) {
        big.resize(need);
        out = std::span<std::int64_t>(big);
    }
    std::uint32_t ts = 0;
    std::size_t rows = 0;
    if (zl::decode_ppg(p.span(), n_channels, ts, rows, out) != zl::Reject::kNone)
        return py::make_tuple(py::none(), empty_float_block(3));
    if (rows == 0) return py::make_tuple(uint(ts), empty_float_block(3));
    py::array block = new_block(kInt64, static_cast<py::ssize_t>(rows), 3);
    std::memcpy(block_data<std::int64_t>(block), out.data(), rows * 3 * sizeof(std::int64_t));
    return py::make_tuple(uint(ts), std::move(block));
}

py::tuple decode_vital(py::handle packet_data) {
    Packet p(packet_data);
    zl::Vital v{};
    if (zl::decode_vital(p.span(), v) != zl::Reject::kNone)
        return py::make_tuple(py::none(), py::none(), py::none());
    return py::make_tuple(uint(v.timestamp), py::int_(v.value), py::int_(v.last));
}

// ---------------------------------------------------------------------------------------
// Decoder methods as vectorcall functions: they are called once per packet, so argument
// handling is done here directly instead of through the generic binding layer.

// Matches positional and keyword arguments to `names` (the first is self); missing
// optional ones stay null. Raises TypeError as the interpreter does for a def.
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required,
                PyObject** out) {
    const auto n = static_cast<Py_ssize_t>(names.size());
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd "
                     "were given", fname, static_cast<Py_ssize_t>(required), n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        Py_ssize_t i = 0;
        for (const char* name : names) {
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
                at = i;
                break;
            }
            ++i;
        }
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                         key);
            return false;
        }
        if (out[at]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname,
                         key);
            return false;
        }
        out[at] = args[nargs + k];
    }
    Py_ssize_t i = 0;
    for (const char* name : names) {
        if (static_cast<std::size_t>(i) < required && !out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'",
                         fname, name);
            return false;
        }
        ++i;
    }
    return true;
}

bool as_long(PyObject* o, long fallback, long& v) {
    if (!o) {
        v = fallback;
        return true;
    }
    v = PyLong_AsLong(o);
    return !(v == -1 && PyErr_Occurred());
}

template <typename F>
PyObject* guarded(F&& f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

PyObject* eeg_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    long n;
    if (!parse_args("get_data_from_eeg_binary_packet", args, nargs, kwnames,
                    {"self", "packet_data", "n_channels"}, 2, a) ||
        !as_long(a[2], 6, n))
        return nullptr;
    return guarded([&] { return decode_eeg(a[1], n); });
}

PyObject* imu_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    long n;
    if (!parse_args("get_data_from_imu_binary_packet", args, nargs, kwnames,
                    {"self", "packet_data", "n_channels", "scaling_factor"}, 2, a) ||
        !as_long(a[2], 3, n))
        return nullptr;
    double scale = zl::imu_default_scale;
    if (a[3]) {
        scale = PyFloat_AsDouble(a[3]);
        if (scale == -1.0 && PyErr_Occurred()) return nullptr;
    }
    return guarded([&] { return decode_imu(a[1], n, scale); });
}

PyObject* ppg_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    long n;
    if (!parse_args("get_data_from_ppg_binary_packet", args, nargs, kwnames,
                    {"self", "packet_data", "n_channels"}, 2, a) ||
        !as_long(a[2], 3, n))
        return nullptr;
    return guarded([&] { return decode_ppg(a[1], n); });
}

template <const char* Name>
PyObject* vital_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_args(Name, args, nargs, kwnames, {"self", "packet_data"}, 2, a)) return nullptr;
    return guarded([&] { return decode_vital(a[1]); });
}

constexpr char kHrName[] = "get_data_from_hr_binary_packet";
constexpr char kSpo2Name[] = "get_data_from_spo2_binary_packet";

using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyCFunction fastcall(FastKw f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef decoder_defs[] = {
    {"get_data_from_eeg_binary_packet", fastcall(eeg_method), METH_FASTCALL | METH_KEYWORDS,
     "BLE_device_instance.get_data_from_eeg_binary_packet(self, packet_data, n_channels=6)"},
    {"get_data_from_imu_binary_packet", fastcall(imu_method), METH_FASTCALL | METH_KEYWORDS,
     "BLE_device_instance.get_data_from_imu_binary_packet(self, packet_data, n_channels=3, "
     "scaling_factor=9.8 / 256)"},
    {"get_data_from_ppg_binary_packet", fastcall(ppg_method), METH_FASTCALL | METH_KEYWORDS,
     "BLE_device_instance.get_data_from_ppg_binary_packet(self, packet_data, n_channels=3)"},
    {kHrName, fastcall(vital_method<kHrName>), METH_FASTCALL | METH_KEYWORDS,
     "BLE_device_instance.get_data_from_hr_binary_packet(self, packet_data)"},
    {kSpo2Name, fastcall(vital_method<kSpo2Name>), METH_FASTCALL | METH_KEYWORDS,
     "BLE_device_instance.get_data_from_spo2_binary_packet(self, packet_data)"},
};

// Attaches a plain C function as a method (through the instance-method wrapper, so it
// binds `self` like a Python function does).
void attach_method(py::object cls, py::handle module_name, PyMethodDef* def) {
    py::object fn =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
    if (!fn) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr(def->ml_name) = method;
}

// ---------------------------------------------------------------------------------------
// Stream request word

// `close()` (any thread) and the control loop's test-and-reset share this lock, so a stop
// request can never fall between the loop's test and its reset to "idle". It is only
// ever taken with the GIL released, so a holder that lets the GIL go (a status object
// with a Python __eq__) cannot deadlock with a waiter.
std::mutex& status_mutex() {
    static std::mutex m;
    return m;
}

std::unique_lock<std::mutex> lock_status() {
    py::gil_scoped_release release;
    return std::unique_lock<std::mutex>(status_mutex());
}

enum class Request { kNone, kStart, kStop };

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

void set_status(py::handle self, const char* value) {
    auto lock = lock_status();
    self.attr("ble_stream_status") = py::str(value);
}

// ---------------------------------------------------------------------------------------
// Notification handlers

double host_time(const py::dict& g) { return g["time"].attr("time")().cast<double>(); }

void append(py::handle self, const char* list_name, py::handle item) {
    py::object list = self.attr(list_name);
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
    } else {
        list.attr("append")(item);
    }
}

void queue_notification(const py::dict& g, py::handle self, const char* times, const char* packets,
                        py::handle data) {
    py::object t = g["time"].attr("time")();
    append(self, times, t);
    append(self, packets, copy_payload(data));
}

// ---------------------------------------------------------------------------------------
// Link session

bool truthy(py::handle h) {
    const int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::bytes as_bytes(const zl::Bytes& b) {
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

py::object write_frame(py::handle self, py::handle client, const zl::Bytes& frame) {
    return client.attr("write_gatt_char")(self.attr("BLE_CMD_RX_CHAR_UUID"), as_bytes(frame),
                                          false);
}

py::object pause(const py::dict& g, double seconds) {
    return g["asyncio"].attr("sleep")(seconds);
}

// The characteristics the link writes to or subscribes to that the connected device does
// not offer, as "NAME (uuid)" texts.
std::vector<std::string> missing_characteristics(py::handle self, py::handle client) {
    py::object services = client.attr("services");
    std::vector<std::string> missing;
    for (auto attr : zl::used_characteristics) {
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
constexpr Subscription subscriptions[] = {
    {"BLE_CMD_RES_CHAR_UUID", "ble_cmd_res_notification_handler"},
    {"BLE_EEG_STREAM_CHAR_UUID", "eeg_notification_handler"},
    {"BLE_IMU_STREAM_CHAR_UUID", "imu_notification_handler"},
    {"BLE_PPG_STREAM_CHAR_UUID", "ppg_notification_handler"},
    {"BLE_HR_STREAM_CHAR_UUID", "hr_notification_handler"},
    {"BLE_SPO2_STREAM_CHAR_UUID", "spo2_notification_handler"},
};

// Body of `async with BleakClient(address) as client:` of the link session.
gl::Async session(py::object self, py::object client, py::object address, py::dict g) {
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

    for (const auto& s : subscriptions)
        co_await client.attr("start_notify")(self.attr(s.characteristic), self.attr(s.handler));

    co_await write_frame(self, client, zl::frame_get_firmware_version());
    co_await write_frame(self, client, zl::frame_time_sync(host_time(g)));
    co_await write_frame(self, client, zl::frame_prompt_volume());
    co_await pause(g, 0.1);
    gl::print(self.attr("BLE_Commands")[py::str("BLE_CMD_ON_CONNECTED")]);
    co_await write_frame(self, client, zl::frame_on_connected());

    bool interrupted = false;
    try {
        for (;;) {
            const Request r = take_request(self);
            if (r == Request::kStart) {
                gl::print("Start BLE Streaming");
                co_await write_frame(self, client, zl::frame_stream_start());
                if (truthy(self.attr("turn_off_light"))) {
                    co_await pause(g, 0.5);
                    co_await write_frame(self, client, zl::frame_stimulation_on());
                }
            } else if (r == Request::kStop) {
                gl::print("Stop BLE Streaming");
                co_await write_frame(self, client, zl::frame_stimulation_off());
                co_await pause(g, 0.1);
                co_await write_frame(self, client, zl::frame_stream_stop());
                co_await pause(g, 0.1);
            }
            co_await pause(g, 0.1);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupted = true;
    }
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
gl::Async link_main(py::object self, py::object address, py::dict g) {
    py::object manager = g["BleakClient"](address);
    py::object type = py::type::of(manager);
    py::object aexit = type.attr("__aexit__");
    py::object aenter = type.attr("__aenter__");
    py::object client = co_await aenter(manager);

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
        if (!truthy(suppress)) gl::raise_instance(error);
    } else {
        co_await aexit(manager, py::none(), py::none(), py::none());
    }
    co_return py::none();
}

gl::Async find_address(py::object device_name, py::dict g) {
    py::object devices = co_await g["discover"]();
    for (auto device : devices) {
        // A device that advertises no name never matches, whatever was asked for.
        py::object name = device.attr("name");
        if (!name.is_none() && name.equal(device_name)) co_return device.attr("address");
    }
    co_return py::none();
}

void resp_handler(py::handle data) {
    Packet p(data);
    const auto s = p.span();
    const std::string hex = zl::hex_print(s);
    if (zl::is_firmware_version_response(s)) {
        // Undecodable firmware text is shown with replacement characters instead of
        // failing the handler (which would also hide the response lines).
        const std::string text = zl::utf8_replace(s.subspan(2));
        gl::print("Firmware version: ", py::str(text));
    }
    gl::print("BLE COMMAND RESPONSE: ", py::str(hex));
    gl::print("BLE COMMAND RESPONSE LENGTH: ", py::int_(hex.size()));
}

py::str hex_print(py::handle s) {
    if (PyObject_CheckBuffer(s.ptr())) {
        Packet p(s);
        return py::str(zl::hex_print(p.span()));
    }
    // Any other sequence of integers, formatted item by item.
    py::list parts;
    for (auto item : s) parts.append(py::str("{:02x}").format(item));
    return py::str(":").attr("join")(parts);
}

}  // namespace

PYBIND11_MODULE(band_radio, m) {
    gl::ModuleScope scope;
    gl::bind(m, "time", gl::import("time"));
    gl::bind(m, "binascii", gl::import("binascii"));
    gl::bind(m, "asyncio", gl::import("asyncio"));
    gl::bind(m, "np", gl::import("numpy"));
    // The scanning function of the BLE library (BleakScanner.discover, which older bleak
    // releases also exported under this name).
    py::module_ bleak = gl::import("bleak");
    gl::bind(m, "discover", bleak.attr("BleakScanner").attr("discover"));
    gl::bind(m, "BleakClient", bleak.attr("BleakClient"));
    gl::bind(m, "starttime", py::none());
    gl::bind(m, "counter", py::int_(0));

    py::dict g = m.attr("__dict__");

    gl::def(
        m, "get_ble_device_address",
        [g](py::object device_name) {
            return gl::make_coroutine(find_address(device_name, g), "get_ble_device_address");
        },
        "get_ble_device_address(device_name)\nScan to find devices", py::arg("device_name"));

    py::object cls = gl::make_class(m, "BLE_device_instance");
    for (const auto& id : zl::gatt_ids)
        cls.attr(std::string(id.attribute).c_str()) = py::str(id.uuid.data(), id.uuid.size());
    py::dict commands;
    for (const auto& c : zl::command_table()) commands[py::str(c.name)] = as_bytes(c.bytes);
    cls.attr("BLE_Commands") = commands;

    gl::def_method(
        cls, "__init__",
        [](py::object self, py::object turn_off_light) {
            self.attr("ble_stream_status") = py::str("start_stream");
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
        [](py::object, py::object, py::object data) { resp_handler(data); },
        "BLE_device_instance.ble_cmd_res_notification_handler(self, sender, data)",
        py::arg("sender"), py::arg("data"));

    gl::def_method(
        cls, "eeg_notification_handler",
        [g](py::object self, py::object, py::object data) {
            queue_notification(g, self, "raw_eeg_pc_timestamps", "raw_eeg_data", data);
            g["counter"] = py::object(g["counter"]) + py::int_(9);
            if (g["starttime"].is_none()) g["starttime"] = g["time"].attr("time")();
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
        const char* times = s.times;
        const char* packets = s.packets;
        gl::def_method(
            cls, s.method,
            [g, times, packets](py::object self, py::object, py::object data) {
                queue_notification(g, self, times, packets, data);
            },
            s.doc, py::arg("sender"), py::arg("data"));
    }

    for (auto& def : decoder_defs) attach_method(cls, m.attr("__name__"), &def);

    gl::def_method(
        cls, "close",
        [](py::object self) {
            gl::print("CLOSING");
            set_status(self, "stop_stream");
        },
        "BLE_device_instance.close(self)");

    gl::def_method(
        cls, "main",
        [g](py::object self, py::object address) {
            return gl::make_coroutine(link_main(self, address, g), "BLE_device_instance.main");
        },
        "BLE_device_instance.main(self, address)\n"
        "Streaming data from the device to the BLE (as binary data)",
        py::arg("address"));
}
