// zyvratoolkit.scanner: lists the advertised names of the Bluetooth Low Energy devices in
// range, so a user can pick the headband's name (the device id of a session).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zyvra/link/gatt.hpp>

#include "binding.hpp"
#include "bluetooth_service.hpp"
#include "coroutine.hpp"
#include "module.hpp"
#include "namespace.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

// One scan of the module's scan time; the names of the devices that advertise one, in the
// order reported (a name is kept unless its text is "None", which is also what a device
// without a name gives).
gl::Async get_devices(gl::Namespace g) {
    py::object devices =
        co_await g("BleakScanner").attr("discover")(py::arg("timeout") = g("_scan_time"));
    py::list names;
    for (auto device : devices) {
        py::str name(device.attr("name"));
        if (!name.equal(py::str("None"))) names.append(name);
    }
    co_return names;
}

constexpr const char* kScannerClassDoc =
    "Lists the Bluetooth Low Energy devices in range.\n\n"
    "Scanner().scan() scans for 5 seconds, prints \"AVAILABLE DEVICES: \" and the names, and\n"
    "returns the list of names. It needs BlueZ, reached over the system D-Bus.";

}  // namespace

ZYVRA_MODULE(scanner, m) {
    m.doc() =
        "Lists the advertised names of the Bluetooth Low Energy devices in range:\n"
        "Scanner().scan() scans for 5 seconds, so that a user can pick the headband's name.";
    gl::bind(m, "asyncio", gl::import("asyncio"));
    gl::bind(m, "BleakScanner", gl::import("bleak").attr("BleakScanner"));
    // Seconds a scan listens, read at every scan, so that tests can shorten it.
    gl::bind(m, "_scan_time", py::float_(zyvra::link::scan_seconds));

    const gl::Namespace g(m);
    py::object cls = gl::make_class(m, "Scanner", kScannerClassDoc);
    gl::def_method(
        cls, "__init__", [](py::object) {}, "Scanner.__init__(self)");
    gl::def_method(
        cls, "scan",
        [g](py::object) {
            py::object names;
            try {
                names = g("asyncio").attr("run")(gl::make_coroutine(
                    get_devices(g), "Scanner.scan.<locals>.get_devices"));
            } catch (py::error_already_set& e) {
                zyvra::bluetooth_service::raise_scan_error(e);
            }
            gl::print("AVAILABLE DEVICES: ", names);
            return names;
        },
        "Scanner.scan(self)");
}
