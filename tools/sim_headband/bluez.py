"""A BlueZ stand-in on a private D-Bus bus: one adapter, the headband and any extra
devices, with the headband's GATT table once connected.

It owns the name org.bluez and answers every call bleak's BlueZ backend makes, with
BlueZ's property types and error names:

* ``/`` org.freedesktop.DBus.ObjectManager: GetManagedObjects, InterfacesAdded,
  InterfacesRemoved;
* org.freedesktop.DBus.Properties: Get, GetAll, Set, PropertiesChanged;
* ``/org/bluez/hci0`` org.bluez.Adapter1: StartDiscovery, StopDiscovery,
  SetDiscoveryFilter, GetDiscoveryFilters, RemoveDevice (discovery sessions are kept
  per D-Bus client, as BlueZ does, and dropped when the client leaves the bus);
* devices (org.bluez.Device1): Connect, Disconnect, Pair, CancelPairing. Devices
  appear (InterfacesAdded) on the first discovery and advertise while discovery runs
  by RSSI changes; a connected device stops advertising;
* GATT objects (GattService1, GattCharacteristic1, GattDescriptor1 for the CCCDs):
  exported on connection before ServicesResolved turns true, removed on
  disconnection; ReadValue, WriteValue, StartNotify, StopNotify, AcquireNotify,
  AcquireWrite. Notifications are PropertiesChanged of "Value" (StartNotify
  clients) or datagrams on the acquired socket (AcquireNotify clients).

The headband behaviour sits on top (``Headband``): it records command writes, answers
01 with the firmware version, and streams EEG, IMU, PPG, heart rate and SpO2 between
03 FF 01 and 03 FF 00 at the real rates with the deterministic signals of
``signals`` (realistic ones, or the test patterns of ``protocol``).
"""

from __future__ import annotations

import asyncio
import logging
import os
import socket
import time
from typing import Any, Callable, Optional

from dbus_fast import Message, MessageType, Variant
from dbus_fast.aio import MessageBus

from . import protocol as P
from . import signals as S

log = logging.getLogger("sim_headband")

BLUEZ = "org.bluez"
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
DESC = "org.bluez.GattDescriptor1"
ADAPTER_PATH = "/org/bluez/hci0"
CCCD_UUID = "00002902-0000-1000-8000-00805f9b34fb"

# Property D-Bus types, as BlueZ declares them.
ADAPTER_TYPES = {
    "Address": "s", "AddressType": "s", "Name": "s", "Alias": "s", "Class": "u",
    "Connectable": "b", "Powered": "b", "PowerState": "s", "Discoverable": "b",
    "DiscoverableTimeout": "u", "Pairable": "b", "PairableTimeout": "u",
    "Discovering": "b", "UUIDs": "as", "Modalias": "s", "Roles": "as",
    "ExperimentalFeatures": "as", "Manufacturer": "q", "Version": "y",
}
DEVICE_TYPES = {
    "Address": "s", "AddressType": "s", "Name": "s", "Alias": "s", "Icon": "s",
    "Class": "u", "Appearance": "q", "UUIDs": "as", "Paired": "b", "Bonded": "b",
    "Connected": "b", "Trusted": "b", "Blocked": "b", "WakeAllowed": "b",
    "LegacyPairing": "b", "CablePairing": "b", "RSSI": "n", "TxPower": "n",
    "ManufacturerData": "a{qv}", "ServiceData": "a{sv}", "ServicesResolved": "b",
    "AdvertisingFlags": "ay", "AdvertisingData": "a{yv}", "Adapter": "o",
    "Modalias": "s",
}
SERVICE_TYPES = {"UUID": "s", "Device": "o", "Primary": "b", "Includes": "ao", "Handle": "q"}
CHAR_TYPES = {
    "UUID": "s", "Service": "o", "Value": "ay", "Notifying": "b", "Flags": "as",
    "WriteAcquired": "b", "NotifyAcquired": "b", "MTU": "q", "Handle": "q",
}
DESC_TYPES = {"UUID": "s", "Characteristic": "o", "Value": "ay", "Handle": "q"}
TYPES = {ADAPTER: ADAPTER_TYPES, DEVICE: DEVICE_TYPES, SERVICE: SERVICE_TYPES,
         CHAR: CHAR_TYPES, DESC: DESC_TYPES}
# Properties a client may set (everything else is read-only).
WRITABLE = {ADAPTER: {"Alias", "Powered", "Discoverable", "Pairable",
                      "DiscoverableTimeout", "PairableTimeout"},
            DEVICE: {"Alias", "Trusted", "Blocked", "WakeAllowed"}}

DISCOVERY_FILTER_TYPES = {
    "UUIDs": "as", "RSSI": "n", "Pathloss": "q", "Transport": "s", "DuplicateData": "b",
    "Discoverable": "b", "Pattern": "s",
}

MTU = 247  # enough for the 176-byte EEG notifications


class BluezError(Exception):
    def __init__(self, name: str, text: str):
        super().__init__(text)
        self.name = name
        self.text = text


