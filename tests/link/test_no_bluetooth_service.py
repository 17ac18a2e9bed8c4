"""A machine where BlueZ cannot be reached, because there is no system D-Bus or because BlueZ
is not on it: a scan and a session's start end in one line saying so, not in the D-Bus client's
bare OSError or bleak's D-Bus error under some twenty frames of asyncio and bleak; every other
scan error passes unchanged."""
import asyncio
import errno
import os
import subprocess
import sys

import bleak
import pytest

from fixtures.model_resources import resources, reference_array  # noqa: F401
from sim_headband.busdaemon import start_private_bus, stop_process
from zyvratoolkit import scanner

MESSAGE = "no Bluetooth service reachable over the system D-Bus (BlueZ is needed)"
# The bus daemon's errors for a call to a name that no one owns.
SERVICE_UNKNOWN = "org.freedesktop.DBus.Error.ServiceUnknown"
NAME_HAS_NO_OWNER = "org.freedesktop.DBus.Error.NameHasNoOwner"


def failing_scanner(monkeypatch, error):
    class FakeScanner:
        @staticmethod
        async def discover(*args, **kwargs):
            await asyncio.sleep(0)
            raise error

    monkeypatch.setattr(scanner, "BleakScanner", FakeScanner)


@pytest.mark.parametrize("error,text", [
    (FileNotFoundError(errno.ENOENT, "No such file or directory"),
     f"[Errno {errno.ENOENT}] {MESSAGE}"),
    (ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"),
     f"[Errno {errno.ECONNREFUSED}] {MESSAGE}"),
    (PermissionError(errno.EACCES, "Permission denied"), f"[Errno {errno.EACCES}] {MESSAGE}"),
    (OSError("no errno"), MESSAGE),
    # BlueZ not on the bus, in the wording of the daemon that may start services and of one
    # asked not to
    (bleak.exc.BleakDBusError(
        SERVICE_UNKNOWN, ["The name org.bluez was not provided by any .service files"]),
     f"[{SERVICE_UNKNOWN}] {MESSAGE}"),
    (bleak.exc.BleakDBusError(NAME_HAS_NO_OWNER, ['Name "org.bluez" does not exist']),
     f"[{NAME_HAS_NO_OWNER}] {MESSAGE}"),
], ids=["no socket", "refused", "not permitted", "no errno", "service unknown",
        "name has no owner"])
def test_an_unreachable_bluetooth_service_is_named_in_its_own_error_type(monkeypatch, capsys,
                                                                        error, text):
    failing_scanner(monkeypatch, error)
    with pytest.raises(type(error)) as caught:
        scanner.Scanner().scan()
    got = caught.value
    assert type(got) is type(error) and str(got) == text
    # what a handler tells the errors apart by stays: the errno, the D-Bus error name
    for attribute in ("errno", "dbus_error"):
        assert getattr(got, attribute, None) == getattr(error, attribute, None)
    if isinstance(error, OSError) and error.errno is not None:
        assert got.strerror == MESSAGE
    # nothing chained: the traceback ends at the caller's line
    assert got.__cause__ is None and got.__context__ is None
    assert capsys.readouterr().out == ""


def other_scan_errors():
    errors = [bleak.exc.BleakError("org.bluez.Error.NotReady"), ValueError("bad"),
              # a BlueZ that is there and refuses, and a bus that turns the caller away
              bleak.exc.BleakDBusError("org.bluez.Error.NotReady", ["Resource Not Ready"]),
              bleak.exc.BleakDBusError("org.freedesktop.DBus.Error.AccessDenied",
                                       ["Rejected send message"]),
              # the D-Bus error's name in the text of another error is not that error
              bleak.exc.BleakError(SERVICE_UNKNOWN)]
    # The bleak that CPython 3.9 gets (1.1) has no error of its own for a powered-off adapter.
    if hasattr(bleak.exc, "BleakBluetoothNotAvailableError"):
        errors.append(bleak.exc.BleakBluetoothNotAvailableError(
            "No powered Bluetooth adapters found.",
            bleak.exc.BleakBluetoothNotAvailableReason.POWERED_OFF))
    return errors


@pytest.mark.parametrize("error", other_scan_errors())
def test_other_scan_errors_pass_unchanged(monkeypatch, error):
    failing_scanner(monkeypatch, error)
    with pytest.raises(type(error)) as caught:
        scanner.Scanner().scan()
    assert caught.value is error


@pytest.fixture(params=["no bus", "a bus without BlueZ"])
def missing_bluez(request, tmp_path):
    """(system bus address, the last lines a scan may end in) for a machine where BlueZ cannot
    be reached: no bus socket at all, or a bus (a private daemon) on which nothing owns BlueZ's
    name."""
    if request.param == "no bus":
        yield (f"unix:path={tmp_path / 'no-bus' / 'system_bus_socket'}",
               {f"FileNotFoundError: [Errno {errno.ENOENT}] {MESSAGE}"})
        return
    folder = tmp_path / "bus"
    folder.mkdir()
    daemon, address = start_private_bus(str(folder))
    try:
        yield address, {f"bleak.exc.BleakDBusError: [{name}] {MESSAGE}"
                        for name in (SERVICE_UNKNOWN, NAME_HAS_NO_OWNER)}
    finally:
        stop_process(daemon)


def run(script, tmp_path, bus, *args, key=None):
    """The script in a child process whose system bus is at `bus`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZYVRA_PACKAGE_INDEX_URL", "ZYVRA_LOG_SERVICE_URL", "ZYVRA_LOG_TOKEN")}
    env.update(PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               DBUS_SYSTEM_BUS_ADDRESS=bus)
    if key is not None:
        env["ZYVRA_MODEL_KEY"] = key.decode()
    return subprocess.run([sys.executable, "-c", script, *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120, env=env)


def test_a_scan_without_bluez_says_what_is_missing(tmp_path, missing_bluez):
    bus, last_lines = missing_bluez
    done = run("from zyvratoolkit.scanner import Scanner\nScanner().scan()\n", tmp_path, bus)
    assert done.returncode == 1 and done.stdout == ""
    lines = done.stderr.splitlines()
    # the script's own line and nothing of asyncio, bleak or the D-Bus client
    assert lines[:-1] == ["Traceback (most recent call last):",
                          '  File "<string>", line 2, in <module>'], done.stderr
    assert lines[-1] in last_lines, done.stderr


def test_a_session_start_without_bluez_ends_in_one_line(tmp_path, missing_bluez,
                                                        resources):  # noqa: F811
    bus, _ = missing_bluez
    script = ("import sys\nfrom zyvratoolkit.streamer import Streamer\n"
              "Streamer('ZYVRA-HB-7F3A', sys.argv[1]).start()\nprint('started')\n")
    done = run(script, tmp_path, bus, str(tmp_path / "sessions"), key=resources.key)
    assert done.returncode == 1, done.stderr
    assert done.stdout == ""
    assert done.stderr == MESSAGE + "\n"
