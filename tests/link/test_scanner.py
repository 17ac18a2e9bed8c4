"""Scanner().scan(): one scan of five seconds (the module's `_scan_time`, read at every scan),
the advertised names in the order reported (nameless devices left out), printed after
"AVAILABLE DEVICES: "."""
import asyncio

import bleak
import pytest

from zyvratoolkit import scanner


class Device:
    def __init__(self, name):
        self.name = name


def fake_scanner(monkeypatch, devices, calls=None, error=None):
    class FakeScanner:
        @staticmethod
        async def discover(*args, **kwargs):
            if calls is not None:
                calls.append((args, kwargs))
            await asyncio.sleep(0)
            if error is not None:
                raise error
            return [Device(n) for n in devices]

    monkeypatch.setattr(scanner, "BleakScanner", FakeScanner)


def test_scanner_class_body():
    assert list(k for k in vars(scanner.Scanner) if not k.startswith("__") or k == "__init__") == [
        "__init__", "scan"]
    assert vars(scanner.Scanner()) == {}


@pytest.mark.parametrize(
    "devices,names",
    [
        ([], []),
        ([None], []),
        (["None"], []),
        (["none", "None ", "NONE"], ["none", "None ", "NONE"]),
        (["HB-1", None, "HB-2", "HB-1"], ["HB-1", "HB-2", "HB-1"]),
        (["", "é ü"], ["", "é ü"]),
        ([42], ["42"]),
    ],
)
def test_scan_lists_and_prints_names(monkeypatch, capsys, devices, names):
    calls = []
    fake_scanner(monkeypatch, devices, calls)
    result = scanner.Scanner().scan()
    assert result == names and type(result) is list
    assert all(type(n) is str for n in result)
    assert calls == [((), {"timeout": 5.0})]
    assert capsys.readouterr().out == "AVAILABLE DEVICES:  " + repr(names) + "\n"


def test_two_scans_are_independent(monkeypatch):
    calls = []
    fake_scanner(monkeypatch, ["A"], calls)
    s = scanner.Scanner()
    first = s.scan()
    monkeypatch.setattr(scanner, "_scan_time", 0.5)  # read at every scan
    second = s.scan()
    assert first == second == ["A"] and first is not second
    assert calls == [((), {"timeout": 5.0}), ((), {"timeout": 0.5})]


def test_scan_errors_propagate_without_output(monkeypatch, capsys):
    if hasattr(bleak.exc, "BleakBluetoothNotAvailableError"):
        error = bleak.exc.BleakBluetoothNotAvailableError(
            "Bluetooth is off", bleak.exc.BleakBluetoothNotAvailableReason.POWERED_OFF)
    else:  # bleak 1.1, the newest for Python 3.9, has only its general error
        error = bleak.exc.BleakError("Bluetooth device is turned off")
    fake_scanner(monkeypatch, [], error=error)
    with pytest.raises(type(error)):
        scanner.Scanner().scan()
    assert capsys.readouterr().out == ""


def test_scan_inside_a_running_loop_fails_before_scanning(monkeypatch):
    calls = []
    fake_scanner(monkeypatch, ["A"], calls)

    async def inside():
        scanner.Scanner().scan()

    with pytest.raises(RuntimeError, match="running event loop"):
        asyncio.run(inside())
    assert calls == []
