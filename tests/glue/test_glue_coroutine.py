"""The glue's coroutine type, driven directly: results of awaited objects, C++ errors leaving
the body as the Python exceptions they stand for, and the protocol of a native coroutine
(send, next, throw, close, cancellation and re-entry) passed through to the awaitable under
way, as `yield from` does. The link module's coroutines are this type
(tests/link/test_coroutine.py)."""
import asyncio
import collections.abc
import types

import numpy as np
import pytest

from zyvratoolkit import _glue_testing as gt


async def value_later(v):
    await asyncio.sleep(0)
    return v


def test_awaits_each_awaitable_in_turn_under_asyncio():
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_soon(fut.set_result, "future")
        return await gt.await_then([value_later(1), fut, asyncio.sleep(0, "slept")])

    assert asyncio.run(main()) == [1, "future", "slept"]


def test_is_a_coroutine_named_by_its_qualname():
    coro = gt.await_then([])
    assert isinstance(coro, collections.abc.Coroutine)
    assert repr(coro).startswith("<coroutine object await_then at 0x")
    assert asyncio.run(coro) == []


@pytest.mark.parametrize(
    "kind, expected",
    [("ValueError", ValueError), ("LinAlgError", np.linalg.LinAlgError),
     ("OSError", FileNotFoundError), ("ZeroDivisionError", ZeroDivisionError),
     ("out_of_range", IndexError)],
)
def test_cpp_error_in_the_body_becomes_its_python_exception(kind, expected):
    with pytest.raises(expected) as info:
        asyncio.run(gt.await_then([value_later(1)], kind))
    assert type(info.value) is expected
    if kind == "OSError":
        assert info.value.filename == "/co/path"


def test_stop_iteration_leaking_from_the_body_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(gt.await_then([], "StopIteration"))
    assert isinstance(info.value.__cause__, StopIteration)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((ValueError("x"), "y"), "instance exception may not have a separate value"),
        ((ValueError, None, 5), "throw() third argument must be a traceback object"),
    ],
)
def test_throw_refuses_what_the_interpreter_refuses(args, message):
    coro = gt.await_then([asyncio.sleep(0)])
    coro.send(None)
    with pytest.raises(TypeError) as info:
        coro.throw(*args)
    assert str(info.value) == message
    with pytest.raises(StopIteration) as stop:
        coro.send(None)  # the refusal left it running: the sleep ends, the body returns
    assert stop.value.value == [None]


@types.coroutine
def suspend(value):
    """Yields `value` to whoever drives the coroutine and returns what is sent back."""
    got = yield value
    return got


def test_send_reaches_the_awaited_object_and_the_result_comes_back():
    log = []

    async def inner():
        first = await suspend("first")
        second = await suspend("second")
        log.append((first, second))
        return second

    coro = gt.await_then([inner()])
    assert coro.send(None) == "first"
    assert coro.cr_running is False
    assert coro.send("one") == "second"
    with pytest.raises(StopIteration) as stop:
        coro.send("two")
    assert stop.value.value == ["two"]
    assert log == [("one", "two")]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_next_and_iter_drive_it_like_send_none():
    async def inner():
        await suspend(1)
        await suspend(2)
        return []

    coro = gt.await_then([inner()])
    assert iter(coro) is coro and coro.__await__() is coro
    assert list(coro) == [1, 2]


def test_non_none_first_send_is_refused():
    coro = gt.await_then([suspend(0)])
    with pytest.raises(TypeError, match="just-started"):
        coro.send(5)
    coro.close()


@pytest.mark.parametrize("form", ["instance", "type", "type_value"])
def test_throw_reaches_the_awaited_object(form):
    seen = []

    async def inner():
        try:
            await suspend("waiting")
        except KeyError as e:
            seen.append(e.args)
            return "handled"

    coro = gt.await_then([inner()])
    assert coro.send(None) == "waiting"
    args = {"instance": (KeyError("k"),), "type": (KeyError,), "type_value": (KeyError, "k")}[form]
    with pytest.raises(StopIteration) as stop:
        coro.throw(*args)
    assert stop.value.value == ["handled"]
    assert seen == [("k",) if form != "type" else ()]


def test_unhandled_throw_propagates_out():
    async def inner():
        await suspend("waiting")
        return []

    coro = gt.await_then([inner()])
    coro.send(None)
    with pytest.raises(ValueError, match="boom"):
        coro.throw(ValueError("boom"))
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_throw_before_start_raises_without_running():
    ran = []

    class Awaitable:
        def __await__(self):
            ran.append(1)
            yield

    coro = gt.await_then([Awaitable()])
    with pytest.raises(ValueError):
        coro.throw(ValueError("early"))
    assert ran == []


def test_close_sends_generator_exit_to_the_awaited_object():
    cleaned = []

    async def inner():
        try:
            await suspend("waiting")
        finally:
            cleaned.append("finally")
        return []

    coro = gt.await_then([inner()])
    coro.send(None)
    assert coro.close() is None
    assert cleaned == ["finally"]
    assert coro.close() is None  # closing twice is harmless
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_dropping_a_suspended_coroutine_closes_it():
    cleaned = []

    async def inner():
        try:
            await suspend("waiting")
        finally:
            cleaned.append("finally")

    coro = gt.await_then([inner()])
    coro.send(None)
    del coro
    assert cleaned == ["finally"]


def test_cancellation_reaches_the_awaited_coroutine_and_propagates():
    events = []

    async def inner():
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            events.append("cancelled inside")
            raise
        return []

    async def run():
        task = asyncio.ensure_future(gt.await_then([inner()]))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(run())
    assert events == ["cancelled inside"]


def test_awaited_from_a_python_coroutine_and_gathered():
    async def run():
        one = await gt.await_then([value_later("1")])
        rest = await asyncio.gather(gt.await_then([value_later("2")]),
                                    gt.await_then([asyncio.sleep(0.01, None)]))
        return [one] + rest

    assert asyncio.run(run()) == [["1"], ["2"], [None]]


def test_futures_and_tasks_can_be_awaited():
    async def via_future():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "from-future")
        return await fut

    async def run():
        return await gt.await_then([asyncio.ensure_future(via_future())])

    assert asyncio.run(run()) == ["from-future"]


def test_reentrant_send_is_refused():
    holder = {}

    async def inner():
        with pytest.raises(ValueError, match="already executing"):
            holder["coro"].send(None)
        return []

    holder["coro"] = gt.await_then([inner()])
    assert asyncio.run(holder["coro"]) == [[]]
