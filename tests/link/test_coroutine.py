"""The coroutine objects of the link module (get_ble_device_address, main): driven by
asyncio like native coroutines, they look the headband up in what the scan awaited finds,
and the scan's errors reach the caller. The coroutine protocol itself (send, throw, close,
cancellation passed to the awaitable under way) is the glue's: tests/glue/test_glue_coroutine.py."""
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
    async def discover():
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
    assert calls == [((), {})]  # one scan, with the library's defaults


def test_scan_errors_propagate(monkeypatch):
    class NoAdapter(Exception):
        pass

    async def discover():
        await asyncio.sleep(0)
        raise NoAdapter("no Bluetooth adapter")

    patch_discover(monkeypatch, discover)
    with pytest.raises(NoAdapter, match="no Bluetooth adapter"):
        asyncio.run(band_radio.get_ble_device_address("HB"))


def test_awaitable_errors_raised_at_the_await(monkeypatch):
    patch_discover(monkeypatch, lambda: 42)  # not awaitable
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(band_radio.get_ble_device_address("HB"))