def _err(kind: str, text: str) -> BluezError:
    return BluezError(f"org.bluez.Error.{kind}", text)


def _variant(iface: str, name: str, value: Any) -> Variant:
    sig = TYPES[iface][name]
    if sig == "ay":
        value = bytes(value)
    return Variant(sig, value)


def dev_path(address: str) -> str:
    return f"{ADAPTER_PATH}/dev_{address.upper().replace(':', '_')}"


# The headband's GATT table: (service short name, handle, [(char short name, handle,
# flags)]). Object paths carry the handles, as BlueZ's do.
GATT_TABLE = [
    ("cmd_service", 0x0010, [
        ("cmd_rx", 0x0011, ["write-without-response", "write"]),
        ("cmd_res", 0x0013, ["notify"]),
        ("eer_hdl", 0x0016, ["notify"]),
    ]),
    ("stream_service", 0x0020, [
        ("eeg", 0x0021, ["notify"]),
        ("imu", 0x0024, ["notify"]),
        ("ppg", 0x0027, ["notify"]),
        ("hr", 0x002A, ["notify"]),
        ("spo2", 0x002D, ["notify"]),
    ]),
]


class Characteristic:
    """Run-time state of one characteristic of a connected device."""

    def __init__(self, short: str, path: str, flags: list[str]):
        self.short = short
        self.path = path
        self.flags = flags
        self.notify_clients: set[str] = set()  # D-Bus senders that called StartNotify
        self.notify_sock: Optional[socket.socket] = None  # AcquireNotify, our end
        self.write_sock: Optional[socket.socket] = None  # AcquireWrite, our end

    @property
    def notifiable(self) -> bool:
        return "notify" in self.flags or "indicate" in self.flags

    @property
    def subscribed(self) -> bool:
        return bool(self.notify_clients) or self.notify_sock is not None


class Device:
    def __init__(self, name: Optional[str], address: str, uuids: list[str],
                 headband: bool, manufacturer_data: Optional[dict] = None):
        self.name = name
        self.address = address.upper()
        self.path = dev_path(self.address)
        self.uuids = uuids
        self.headband = headband
        self.manufacturer_data = manufacturer_data or {}
        self.exported = False
        self.rssi_toggle = False
        self.link_owner: Optional[str] = None  # D-Bus client whose Connect made the link
        self.connecting = False
        self.chars: dict[str, Characteristic] = {}  # by short name, while connected
        self.gatt_paths: list[str] = []

    def base_props(self) -> dict[str, Any]:
        props: dict[str, Any] = {
            "Address": self.address,
            "AddressType": "public" if self.headband else "random",
            # BlueZ shows the address, dashes for colons, as the alias of a device
            # that advertises no name; bleak turns exactly that back into None.
            "Alias": self.name if self.name is not None else self.address.replace(":", "-"),
            "Paired": False, "Bonded": False, "Trusted": False, "Blocked": False,
            "LegacyPairing": False, "CablePairing": False, "Connected": False,
            "UUIDs": list(self.uuids), "Adapter": ADAPTER_PATH,
            "ServicesResolved": False, "AdvertisingFlags": b"\x06",
        }
        if self.name is not None:
            props["Name"] = self.name
        if self.manufacturer_data:
            props["ManufacturerData"] = {int(k): Variant("ay", bytes(v))
                                         for k, v in self.manufacturer_data.items()}
        return props


