"""Simulated headband: a BlueZ stand-in on a private D-Bus bus that the real bleak
library scans, connects to, writes to and receives notifications from.

Quick start (tests get it as the pytest fixture ``sim_headband``)::

    from sim_headband import SimulatedHeadband

    with SimulatedHeadband() as sim:          # private bus + simulator process
        # os.environ["DBUS_SYSTEM_BUS_ADDRESS"] now points at the private bus, so
        # bleak (in this process or in any child process started now) talks to it.
        devices = asyncio.run(BleakScanner.discover(timeout=1.0))
        ...
        sim.commands()      # [(host_time, b"\\x01"), (host_time, b"\\x07..."), ...]
        eeg = sim.sent("eeg")
        eeg.samples         # numpy int64 array, one row per sample, 6 columns
    # everything is stopped and the environment variable restored here

What it simulates
-----------------
* Adapter ``/org/bluez/hci0`` (org.bluez.Adapter1), powered, central role.
* The headband: a device advertising ``sim.name`` at ``sim.address`` (advertised
  service: the command service). Devices appear on the first discovery and advertise
  (RSSI changes) every 0.2 s while discovery runs; a connected device does not
  advertise. ``extra_devices`` adds more devices, e.g. ``{"name": None, "address":
  ...}`` for one that advertises no name, or another name.
* On connection, the headband's GATT table: command service 51580100 (command
  characteristic 51580101, write and write-without-response; response characteristic
  51580102, notify; 51580103, notify) and stream service 51580200 (EEG 51580201, IMU
  51580202, PPG 51580203, heart rate 51580204, SpO2 51580205, all notify), full UUIDs
  ``5158xxxx-0000-ffff-ff54-4f4c56414e45`` (``protocol.UUID``).
* Firmware: every frame written to the command characteristic is recorded with the
  host time (``time.time()``) at which it arrived. 01 is answered on the response
  characteristic with 01 00 followed by the firmware version text. 03 FF 01 starts
  all five streams, 03 FF 00 (or losing the connection) stops them. Streams are only
  delivered to characteristics somebody subscribed to (StartNotify or
  AcquireNotify), like a real CCCD.
* Streams at the real sample rates, a packet leaving when its last sample is taken:
  EEG 125 Hz in 176-byte packets of 9 samples (about 13.9 packets/s), IMU 50 Hz in
  154-byte packets of 25 samples (2/s), PPG 25 Hz in packets of 12 and 13 samples
  alternately (112 and 121 bytes; ``ppg_pattern``), heart rate and SpO2 1 Hz in
  7-byte packets (timestamp, value, check byte 0, last byte ``vital_last``).
  Sample ``n`` of each stream is a deterministic function of ``n`` (``signals.block``),
  counting from power-on across start/stop: with ``signals="eyes_closed"`` (the default),
  "eyes_open" or "night" what a head would send (EEG in microvolts with its rhythms,
  gravity and breathing, a pulse; see ``signals``), with ``signals="pattern"`` the test
  patterns ``protocol.eeg_sample(n)`` and so on; the device timestamp of a
  packet is ``clock0 + n * 1000 // rate`` (milliseconds) for its first sample ``n``;
  the EEG sequence number counts packets modulo 256; the EEG record lead bytes are
  0xA1 ... 0xA8 (a decoder must skip them); PPG slots come in the order red,
  infrared, green (a decoder must go by the colour tag).

API of ``SimulatedHeadband(name=..., address=..., **settings)``
----------------------------------------------------------------
Settings: ``extra_devices`` (list of {"name": str or None, "address": str,
"uuids": [...], "manufacturer_data": {company_id: hex}, "first": bool}; devices
advertise, and so are listed by a scan, in the order: extras with "first" true, the
headband, the other extras), ``firmware`` ("1.4.2"),
``clock0`` (5000000), ``signals`` ("eyes_closed"; "eyes_open", "night", "pattern"),
``night_start`` (0.0: seconds into the night's script at power-on), ``ppg_pattern``
([12, 13]), ``hr_invalid_every`` (0 = never; k = every k-th heart-rate and SpO2 packet
has check byte 1), ``vital_last`` (0),
``adv_interval`` (0.2 s), ``connect_delay`` and ``resolve_delay`` (0.05 s),
``connect_error`` (None, or a text: Connect then fails with org.bluez.Error.Failed),
``adapter`` ("on"; "off": present but powered off, so bleak reports that Bluetooth
is off; "absent": no adapter at all),
``keep_link_when_client_exits`` (False: when the D-Bus client whose Connect made the
link leaves the bus, e.g. its process ends, the link drops as it does on the
headband's host platforms; True keeps it up, as BlueZ itself does).

* ``start()`` / ``stop()``, or use it as a context manager. ``stop()`` ends the
  simulator and its bus (SIGTERM, then SIGKILL), removes the temporary folder and
  restores ``DBUS_SYSTEM_BUS_ADDRESS``; safe to call twice, and called at
  interpreter exit for any headband still running. The simulator (and its bus) also
  ends by itself if the process that started it dies.
* ``.name``, ``.address``, ``.bus_address``, ``.pid`` (simulator process),
  ``log()`` (the simulator's and the bus daemon's warnings so far). A simulator that
  cannot start raises ``RuntimeError`` with its log, leaving nothing running.
* ``commands()`` -> list of (host_time, bytes): frames written to the command
  characteristic, oldest first.
* ``writes()`` -> list of dicts {"t", "uuid", "data" (bytes), "type" ("command" for
  write without response, "request" for write with response)} for every write.
* ``sent(stream)`` -> ``Sent`` for "eeg", "imu", "ppg", "hr", "spo2" or "res" (the
  response characteristic): every notification actually delivered, oldest first,
  injected ones included. Fields: ``packets`` (list of bytes), ``times`` (host send
  times), ``injected`` (list of bool); for the generated packets only
  (``injected`` false): ``timestamps`` (device timestamps), ``first_index`` (sample
  index ``n`` of the first sample), ``counts`` (samples per packet), ``seq`` (EEG
  sequence numbers), ``samples`` (numpy int64 array, rows in time order, of the
  signals the headband was started with: EEG 6 columns of signed 24-bit counts, 1 uV
  each; IMU x, y, z signed 16-bit counts, which the host scales by 9.8/256; PPG green,
  infrared, red; heart rate and SpO2 one column with the decoded value, -1 where the
  check byte marks it invalid), ``values`` and ``last`` (heart rate/SpO2: raw value byte
  and last byte per packet).
  ``sent(stream, since=k)`` skips the first k notifications.
* ``inject(stream, payload)`` -> host time at which the notification was sent; raises
  ``RuntimeError`` when nobody is subscribed to that characteristic (nothing sent).
  Use ``protocol.malformed_packet(stream, kind)`` for ready-made broken packets
  ("empty", "short", "long", "ragged" and "untagged" PPG, "bad_channel_count" EEG)
  or any bytes.
* ``state()`` -> dict: "connected", "services_resolved", "streaming", "discovering",
  "notifying" ({stream: bool}), "stream_starts"/"stream_stops" (host times),
  "in_range", "muted" (list of streams).
* ``wait_for(predicate, timeout=5.0, interval=0.05)``: polls ``predicate(self)``
  until true, returns its value; raises ``TimeoutError``. It blocks the calling
  thread; inside an asyncio loop that also runs bleak, use
  ``await sim.async_wait_for(predicate, ...)``. Helpers built on ``wait_for``:
  ``wait_connected()``, ``wait_streaming(flag=True)``, ``wait_sent(stream, count)``.
* ``drop_link()``: the headband goes away mid-session (the device reports
  disconnection, GATT objects vanish, streams stop). ``set_in_range(False)``: it stops
  advertising and connection attempts fail ("Page Timeout"). ``mute("eeg", ...)`` /
  ``unmute(...)``: those sensors stall while connected and streaming (no samples are
  taken, so the signal resumes where it stopped).

Waits inside the simulator are real time; the test process talks to it over a Unix
socket (one JSON request per line), so calls are synchronous, may come from any
thread, and can be made from inside a running asyncio loop (they block it only for
the round trip).
"""

