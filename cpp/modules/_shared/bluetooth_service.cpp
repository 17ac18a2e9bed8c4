#include "bluetooth_service.hpp"

#include <array>

#include "callables.hpp"
#include "coroutine.hpp"
#include "errors.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace zyvra::bluetooth_service {

namespace {

// The bus daemon's answers to a call whose destination has no owner: ServiceUnknown when it may
// start the service and has nothing to start, NameHasNoOwner when the call asked it not to.
// Every call bleak's BlueZ backend makes that can get them goes to BlueZ's name, so the error
// name alone says that BlueZ is not on the bus, whatever the daemon's wording.
constexpr std::array<const char*, 2> kNoOwnerErrors = {
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
};

bool names_no_owner(const py::error_already_set& e) {
    if (!e.matches(gl::lazy("bleak.exc.BleakDBusError"))) return false;
    const py::object name = py::getattr(e.value(), "dbus_error", py::none());
    for (const char* known : kNoOwnerErrors) {
        if (name.equal(py::str(known))) return true;
    }
    return false;
}

}  // namespace

bool is_unreachable(const py::error_already_set& e) {
    return gl::is_os_error(e) || names_no_owner(e);
}

void raise_scan_error(const py::error_already_set& e) {
    if (!is_unreachable(e)) throw e;
    const py::object value = e.value();
    const py::object type = py::type::of(value);
    if (!gl::is_os_error(e)) {
        // BleakDBusError(name, body): the text is the body's first item.
        py::list body;
        body.append(py::str(kUnreachable));
        gl::raise_instance(type(value.attr("dbus_error"), body));
    }
    const py::object err = py::getattr(value, "errno", py::none());
    gl::raise_instance(err.is_none() ? type(kUnreachable) : type(err, kUnreachable));
}

}  // namespace zyvra::bluetooth_service