class BlueZStandIn:
    """The D-Bus side: object store, method dispatch, signals."""

    def __init__(self, bus: MessageBus, devices: list[Device], *,
                 adv_interval: float = 0.2, connect_delay: float = 0.05,
                 resolve_delay: float = 0.05, connect_error: Optional[str] = None,
                 keep_link_when_client_exits: bool = False, adapter: str = "on"):
        self.bus = bus
        self.loop = asyncio.get_running_loop()
        self.objects: dict[str, dict[str, dict[str, Any]]] = {}
        self.devices = {d.path: d for d in devices}
        self.adv_interval = adv_interval
        self.connect_delay = connect_delay
        self.resolve_delay = resolve_delay
        self.connect_error = connect_error
        self.keep_link_when_client_exits = keep_link_when_client_exits
        self.discovery_clients: set[str] = set()
        self.discovery_filters: dict[str, dict[str, Any]] = {}
        self.adv_task: Optional[asyncio.Task] = None
        self.in_range: dict[str, bool] = {d.path: True for d in devices}
        # hooks for the headband behaviour
        self.on_write: Callable[[Device, Characteristic, bytes, str], None] = lambda *a: None
        self.on_connection: Callable[[Device, bool], None] = lambda *a: None
        self.on_subscription: Callable[[Device, Characteristic], None] = lambda *a: None
        self._tasks: set[asyncio.Task] = set()

        self.objects["/org/bluez"] = {"org.bluez.AgentManager1": {},
                                      "org.bluez.ProfileManager1": {}}
        if adapter not in ("on", "off", "absent"):
            raise ValueError(f"adapter must be 'on', 'off' or 'absent', not {adapter!r}")
        if adapter == "absent":  # no Bluetooth controller on this host
            return
        self.objects[ADAPTER_PATH] = {
            ADAPTER: {
                "Address": "00:1A:7D:DA:71:13", "AddressType": "public",
                "Name": "simhost", "Alias": "simhost", "Class": 0x7C010C,
                "Connectable": True, "Powered": adapter == "on", "PowerState": adapter,
                "Discoverable": False, "DiscoverableTimeout": 180, "Pairable": True,
                "PairableTimeout": 0, "Discovering": False,
                "UUIDs": ["00001800-0000-1000-8000-00805f9b34fb",
                          "00001801-0000-1000-8000-00805f9b34fb"],
                "Modalias": "usb:v1D6Bp0246d0548", "Roles": ["central", "peripheral"],
                "ExperimentalFeatures": [], "Manufacturer": 2, "Version": 9,
            },
            "org.bluez.GattManager1": {},
            "org.bluez.LEAdvertisingManager1": {},
        }

    # -- helpers -----------------------------------------------------------------

    def spawn(self, coro) -> asyncio.Task:
        task = self.loop.create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._task_done)
        return task

    def _task_done(self, task: asyncio.Task) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("simulator task failed", exc_info=task.exception())

    def send(self, msg: Message):
        return self.bus.send(msg)

    def _props_variants(self, iface: str, props: dict[str, Any]) -> dict[str, Variant]:
        if iface not in TYPES:
            return {}
        return {k: _variant(iface, k, v) for k, v in props.items()}

    def export(self, path: str, interfaces: dict[str, dict[str, Any]]) -> None:
        self.objects[path] = interfaces
        body = {iface: self._props_variants(iface, props) for iface, props in interfaces.items()}
        self.send(Message.new_signal("/", OM, "InterfacesAdded", "oa{sa{sv}}", [path, body]))

    def unexport(self, path: str) -> None:
        interfaces = self.objects.pop(path, None)
        if interfaces is None:
            return
        self.send(Message.new_signal("/", OM, "InterfacesRemoved", "oas",
                                     [path, list(interfaces)]))

    def set_props(self, path: str, iface: str, invalidate=(), **changes: Any) -> None:
        store = self.objects[path][iface]
        store.update(changes)
        for name in invalidate:
            store.pop(name, None)
        self.send(Message.new_signal(path, PROPS, "PropertiesChanged", "sa{sv}as",
                                     [iface, self._props_variants(iface, changes),
                                      list(invalidate)]))

    # -- dispatch ----------------------------------------------------------------

    def handle(self, msg: Message):
        if msg.message_type == MessageType.SIGNAL:
            if (msg.member == "NameOwnerChanged" and msg.interface == "org.freedesktop.DBus"
                    and msg.body[0].startswith(":") and not msg.body[2]):
                self.client_gone(msg.body[0])
            return None
        if msg.message_type != MessageType.METHOD_CALL:
            return None
        path = msg.path or ""
        if not (path == "/" or path.startswith("/org/bluez")):
            return None
        if msg.interface not in (None, OM, PROPS) and not msg.interface.startswith("org.bluez."):
            return None  # the other standard interfaces: dbus-fast's defaults answer
        try:
            return self.dispatch(msg)
        except BluezError as e:
            return Message.new_error(msg, e.name, e.text)

    def dispatch(self, msg: Message):
        path, iface, member = msg.path, msg.interface, msg.member
        if path == "/" and iface == OM and member == "GetManagedObjects":
            body = {p: {i: self._props_variants(i, props) for i, props in ifaces.items()}
                    for p, ifaces in self.objects.items()}
            return Message.new_method_return(msg, "a{oa{sa{sv}}}", [body])
        if path not in self.objects:
            raise BluezError("org.freedesktop.DBus.Error.UnknownObject",
                             f"Method \"{member}\" with signature \"{msg.signature}\" on "
                             f"interface \"{iface}\" doesn't exist")
        if iface == PROPS:
            return self.properties(msg)
        ifaces = self.objects[path]
        if iface is None:
            iface = next((i for i in ifaces if (i, member) in self.METHODS), None)
        fn = self.METHODS.get((iface, member))
        if iface not in ifaces or fn is None:
            raise BluezError("org.freedesktop.DBus.Error.UnknownMethod",
                             f"Method \"{member}\" with signature \"{msg.signature}\" on "
                             f"interface \"{iface}\" doesn't exist")
        expected = self.SIGNATURES.get((iface, member), "")
        if msg.signature != expected:
            raise _err("InvalidArguments", "Invalid arguments in method call")
        return fn(self, msg)

    def properties(self, msg: Message):
        member, body = msg.member, msg.body
        ifaces = self.objects[msg.path]
        if member == "GetAll" and msg.signature == "s":
            props = ifaces.get(body[0], {})
            return Message.new_method_return(msg, "a{sv}", [self._props_variants(body[0], props)])
        if member == "Get" and msg.signature == "ss":
            iface, name = body
            if iface not in ifaces or name not in ifaces[iface]:
                raise BluezError("org.freedesktop.DBus.Error.InvalidArgs",
                                 f"No such property '{name}'")
            return Message.new_method_return(msg, "v", [_variant(iface, name, ifaces[iface][name])])
        if member == "Set" and msg.signature == "ssv":
            iface, name, value = body
            if iface not in ifaces or name not in ifaces[iface]:
                raise BluezError("org.freedesktop.DBus.Error.InvalidArgs",
                                 f"No such property '{name}'")
            if name not in WRITABLE.get(iface, ()):
                raise BluezError("org.freedesktop.DBus.Error.PropertyReadOnly",
                                 f"Property '{name}' is not writable")
            if value.signature != TYPES[iface][name]:
                raise _err("InvalidArguments", "Invalid arguments in method call")
            self.set_props(msg.path, iface, **{name: value.value})
            if iface == ADAPTER and name == "Powered":
                self._power_changed(bool(value.value))
            return Message.new_method_return(msg)
        raise BluezError("org.freedesktop.DBus.Error.UnknownMethod",
                         f"Method \"{member}\" doesn't exist")

    def _power_changed(self, on: bool) -> None:
        self.set_props(ADAPTER_PATH, ADAPTER, PowerState="on" if on else "off")
        if not on:
            self.discovery_clients.clear()
            self.discovery_filters.clear()
            self._discovery_changed()
            for dev in self.devices.values():
                if dev.exported and self.objects[dev.path][DEVICE]["Connected"]:
                    self.link_down(dev)

    # -- clients leaving the bus ---------------------------------------------------

    def client_gone(self, sender: str) -> None:
        if sender in self.discovery_clients:
            self.discovery_clients.discard(sender)
            self.discovery_filters.pop(sender, None)
            self._discovery_changed()
        for dev in self.devices.values():
            for ch in dev.chars.values():
                if sender in ch.notify_clients:
                    ch.notify_clients.discard(sender)
                    self._notifying_changed(dev, ch)
            # BlueZ itself keeps a link whose client died; the headband's own host
            # platform drops it with the process. Dropping it keeps a crashed session
            # from leaving the headband connected (and silent) for the next one.
            if (dev.link_owner == sender and not self.keep_link_when_client_exits
                    and self.objects.get(dev.path, {}).get(DEVICE, {}).get("Connected")):
                self.link_down(dev)

    # -- adapter -----------------------------------------------------------------

    def _powered(self) -> bool:
        return bool(self.objects.get(ADAPTER_PATH, {}).get(ADAPTER, {}).get("Powered"))

    def start_discovery(self, msg: Message):
        if not self._powered():
            raise _err("NotReady", "Resource Not Ready")
        if msg.sender in self.discovery_clients:
            raise _err("InProgress", "Operation already in progress")
        self.discovery_clients.add(msg.sender)
        self.send(Message.new_method_return(msg))
        self._discovery_changed()
        return True

    def stop_discovery(self, msg: Message):
        if msg.sender not in self.discovery_clients:
            raise _err("Failed", "No discovery started")
        self.discovery_clients.discard(msg.sender)
        self.send(Message.new_method_return(msg))
        self._discovery_changed()
        return True

    def set_discovery_filter(self, msg: Message):
        filt: dict[str, Any] = {}
        for key, var in msg.body[0].items():
            if DISCOVERY_FILTER_TYPES.get(key) != var.signature:
                raise _err("InvalidArguments", "Invalid arguments in method call")
            if key == "Transport" and var.value not in ("auto", "bredr", "le"):
                raise _err("InvalidArguments", "Invalid arguments in method call")
            filt[key] = var.value
        if filt:
            self.discovery_filters[msg.sender] = filt
        else:
            self.discovery_filters.pop(msg.sender, None)
        return Message.new_method_return(msg)

    def get_discovery_filters(self, msg: Message):
        return Message.new_method_return(msg, "as", [list(DISCOVERY_FILTER_TYPES)])

    def remove_device(self, msg: Message):
        path = msg.body[0]
        dev = self.devices.get(path)
        if dev is None or not dev.exported:
            raise _err("DoesNotExist", "Does Not Exist")
        if self.objects[path][DEVICE]["Connected"]:
            self.link_down(dev)
        dev.exported = False
        self.unexport(path)
        return Message.new_method_return(msg)

    def _discovery_changed(self) -> None:
        on = bool(self.discovery_clients)
        if self.objects[ADAPTER_PATH][ADAPTER]["Discovering"] != on:
            self.set_props(ADAPTER_PATH, ADAPTER, Discovering=on)
        if on and self.adv_task is None:
            self.adv_task = self.spawn(self._advertise())
        elif not on and self.adv_task is not None:
            self.adv_task.cancel()
            self.adv_task = None
            # BlueZ forgets the signal strength of devices it no longer hears.
            for dev in self.devices.values():
                if dev.exported and "RSSI" in self.objects[dev.path][DEVICE]:
                    self.set_props(dev.path, DEVICE, invalidate=("RSSI", "TxPower"))

    def _wanted(self, dev: Device) -> bool:
        """A device passes the discovery filters when some discovering client has no
        UUID filter or asks for one of its UUIDs."""
        for sender in self.discovery_clients:
            uuids = self.discovery_filters.get(sender, {}).get("UUIDs")
            if not uuids or {u.lower() for u in uuids} & {u.lower() for u in dev.uuids}:
                return True
        return False

    async def _advertise(self) -> None:
        await asyncio.sleep(0.02)
        while True:
            for dev in self.devices.values():
                if not self.in_range[dev.path] or not self._wanted(dev):
                    continue
                if dev.exported and self.objects[dev.path][DEVICE]["Connected"]:
                    continue  # a connected peripheral stops advertising
                dev.rssi_toggle = not dev.rssi_toggle
                rssi = -55 if dev.rssi_toggle else -56
                if not dev.exported:
                    props = dev.base_props()
                    props["RSSI"] = rssi
                    props["TxPower"] = 4
                    dev.exported = True
                    self.export(dev.path, {DEVICE: props, PROPS: {}})
                else:
                    changes: dict[str, Any] = {"RSSI": rssi}
                    if "TxPower" not in self.objects[dev.path][DEVICE]:
                        changes["TxPower"] = 4
                    self.set_props(dev.path, DEVICE, **changes)
            await asyncio.sleep(self.adv_interval)

    # -- device ------------------------------------------------------------------

    def connect(self, msg: Message):
        dev = self.devices[msg.path]
        props = self.objects[dev.path][DEVICE]
        if props["Connected"]:
            raise _err("AlreadyConnected", "Already Connected")
        if dev.connecting:
            raise _err("InProgress", "In Progress")
        if not self._powered():
            raise _err("NotReady", "Resource Not Ready")
        if self.connect_error:
            raise _err("Failed", self.connect_error)
        if not self.in_range[dev.path]:
            self.spawn(self._reply_later(msg, _err("Failed", "Page Timeout"), 0.2))
            return True
        dev.connecting = True
        self.spawn(self._connect(dev, msg))
        return True

    async def _reply_later(self, msg: Message, err: BluezError, delay: float) -> None:
        await asyncio.sleep(delay)
        self.send(Message.new_error(msg, err.name, err.text))

    async def _connect(self, dev: Device, msg: Message) -> None:
        try:
            await asyncio.sleep(self.connect_delay)
        finally:
            dev.connecting = False
        dev.link_owner = msg.sender
        self.set_props(dev.path, DEVICE, Connected=True)
        self.send(Message.new_method_return(msg))
        self.on_connection(dev, True)
        await asyncio.sleep(self.resolve_delay)
        if not self.objects.get(dev.path, {}).get(DEVICE, {}).get("Connected"):
            return
        if dev.headband:
            self._export_gatt(dev)
            self.set_props(dev.path, DEVICE, UUIDs=[P.UUID["cmd_service"],
                                                    P.UUID["stream_service"]])
        self.set_props(dev.path, DEVICE, ServicesResolved=True)

    def _export_gatt(self, dev: Device) -> None:
        dev.chars.clear()
        dev.gatt_paths.clear()
        for svc_short, svc_handle, chars in GATT_TABLE:
            svc_path = f"{dev.path}/service{svc_handle:04x}"
            self.export(svc_path, {SERVICE: {"UUID": P.UUID[svc_short], "Device": dev.path,
                                             "Primary": True, "Includes": [],
                                             "Handle": svc_handle}, PROPS: {}})
            dev.gatt_paths.append(svc_path)
            for short, handle, flags in chars:
                path = f"{svc_path}/char{handle:04x}"
                props: dict[str, Any] = {"UUID": P.UUID[short], "Service": svc_path,
                                         "Value": b"", "Flags": list(flags), "MTU": MTU,
                                         "Handle": handle + 1}
                ch = Characteristic(short, path, flags)
                if ch.notifiable:
                    props["Notifying"] = False
                    props["NotifyAcquired"] = False
                if "write-without-response" in flags:
                    props["WriteAcquired"] = False
                self.export(path, {CHAR: props, PROPS: {}})
                dev.chars[short] = ch
                dev.gatt_paths.append(path)
                if ch.notifiable:
                    desc_path = f"{path}/desc{handle + 2:04x}"
                    self.export(desc_path, {DESC: {"UUID": CCCD_UUID, "Characteristic": path,
                                                   "Value": b"\x00\x00",
                                                   "Handle": handle + 2}, PROPS: {}})
                    dev.gatt_paths.append(desc_path)

    def disconnect(self, msg: Message):
        dev = self.devices[msg.path]
        if not self.objects[dev.path][DEVICE]["Connected"]:
            raise _err("NotConnected", "Not Connected")
        self.send(Message.new_method_return(msg))
        self.link_down(dev)
        return True

    def link_down(self, dev: Device) -> None:
        """The connection ends (asked for, or the headband went away)."""
        dev.link_owner = None
        for ch in dev.chars.values():
            self._close_socks(ch)
        dev.chars.clear()
        self.set_props(dev.path, DEVICE, ServicesResolved=False)
        for path in reversed(dev.gatt_paths):
            self.unexport(path)
        dev.gatt_paths.clear()
        self.set_props(dev.path, DEVICE, Connected=False)
        self.on_connection(dev, False)

    def pair(self, msg: Message):
        dev = self.devices[msg.path]
        props = self.objects[dev.path][DEVICE]
        if props["Paired"]:
            raise _err("AlreadyExists", "Already Exists")
        self.set_props(dev.path, DEVICE, Paired=True, Bonded=True)
        return Message.new_method_return(msg)

    def cancel_pairing(self, msg: Message):
        raise _err("DoesNotExist", "No such pairing in progress")

    # -- GATT --------------------------------------------------------------------

    def _char(self, path: str) -> tuple[Device, Characteristic]:
        dev = self.devices[path.rsplit("/", 2)[0]]
        for ch in dev.chars.values():
            if ch.path == path:
                return dev, ch
        raise BluezError("org.freedesktop.DBus.Error.UnknownObject", "No such object")

    def read_value(self, msg: Message):
        if DESC in self.objects[msg.path]:
            return Message.new_method_return(msg, "ay", [self.objects[msg.path][DESC]["Value"]])
        _, ch = self._char(msg.path)
        if "read" not in ch.flags:
            raise _err("NotPermitted", "Read not permitted")
        return Message.new_method_return(msg, "ay", [self.objects[msg.path][CHAR]["Value"]])

    def write_value(self, msg: Message):
        if DESC in self.objects[msg.path]:
            raise _err("NotPermitted", "Write not permitted")
        dev, ch = self._char(msg.path)
        data, options = msg.body
        kind = options["type"].value if "type" in options else (
            "request" if "write" in ch.flags else "command")
        if kind not in ("command", "request", "reliable"):
            raise _err("InvalidArguments", "Invalid arguments in method call")
        if (kind == "command" and "write-without-response" not in ch.flags) or (
                kind != "command" and "write" not in ch.flags):
            raise _err("NotPermitted", "Write not permitted")
        if ch.write_sock is not None:
            raise _err("NotPermitted", "Write acquired")
        if len(data) > MTU - 3 and kind == "command":
            raise _err("InvalidArguments", "Invalid Length")
        self.on_write(dev, ch, bytes(data), kind)
        return Message.new_method_return(msg)

    def start_notify(self, msg: Message):
        dev, ch = self._char(msg.path)
        if not ch.notifiable:
            raise _err("NotSupported", "Operation is not supported")
        if ch.notify_sock is not None:
            raise _err("NotPermitted", "Notify acquired")
        if msg.sender in ch.notify_clients:
            raise _err("InProgress", "Operation already in progress")
        ch.notify_clients.add(msg.sender)
        self.send(Message.new_method_return(msg))
        self._notifying_changed(dev, ch)
        return True

    def stop_notify(self, msg: Message):
        dev, ch = self._char(msg.path)
        if msg.sender not in ch.notify_clients:
            raise _err("Failed", "No notify session started")
        ch.notify_clients.discard(msg.sender)
        self.send(Message.new_method_return(msg))
        self._notifying_changed(dev, ch)
        return True

    def _notifying_changed(self, dev: Device, ch: Characteristic) -> None:
        props = self.objects.get(ch.path, {}).get(CHAR)
        if props is None:
            return
        if props["Notifying"] != ch.subscribed:
            self.set_props(ch.path, CHAR, Notifying=ch.subscribed)
            cccd = b"\x01\x00" if ch.subscribed else b"\x00\x00"
            for path, ifaces in self.objects.items():
                if DESC in ifaces and ifaces[DESC]["Characteristic"] == ch.path:
                    ifaces[DESC]["Value"] = cccd
        self.on_subscription(dev, ch)

    def acquire_notify(self, msg: Message):
        dev, ch = self._char(msg.path)
        if not ch.notifiable:
            raise _err("NotSupported", "Operation is not supported")
        if ch.notify_sock is not None or ch.notify_clients:
            raise _err("NotPermitted", "Notify acquired")
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setblocking(False)
        ch.notify_sock = ours
        self.loop.add_reader(ours.fileno(), self._sock_event, dev, ch, ours, "notify")
        self._send_fd_reply(msg, theirs)
        self.set_props(ch.path, CHAR, NotifyAcquired=True)
        self._notifying_changed(dev, ch)
        return True

    def acquire_write(self, msg: Message):
        dev, ch = self._char(msg.path)
        if "write-without-response" not in ch.flags:
            raise _err("NotSupported", "Operation is not supported")
        if ch.write_sock is not None:
            raise _err("NotPermitted", "Write acquired")
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setblocking(False)
        ch.write_sock = ours
        self.loop.add_reader(ours.fileno(), self._sock_event, dev, ch, ours, "write")
        self._send_fd_reply(msg, theirs)
        self.set_props(ch.path, CHAR, WriteAcquired=True)
        return True

    def _send_fd_reply(self, msg: Message, sock: socket.socket) -> None:
        fd = sock.detach()
        reply = Message(message_type=MessageType.METHOD_RETURN, reply_serial=msg.serial,
                        destination=msg.sender, signature="hq", body=[0, MTU],
                        unix_fds=[fd])
        fut = self.send(reply)
        fut.add_done_callback(lambda _f: os.close(fd))

    def _sock_event(self, dev: Device, ch: Characteristic, sock: socket.socket,
                    kind: str) -> None:
        try:
            data = sock.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            data = None
        if kind == "write" and data:
            self.on_write(dev, ch, data, "command")
            return
        if data is None or data == b"":
            # the client closed its end: the acquisition is over
            if kind == "notify" and ch.notify_sock is sock:
                self._close_socks(ch, notify=True, write=False)
                if ch.path in self.objects:
                    self.set_props(ch.path, CHAR, NotifyAcquired=False)
                    self._notifying_changed(dev, ch)
            elif kind == "write" and ch.write_sock is sock:
                self._close_socks(ch, notify=False, write=True)
                if ch.path in self.objects:
                    self.set_props(ch.path, CHAR, WriteAcquired=False)

    def _close_socks(self, ch: Characteristic, notify: bool = True, write: bool = True) -> None:
        for attr, wanted in (("notify_sock", notify), ("write_sock", write)):
            sock = getattr(ch, attr)
            if wanted and sock is not None:
                try:
                    self.loop.remove_reader(sock.fileno())
                except (ValueError, OSError):
                    pass
                sock.close()
                setattr(ch, attr, None)

    def notify(self, dev: Device, ch: Characteristic, data: bytes) -> bool:
        """Sends one notification; False when nobody is subscribed."""
        if not ch.subscribed or ch.path not in self.objects:
            return False
        if ch.notify_clients:
            self.set_props(ch.path, CHAR, Value=data)
        else:
            self.objects[ch.path][CHAR]["Value"] = data
        if ch.notify_sock is not None:
            try:
                ch.notify_sock.send(data)
            except OSError:
                pass
        return True

    METHODS: dict[tuple[str, str], Callable] = {
        (ADAPTER, "StartDiscovery"): start_discovery,
        (ADAPTER, "StopDiscovery"): stop_discovery,
        (ADAPTER, "SetDiscoveryFilter"): set_discovery_filter,
        (ADAPTER, "GetDiscoveryFilters"): get_discovery_filters,
        (ADAPTER, "RemoveDevice"): remove_device,
        (DEVICE, "Connect"): connect,
        (DEVICE, "Disconnect"): disconnect,
        (DEVICE, "Pair"): pair,
        (DEVICE, "CancelPairing"): cancel_pairing,
        (CHAR, "ReadValue"): read_value,
        (CHAR, "WriteValue"): write_value,
        (CHAR, "StartNotify"): start_notify,
        (CHAR, "StopNotify"): stop_notify,
        (CHAR, "AcquireNotify"): acquire_notify,
        (CHAR, "AcquireWrite"): acquire_write,
        (DESC, "ReadValue"): read_value,
        (DESC, "WriteValue"): write_value,
    }
    SIGNATURES = {
        (ADAPTER, "SetDiscoveryFilter"): "a{sv}",
        (ADAPTER, "RemoveDevice"): "o",
        (CHAR, "ReadValue"): "a{sv}",
        (CHAR, "WriteValue"): "aya{sv}",
        (CHAR, "AcquireNotify"): "a{sv}",
        (CHAR, "AcquireWrite"): "a{sv}",
        (DESC, "ReadValue"): "a{sv}",
        (DESC, "WriteValue"): "aya{sv}",
    }


