"""The glue's coroutine type, driven directly (its protocol with bleak-like awaitables is
tested through band_radio in tests/link/test_coroutine.py): results of awaited objects,
and C++ errors leaving the body as the Python exceptions they stand for."""
import asyncio
import collections.abc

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
