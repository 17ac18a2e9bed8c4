"""The coroutine objects of the link module (get_ble_device_address, main): driven by
asyncio like native coroutines, they look the headband up in what the scan awaited finds (a
scan of the module's `_scan_time`, read at every lookup), and the scan's errors reach the
caller. The coroutine protocol itself (send, throw, close, cancellation passed to the
awaitable under way) is the glue's: tests/glue/test_glue_coroutine.py."""
import asyncio
import collections.abc
import pytest

from zyvratoolkit.RawStream import band_radio


class Device:
    def __init__(self, name, address):
        self.name = name
        self.address = address


def patch_discover(monkeypatch, fn):
    monkeypatch.setattr(band_radio, "discover", fn)


def test_is_a_coroutine_object(monkeypatch):
    async def discover(timeout):
        return []

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("x")
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert "get_ble_device_address" in repr(coro)
    assert asyncio.run(coro) is None


@pytest.mark.parametrize(
    "devices,name,address",
    [
        ([Device("HB", "A1"), Device("HB", "A2")], "HB", "A1"),  # first listed wins
        ([Device(None, "A0"), Device("hb", "A1"), Device("HB", "A2")], "HB", "A2"),
        ([Device("HB ", "A1"), Device("HB", "A2")], "HB", "A2"),
        ([Device("HB", "A1")], "hb", None),
        ([], "HB", None),
        ([Device(None, "A1")], None, None),  # a nameless device never matches
        ([Device(None, "A1"), Device("None", "A2")], "None", "A2"),
    ],
)
def test_address_lookup(monkeypatch, devices, name, address):
    calls = []

    async def discover(*args, **kwargs):
        calls.append((args, kwargs))
        await asyncio.sleep(0)
        return devices

    patch_discover(monkeypatch, discover)
    assert asyncio.run(band_radio.get_ble_device_address(name)) == address
    assert calls == [((), {"timeout": 5.0})]  # one scan of five seconds


def test_the_scan_time_is_read_at_every_lookup(monkeypatch):
    calls = []

    async def discover(**kwargs):
        calls.append(kwargs)
        return [Device("HB", "A1")]

    patch_discover(monkeypatch, discover)
    assert asyncio.run(band_radio.get_ble_device_address("HB")) == "A1"
    monkeypatch.setattr(band_radio, "_scan_time", 0.25)
    assert asyncio.run(band_radio.get_ble_device_address("HB")) == "A1"
    assert calls == [{"timeout": 5.0}, {"timeout": 0.25}]


def test_scan_errors_propagate(monkeypatch):
    class NoAdapter(Exception):
        pass

    async def discover(timeout):
        await asyncio.sleep(0)
        raise NoAdapter("no Bluetooth adapter")

    patch_discover(monkeypatch, discover)
    with pytest.raises(NoAdapter, match="no Bluetooth adapter"):
        asyncio.run(band_radio.get_ble_device_address("HB"))


def test_awaitable_errors_raised_at_the_await(monkeypatch):
    patch_discover(monkeypatch, lambda timeout: 42)  # not awaitable
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(band_radio.get_ble_device_address("HB"))