class Headband:
    """The headband's firmware as the host sees it: command log, firmware answer,
    streams."""

    def __init__(self, bluez: BlueZStandIn, device: Device, *, firmware: str = "1.4.2",
                 clock0: int = 5_000_000, ppg_pattern=(12, 13), hr_invalid_every: int = 0,
                 vital_last: int = 0, signals: str = S.DEFAULT, night_start: float = 0.0):
        S.check(signals)
        self.bluez = bluez
        self.device = device
        self.firmware = firmware
        self.clock0 = clock0
        self.ppg_pattern = tuple(ppg_pattern)
        self.hr_invalid_every = hr_invalid_every
        self.vital_last = vital_last
        self.signals = signals
        self.night_start = float(night_start)
        self.commands: list[tuple[float, bytes]] = []
        self.writes: list[dict[str, Any]] = []
        self.sent: dict[str, list[dict[str, Any]]] = {s: [] for s in P.INJECTABLE}
        self.index = {s: 0 for s in P.STREAMS}  # next sample (or packet) of each stream
        self.packets = {s: 0 for s in P.STREAMS}  # packets generated per stream
        self.stream_tasks: list[asyncio.Task] = []
        self.muted: set[str] = set()  # streams whose sensor has stalled
        self.stream_starts: list[float] = []
        self.stream_stops: list[float] = []
        bluez.on_write = self._on_write
        bluez.on_connection = self._on_connection

    @property
    def streaming(self) -> bool:
        return bool(self.stream_tasks)

    def _on_write(self, dev: Device, ch: Characteristic, data: bytes, kind: str) -> None:
        now = time.time()
        self.writes.append({"t": now, "uuid": P.UUID[ch.short], "data": data.hex(), "type": kind})
        if dev is not self.device or ch.short != "cmd_rx":
            return
        self.commands.append((now, data))
        if data == P.CMD_GET_FW_VER:
            self.bluez.loop.call_later(0.005, self._answer_firmware)
        elif data == P.CMD_STREAM_START:
            self.start_streams()
        elif data == P.CMD_STREAM_STOP:
            self.stop_streams()

    def _on_connection(self, dev: Device, up: bool) -> None:
        if dev is self.device and not up:
            self.stop_streams()

    def _answer_firmware(self) -> None:
        self.emit("res", P.firmware_response(self.firmware))

    def emit(self, stream: str, data: bytes, injected: bool = False, **info: Any) -> bool:
        short = "cmd_res" if stream == "res" else stream
        ch = self.device.chars.get(short)
        if ch is None or not self.bluez.notify(self.device, ch, data):
            return False
        rec = {"t": time.time(), "data": data.hex(), "injected": injected}
        rec.update(info)
        self.sent[stream].append(rec)
        return True

    def start_streams(self) -> None:
        if self.stream_tasks:
            return
        self.stream_starts.append(time.time())
        t0 = self.bluez.loop.time()
        self.stream_tasks = [self.bluez.spawn(self._run(s, t0)) for s in P.STREAMS]

    def stop_streams(self) -> None:
        if not self.stream_tasks:
            return
        self.stream_stops.append(time.time())
        for task in self.stream_tasks:
            task.cancel()
        self.stream_tasks = []

    def _next_size(self, stream: str) -> int:
        if stream == "eeg":
            return P.EEG_SAMPLES_PER_PACKET
        if stream == "imu":
            return P.IMU_SAMPLES_PER_PACKET
        if stream == "ppg":
            return self.ppg_pattern[self.packets["ppg"] % len(self.ppg_pattern)]
        return 1

    def _build(self, stream: str, n: int, k: int) -> tuple[bytes, dict[str, Any]]:
        ts = P.device_timestamp(self.clock0, stream, n)
        info: dict[str, Any] = {"n": n, "k": k, "ts": ts}
        if stream == "eeg":
            seq = self.packets["eeg"] & 0xFF
            info["seq"] = seq
            return P.eeg_packet(seq, ts, self._samples("eeg", n, k)), info
        if stream == "imu":
            return P.imu_packet(ts, self._samples("imu", n, k)), info
        if stream == "ppg":
            return P.ppg_packet(ts, self._samples("ppg", n, k)), info
        value = S.vital(self.signals, stream, n, self.night_start)
        check = 0
        if self.hr_invalid_every and n % self.hr_invalid_every == self.hr_invalid_every - 1:
            check = 1
        info.update(value=value, check=check, last=self.vital_last)
        return P.vital_packet(ts, value, check, self.vital_last), info

    def _samples(self, stream: str, n: int, k: int) -> list:
        rows = S.block(self.signals, stream, n, k, self.night_start)
        return [tuple(int(v) for v in row) for row in rows]

    async def _run(self, stream: str, t0: float) -> None:
        """Sends packet after packet at the stream's sample rate: a packet leaves when
        its last sample has been taken. The schedule is absolute, so a late packet is
        followed by the next one at its proper time and the rate does not drift."""
        rate = P.RATES[stream]
        taken = 0
        loop = self.bluez.loop
        while True:
            k = self._next_size(stream)
            delay = t0 + (taken + k) / rate - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            if stream in self.muted:  # a stalled sensor takes no samples
                taken += k
                continue
            n = self.index[stream]
            data, info = self._build(stream, n, k)
            self.index[stream] += k
            self.packets[stream] += 1
            taken += k
            self.emit(stream, data, **info)

    def inject(self, stream: str, data: bytes) -> Optional[float]:
        if stream not in P.INJECTABLE:
            raise ValueError(f"unknown stream {stream!r}")
        if self.emit(stream, data, injected=True):
            return self.sent[stream][-1]["t"]
        return None

    def state(self) -> dict[str, Any]:
        props = self.bluez.objects.get(self.device.path, {}).get(DEVICE, {})
        return {
            "connected": bool(props.get("Connected")),
            "services_resolved": bool(props.get("ServicesResolved")),
            "streaming": self.streaming,
            "discovering": bool(self.bluez.objects.get(ADAPTER_PATH, {}).get(ADAPTER, {})
                                .get("Discovering")),
            "muted": sorted(self.muted),
            "notifying": {s: self.device.chars[c].subscribed if c in self.device.chars else False
                          for s, c in (("eeg", "eeg"), ("imu", "imu"), ("ppg", "ppg"),
                                       ("hr", "hr"), ("spo2", "spo2"), ("res", "cmd_res"))},
            "stream_starts": self.stream_starts,
            "stream_stops": self.stream_stops,
            "in_range": self.bluez.in_range[self.device.path],
        }
