// The system's Bluetooth service as the link reaches it: bleak talks to BlueZ over the system
// D-Bus. On a machine without that bus (no D-Bus daemon, or DBUS_SYSTEM_BUS_ADDRESS naming a
// socket that is not there) a scan ends deep inside the D-Bus client with a bare OSError that
// names neither Bluetooth nor the bus; on a bus that BlueZ is not on (a desktop with its
// Bluetooth daemon stopped, a container with D-Bus only) it ends in bleak's D-Bus error that the
// name has no owner. The scans of the scanner and of a session's set-up pass their errors
// through here, so the user reads what is missing.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::bluetooth_service {

inline constexpr const char* kUnreachable =
    "no Bluetooth service reachable over the system D-Bus (BlueZ is needed)";

// Whether a failed scan's error says that BlueZ could not be reached: an OSError of the bus
// connection (FileNotFoundError, ConnectionRefusedError, PermissionError, ...), or bleak's
// BleakDBusError whose D-Bus error name says that no one owns the service's name
// (org.freedesktop.DBus.Error.ServiceUnknown or NameHasNoOwner).
bool is_unreachable(const pybind11::error_already_set& e);

// Raises a failed scan's error again: one that is_unreachable as the same type with kUnreachable
// as its text and nothing chained, so the traceback ends at the caller's line (an OSError keeps
// its errno, a BleakDBusError its D-Bus error name); any other error unchanged.
[[noreturn]] void raise_scan_error(const pybind11::error_already_set& e);

}  // namespace zyvra::bluetooth_service