from __future__ import annotations

import asyncio
import atexit
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from . import protocol, signals
from .protocol import STREAMS, UUID

__all__ = ["SimulatedHeadband", "Sent", "protocol", "signals", "UUID", "STREAMS"]

_ENV = "DBUS_SYSTEM_BUS_ADDRESS"
_LIVE: "set[SimulatedHeadband]" = set()  # started and not yet stopped


@atexit.register
def _stop_all() -> None:
    for sim in list(_LIVE):
        sim.stop()
_TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Sent:
    """What the simulator delivered on one characteristic."""

    stream: str
    packets: list = field(default_factory=list)
    times: list = field(default_factory=list)
    injected: list = field(default_factory=list)
    timestamps: list = field(default_factory=list)
    first_index: list = field(default_factory=list)
    counts: list = field(default_factory=list)
    seq: list = field(default_factory=list)
    values: list = field(default_factory=list)
    last: list = field(default_factory=list)
    samples: Any = None

    def __len__(self) -> int:
        return len(self.packets)

    @property
    def generated(self) -> list:
        """The generated (not injected) packets, in order."""
        return [p for p, inj in zip(self.packets, self.injected) if not inj]


def _expected_rows(settings: dict, stream: str, n: int, k: int, check: int,
                   value: int) -> list:
    if stream in ("eeg", "imu", "ppg"):
        return signals.block(settings.get("signals", signals.DEFAULT), stream, n, k,
                             settings.get("night_start", 0.0)).tolist()
    return [(value if check == 0 else -1,)]


