"""A machine without the system D-Bus that BlueZ is reached over: a scan and a session's start
end in one line saying so, not in the D-Bus client's bare OSError under some twenty frames of
asyncio and bleak; every other scan error passes unchanged."""
import asyncio
import errno
import os
import subprocess
import sys

import bleak
import pytest

from fixtures.model_resources import resources, reference_array  # noqa: F401
from zyvratoolkit import scanner

MESSAGE = "no Bluetooth service reachable over the system D-Bus (BlueZ is needed)"


def failing_scanner(monkeypatch, error):
    class FakeScanner:
        @staticmethod
        async def discover(*args, **kwargs):
            await asyncio.sleep(0)
            raise error

    monkeypatch.setattr(scanner, "BleakScanner", FakeScanner)


@pytest.mark.parametrize("error", [
    FileNotFoundError(errno.ENOENT, "No such file or directory"),
    ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"),
    PermissionError(errno.EACCES, "Permission denied"),
    OSError("no errno"),
])
def test_an_unreachable_bus_is_named_in_its_own_error_type(monkeypatch, capsys, error):
    failing_scanner(monkeypatch, error)
    with pytest.raises(OSError) as caught:
        scanner.Scanner().scan()
    got = caught.value
    assert type(got) is type(error) and got.errno == error.errno
    assert got.strerror == MESSAGE if error.errno is not None else str(got) == MESSAGE
    # nothing chained: the traceback ends at the caller's line
    assert got.__cause__ is None and got.__context__ is None
    assert capsys.readouterr().out == ""


def other_scan_errors():
    errors = [bleak.exc.BleakError("org.bluez.Error.NotReady"), ValueError("bad")]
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


def run(script, tmp_path, *args, key=None):
    """The script in a child process whose system bus is a socket that does not exist."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZYVRA_PACKAGE_INDEX_URL", "ZYVRA_LOG_SERVICE_URL", "ZYVRA_LOG_TOKEN")}
    env.update(PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={tmp_path / 'no-bus' / 'system_bus_socket'}")
    if key is not None:
        env["ZYVRA_MODEL_KEY"] = key.decode()
    return subprocess.run([sys.executable, "-c", script, *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120, env=env)


def test_a_scan_without_the_bus_says_what_is_missing(tmp_path):
    done = run("from zyvratoolkit.scanner import Scanner\nScanner().scan()\n", tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    lines = done.stderr.splitlines()
    assert lines[-1] == f"FileNotFoundError: [Errno {errno.ENOENT}] {MESSAGE}"
    # the script's own line and nothing of asyncio, bleak or the D-Bus client
    assert [line for line in lines if line.startswith("  File ")] == [
        '  File "<string>", line 2, in <module>']


def test_a_session_start_without_the_bus_ends_in_one_line(tmp_path, resources):  # noqa: F811
    script = ("import sys\nfrom zyvratoolkit.streamer import Streamer\n"
              "Streamer('ZYVRA-HB-7F3A', sys.argv[1]).start()\nprint('started')\n")
    done = run(script, tmp_path, str(tmp_path / "sessions"), key=resources.key)
    assert done.returncode == 1, done.stderr
    assert "started" not in done.stdout
    assert done.stderr == MESSAGE + "\n"
