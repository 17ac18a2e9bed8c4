"""The coroutine objects of the link module (get_ble_device_address, main): driven by
asyncio like native coroutines, they await Python awaitables in turn and pass send,
throw, close and cancellation through to the awaitable under way, as `yield from` does."""
import asyncio
import collections.abc
import types

import pytest

from zyvratoolkit.RawStream import band_radio


class Device:
    def __init__(self, name, address):
        self.name = name
        self.address = address


@types.coroutine
def suspend(value):
    """Yields `value` to whoever drives the coroutine and returns what is sent back."""
    got = yield value
    return got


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


def test_send_reaches_the_awaited_object_and_the_result_comes_back(monkeypatch):
    log = []

    async def discover():
        first = await suspend("first")
        second = await suspend("second")
        log.append((first, second))
        return [Device("HB", second)]

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    assert coro.send(None) == "first"
    assert coro.cr_running is False
    assert coro.send("one") == "second"
    with pytest.raises(StopIteration) as stop:
        coro.send("two")
    assert stop.value.value == "two"
    assert log == [("one", "two")]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_next_and_iter_drive_it_like_send_none(monkeypatch):
    async def discover():
        await suspend(1)
        await suspend(2)
        return []

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    assert iter(coro) is coro and coro.__await__() is coro
    assert list(coro) == [1, 2]


def test_non_none_first_send_is_refused(monkeypatch):
    patch_discover(monkeypatch, lambda: suspend(0))
    coro = band_radio.get_ble_device_address("HB")
    with pytest.raises(TypeError, match="just-started"):
        coro.send(5)


@pytest.mark.parametrize("form", ["instance", "type", "type_value"])
def test_throw_reaches_the_awaited_object(monkeypatch, form):
    seen = []

    async def discover():
        try:
            await suspend("waiting")
        except KeyError as e:
            seen.append(e.args)
            return [Device("HB", "handled")]

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    assert coro.send(None) == "waiting"
    args = {"instance": (KeyError("k"),), "type": (KeyError,), "type_value": (KeyError, "k")}[form]
    with pytest.raises(StopIteration) as stop:
        coro.throw(*args)
    assert stop.value.value == "handled"
    assert seen == [("k",) if form != "type" else ()]


def test_unhandled_throw_propagates_out(monkeypatch):
    async def discover():
        await suspend("waiting")
        return []

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    coro.send(None)
    with pytest.raises(ValueError, match="boom"):
        coro.throw(ValueError("boom"))
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_throw_before_start_raises_without_running(monkeypatch):
    ran = []

    async def discover():
        ran.append(1)
        return []

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    with pytest.raises(ValueError):
        coro.throw(ValueError("early"))
    assert ran == []


def test_close_sends_generator_exit_to_the_awaited_object(monkeypatch):
    cleaned = []

    async def discover():
        try:
            await suspend("waiting")
        finally:
            cleaned.append("finally")
        return []

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    coro.send(None)
    assert coro.close() is None
    assert cleaned == ["finally"]
    assert coro.close() is None  # closing twice is harmless
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_dropping_a_suspended_coroutine_closes_it(monkeypatch):
    cleaned = []

    async def discover():
        try:
            await suspend("waiting")
        finally:
            cleaned.append("finally")

    patch_discover(monkeypatch, discover)
    coro = band_radio.get_ble_device_address("HB")
    coro.send(None)
    del coro
    assert cleaned == ["finally"]


def test_cancellation_reaches_the_awaited_coroutine_and_propagates(monkeypatch):
    events = []

    async def discover():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            events.append("cancelled inside")
            raise
        return []

    patch_discover(monkeypatch, discover)

    async def run():
        task = asyncio.ensure_future(band_radio.get_ble_device_address("HB"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(run())
    assert events == ["cancelled inside"]


def test_awaited_from_a_python_coroutine_and_gathered(monkeypatch):
    async def discover():
        await asyncio.sleep(0.01)
        return [Device("A", "1"), Device("B", "2")]

    patch_discover(monkeypatch, discover)

    async def run():
        one = await band_radio.get_ble_device_address("A")
        rest = await asyncio.gather(band_radio.get_ble_device_address("B"),
                                    band_radio.get_ble_device_address("C"))
        return [one] + rest

    assert asyncio.run(run()) == ["1", "2", None]


def test_futures_and_tasks_can_be_awaited(monkeypatch):
    async def discover():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, [Device("HB", "from-future")])
        return await fut

    async def via_future():
        return await asyncio.ensure_future(discover())

    patch_discover(monkeypatch, via_future)
    assert asyncio.run(band_radio.get_ble_device_address("HB")) == "from-future"


def test_reentrant_send_is_refused(monkeypatch):
    holder = {}

    async def discover():
        with pytest.raises(ValueError, match="already executing"):
            holder["coro"].send(None)
        return []

    patch_discover(monkeypatch, discover)
    holder["coro"] = band_radio.get_ble_device_address("HB")
    assert asyncio.run(holder["coro"]) is None
