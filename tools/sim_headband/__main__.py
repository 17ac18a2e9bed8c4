"""Runs the simulated headband until terminated.

    PYTHONPATH=tools python -m sim_headband [--workdir DIR] [--bus ADDRESS] [--config JSON]

Without --bus it starts its own private dbus-daemon (socket and config in DIR, a new
private temporary folder, removed at the end, when no DIR is given), which dies with
it. To try it by hand, run it and point bleak at the printed bus address with
``export DBUS_SYSTEM_BUS_ADDRESS=<address>`` in another shell.

It prints one line "READY <bus address> <daemon pid or 0>" on standard output once
org.bluez is owned and the control socket DIR/control is listening. It ends on
SIGTERM or SIGINT, on the control request "shutdown", when the bus goes away, or when
the process that started it dies.

Normally started by ``SimulatedHeadband`` (see the package docstring). The control
socket speaks one JSON object per line in each direction; every request has an "op"
and gets {"ok": true, ...} or {"ok": false, "error": text}.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading

from dbus_fast import BusType, Message, MessageType, RequestNameReply
from dbus_fast.aio import MessageBus

if __package__ in (None, ""):  # run as a script: make the package importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "sim_headband"

from sim_headband import protocol as P  # noqa: E402
from sim_headband import signals  # noqa: E402
from sim_headband.bluez import BlueZStandIn, Device, Headband  # noqa: E402
from sim_headband.busdaemon import start_private_bus, stop_process  # noqa: E402

log = logging.getLogger("sim_headband")

DEFAULTS = {
    "name": "ZYVRA-HB-7F3A",
    "address": "F0:5E:C1:7A:3B:21",
    "extra_devices": [],
    "firmware": "1.4.2",
    "clock0": 5_000_000,
    "ppg_pattern": [12, 13],
    "hr_invalid_every": 0,
    "vital_last": 0,
    "adv_interval": 0.2,
    "connect_delay": 0.05,
    "resolve_delay": 0.05,
    "connect_error": None,
    "keep_link_when_client_exits": False,
    "adapter": "on",
    "signals": signals.DEFAULT,
    "night_start": 0.0,
}


ORPHANED = threading.Event()


async def _watch_parent(done: asyncio.Event) -> None:
    """Ends the simulator when the process that started it is gone (a test process
    killed hard must leave nothing running). Polling the parent id works whichever
    thread of the parent started us."""
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.25)
    ORPHANED.set()
    done.set()


class Control:
    def __init__(self, headband: Headband, bluez: BlueZStandIn, done: asyncio.Event):
        self.hb = headband
        self.bluez = bluez
        self.done = done

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    req = json.loads(line)
                    reply = {"ok": True}
                    reply.update(self.run(req))
                except Exception as e:  # report to the caller, keep serving
                    reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                writer.write(json.dumps(reply).encode() + b"\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def run(self, req: dict) -> dict:
        op = req["op"]
        hb = self.hb
        if op == "ping":
            return {"pid": os.getpid()}
        if op == "state":
            return {"state": hb.state()}
        if op == "commands":
            return {"commands": [[t, d.hex()] for t, d in hb.commands]}
        if op == "writes":
            return {"writes": hb.writes}
        if op == "sent":
            stream = req["stream"]
            if stream not in hb.sent:
                raise ValueError(f"unknown stream {stream!r}")
            return {"sent": hb.sent[stream][int(req.get("since", 0)):]}
        if op == "inject":
            t = hb.inject(req["stream"], bytes.fromhex(req["data"]))
            return {"delivered": t is not None, "t": t}
        if op == "drop_link":
            dev = hb.device
            connected = self.bluez.objects.get(dev.path, {}).get(
                "org.bluez.Device1", {}).get("Connected")
            if connected:
                self.bluez.link_down(dev)
            return {"was_connected": bool(connected)}
        if op == "mute":
            streams = set(req["streams"])
            if not streams <= set(P.STREAMS):
                raise ValueError(f"unknown streams {sorted(streams - set(P.STREAMS))}")
            if req["muted"]:
                hb.muted |= streams
            else:
                hb.muted -= streams
            return {"muted": sorted(hb.muted)}
        if op == "set_in_range":
            self.bluez.in_range[hb.device.path] = bool(req["in_range"])
            return {}
        if op == "shutdown":
            self.done.set()
            return {}
        raise ValueError(f"unknown op {op!r}")


async def amain(bus_address: str, control_path: str, cfg: dict, daemon_pid: int) -> None:
    bus = await MessageBus(bus_address=bus_address, bus_type=BusType.SYSTEM,
                           negotiate_unix_fd=True).connect()
    # NameOwnerChanged tells us when a client leaves, to end its discovery and
    # notification sessions as BlueZ does.
    reply = await bus.call(Message(
        destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
        interface="org.freedesktop.DBus", member="AddMatch", signature="s",
        body=["type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"]))
    assert reply.message_type == MessageType.METHOD_RETURN, reply.body

    headband_dev = Device(cfg["name"], cfg["address"], [P.UUID["cmd_service"]], headband=True)
    before, after = [], []
    for extra in cfg["extra_devices"]:
        dev = Device(extra.get("name"), extra["address"], list(extra.get("uuids", [])),
                     headband=False,
                     manufacturer_data={int(k): bytes.fromhex(v)
                                        for k, v in extra.get("manufacturer_data", {}).items()})
        (before if extra.get("first") else after).append(dev)
    devices = before + [headband_dev] + after  # the order in which they advertise
    bluez = BlueZStandIn(bus, devices, adv_interval=cfg["adv_interval"],
                         connect_delay=cfg["connect_delay"], resolve_delay=cfg["resolve_delay"],
                         connect_error=cfg["connect_error"],
                         keep_link_when_client_exits=cfg["keep_link_when_client_exits"],
                         adapter=cfg["adapter"])
    headband = Headband(bluez, headband_dev, firmware=cfg["firmware"], clock0=cfg["clock0"],
                        ppg_pattern=cfg["ppg_pattern"], hr_invalid_every=cfg["hr_invalid_every"],
                        vital_last=cfg["vital_last"], signals=cfg["signals"],
                        night_start=cfg["night_start"])
    bus.add_message_handler(bluez.handle)
    name_reply = await bus.request_name("org.bluez")
    if name_reply != RequestNameReply.PRIMARY_OWNER:
        raise RuntimeError(f"could not own org.bluez: {name_reply}")

    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    control = Control(headband, bluez, done)
    server = await asyncio.start_unix_server(control.serve, path=control_path)
    os.chmod(control_path, 0o600)
    bus_gone = loop.create_task(bus.wait_for_disconnect())
    bus_gone.add_done_callback(lambda _t: done.set())  # the daemon went away
    parent_gone = loop.create_task(_watch_parent(done))
    print(f"READY {bus_address} {daemon_pid}", flush=True)
    await done.wait()
    headband.stop_streams()
    server.close()
    bus_gone.cancel()
    parent_gone.cancel()
    bus.disconnect()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="sim_headband")
    ap.add_argument("--workdir", help="private folder for sockets (default: a new one)")
    ap.add_argument("--bus", help="use this bus instead of starting a private one")
    ap.add_argument("--config", default="{}", help="JSON object of settings")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        stream=sys.stderr)
    cfg = dict(DEFAULTS)
    extra = json.loads(args.config)
    unknown = set(extra) - set(DEFAULTS)
    if unknown:
        ap.error(f"unknown settings: {sorted(unknown)}")
    cfg.update(extra)
    own_workdir = not args.workdir
    if own_workdir:
        args.workdir = tempfile.mkdtemp(prefix="simhb-")
    daemon = None
    bus_address = args.bus
    if not bus_address:
        daemon, bus_address = start_private_bus(args.workdir)
    try:
        asyncio.run(amain(bus_address, os.path.join(args.workdir, "control"), cfg,
                          daemon.pid if daemon else 0))
    finally:
        if daemon is not None:
            stop_process(daemon)
        if own_workdir or ORPHANED.is_set():  # nobody else will remove our folder
            shutil.rmtree(args.workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