class SimulatedHeadband:
    def __init__(self, name: str = "ZYVRA-HB-7F3A", address: str = "F0:5E:C1:7A:3B:21",
                 *, start_timeout: float = 15.0, verbose: bool = False, **settings: Any):
        self.name = name
        self.address = address.upper()
        self.settings = dict(settings, name=name, address=self.address)
        self.start_timeout = start_timeout
        self.verbose = verbose
        self.bus_address: Optional[str] = None
        self.pid: Optional[int] = None
        self.daemon_pid: Optional[int] = None
        self._proc: Optional[subprocess.Popen] = None
        self._workdir: Optional[str] = None
        self._sock: Optional[socket.socket] = None
        self._rfile = None
        self._env_saved: Optional[tuple[bool, Optional[str]]] = None
        self._lock = threading.Lock()  # one request/answer at a time on the socket

    # -- life cycle ------------------------------------------------------------------

    def __enter__(self) -> "SimulatedHeadband":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> "SimulatedHeadband":
        if self._proc is not None:
            raise RuntimeError("simulated headband already started")
        self._workdir = tempfile.mkdtemp(prefix="simhb-")
        env = dict(os.environ)
        paths = [_TOOLS] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
        env["PYTHONPATH"] = os.pathsep.join(paths)
        cmd = [sys.executable, "-m", "sim_headband", "--workdir", self._workdir,
               "--config", json.dumps(self.settings)]
        if self.verbose:
            cmd.append("--verbose")
        try:
            # its log goes to a file: a pipe nobody drains could fill and stall it
            with open(os.path.join(self._workdir, "sim.log"), "wb") as log:
                self._proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE,
                                              stderr=None if self.verbose else log,
                                              env=env, close_fds=True)
            self.pid = self._proc.pid
            line = self._read_ready()
            _, self.bus_address, daemon_pid = line.split()
            self.daemon_pid = int(daemon_pid) or None
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(10.0)
            self._sock.connect(os.path.join(self._workdir, "control"))
            self._rfile = self._sock.makefile("rb")
            self._call("ping")
        except BaseException:
            self.stop()
            raise
        self._env_saved = (_ENV in os.environ, os.environ.get(_ENV))
        os.environ[_ENV] = self.bus_address
        _LIVE.add(self)
        return self

    def _read_ready(self) -> str:
        assert self._proc is not None and self._proc.stdout is not None
        deadline = time.monotonic() + self.start_timeout
        buf = b""
        fd = self._proc.stdout.fileno()
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("simulated headband did not start in time")
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                buf += chunk
            elif self._proc.poll() is not None:
                break
        line = buf.decode(errors="replace").strip()
        if not line.startswith("READY "):
            if self._proc.poll() is None:
                self._proc.terminate()
                try:
                    self._proc.wait(timeout=3.0)
                except subprocess.TimeoutExpired:
                    pass
            raise RuntimeError("simulated headband failed to start: "
                               f"{line} {self.log()[-4000:]}".strip())
        return line

    def log(self) -> str:
        """What the simulator and its bus daemon logged so far (warnings and errors;
        everything with ``verbose=True``, which logs to standard error instead)."""
        text = ""
        for name in ("sim.log", "bus.log"):
            try:
                with open(os.path.join(self._workdir or "", name), "rb") as f:
                    text += f.read().decode(errors="replace")
            except OSError:
                pass
        return text

    def stop(self) -> None:
        _LIVE.discard(self)
        if self._env_saved is not None:
            had, old = self._env_saved
            if had:
                os.environ[_ENV] = old  # type: ignore[assignment]
            else:
                os.environ.pop(_ENV, None)
            self._env_saved = None
        if self._sock is not None:
            try:
                self._call("shutdown", _timeout=2.0)
            except Exception:
                pass
            for closable in (self._rfile, self._sock):
                try:
                    closable.close()
                except Exception:
                    pass
            self._sock = self._rfile = None
        if self._proc is not None:
            proc, self._proc = self._proc, None
            try:
                proc.wait(timeout=3.0)
            except subprocess.TimeoutExpired:
                proc.terminate()
                try:
                    proc.wait(timeout=3.0)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=3.0)
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        # The simulator stops its daemon on the way out and the daemon dies with it
        # in any case; this covers a simulator that was killed before it could.
        if self.daemon_pid is not None:
            _reap_daemon(self.daemon_pid)
            self.daemon_pid = None
        if self._workdir is not None:
            shutil.rmtree(self._workdir, ignore_errors=True)
            self._workdir = None

    @property
    def running(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    # -- control channel -------------------------------------------------------------

    def _call(self, op: str, _timeout: Optional[float] = None, **args: Any) -> dict:
        with self._lock:
            if self._sock is None:
                raise RuntimeError("simulated headband is not running")
            if _timeout is not None:
                self._sock.settimeout(_timeout)
            req = dict(args, op=op)
            self._sock.sendall(json.dumps(req).encode() + b"\n")
            line = self._rfile.readline()
        if not line:
            raise RuntimeError("simulated headband closed its control channel")
        reply = json.loads(line)
        if not reply.pop("ok"):
            raise RuntimeError(f"simulated headband: {reply['error']}")
        return reply

    def commands(self) -> list:
        return [(t, bytes.fromhex(d)) for t, d in self._call("commands")["commands"]]

    def writes(self) -> list:
        return [dict(w, data=bytes.fromhex(w["data"])) for w in self._call("writes")["writes"]]

    def sent(self, stream: str, since: int = 0) -> Sent:
        import numpy as np

        records = self._call("sent", stream=stream, since=since)["sent"]
        out = Sent(stream)
        rows: list = []
        for r in records:
            out.packets.append(bytes.fromhex(r["data"]))
            out.times.append(r["t"])
            out.injected.append(r["injected"])
            if r["injected"] or "n" not in r:
                continue
            out.timestamps.append(r["ts"])
            out.first_index.append(r["n"])
            out.counts.append(r["k"])
            if "seq" in r:
                out.seq.append(r["seq"])
            if "value" in r:
                out.values.append(r["value"])
                out.last.append(r["last"])
            rows.extend(_expected_rows(self.settings, stream, r["n"], r["k"],
                                       r.get("check", 0), r.get("value", 0)))
        width = protocol.CHANNELS.get(stream, 0)
        out.samples = np.array(rows, dtype=np.int64).reshape(len(rows), width)
        return out

    def inject(self, stream: str, payload: bytes) -> float:
        reply = self._call("inject", stream=stream, data=bytes(payload).hex())
        if not reply["delivered"]:
            raise RuntimeError(f"nobody is subscribed to the {stream} characteristic")
        return reply["t"]

    def state(self) -> dict:
        return self._call("state")["state"]

    def drop_link(self) -> bool:
        return self._call("drop_link")["was_connected"]

    def mute(self, *streams: str) -> None:
        """The named streams stall: no samples, no packets, until ``unmute``."""
        self._call("mute", streams=list(streams), muted=True)

    def unmute(self, *streams: str) -> None:
        self._call("mute", streams=list(streams), muted=False)

    def set_in_range(self, in_range: bool) -> None:
        self._call("set_in_range", in_range=bool(in_range))

    # -- waiting ---------------------------------------------------------------------

    def wait_for(self, predicate: Callable[["SimulatedHeadband"], Any], timeout: float = 5.0,
                 interval: float = 0.05) -> Any:
        deadline = time.monotonic() + timeout
        while True:
            value = predicate(self)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError("simulated headband: condition not met in time")
            time.sleep(interval)

    async def async_wait_for(self, predicate: Callable[["SimulatedHeadband"], Any],
                             timeout: float = 5.0, interval: float = 0.05) -> Any:
        """``wait_for`` for code running in an asyncio loop: the loop (and bleak in
        it) keeps running between polls."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate(self)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError("simulated headband: condition not met in time")
            await asyncio.sleep(interval)

    def wait_connected(self, timeout: float = 10.0) -> None:
        self.wait_for(lambda s: s.state()["services_resolved"], timeout)

    def wait_streaming(self, flag: bool = True, timeout: float = 5.0) -> None:
        self.wait_for(lambda s: s.state()["streaming"] == flag, timeout)

    def wait_sent(self, stream: str, count: int, timeout: float = 10.0) -> Sent:
        return self.wait_for(lambda s: (lambda x: x if len(x) >= count else None)(s.sent(stream)),
                             timeout)


def _reap_daemon(pid: int) -> None:
    """Stops the bus daemon that our simulator started, by its id, if it survived."""
    import signal

    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, 0)
        except (ProcessLookupError, PermissionError):
            return
        # make sure the id still belongs to a dbus-daemon before signalling it
        try:
            with open(f"/proc/{pid}/comm") as f:
                if "dbus-daemon" not in f.read():
                    return
        except OSError:
            return
        os.kill(pid, sig)
        for _ in range(30):
            time.sleep(0.05)
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
