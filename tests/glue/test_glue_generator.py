"""The glue's generator type: a C++ state machine that Python drives as a generator."""
import collections.abc
import gc
import sys

import numpy as np
import pytest

from zyvratoolkit import _glue_testing as gt


def yielding(*values, result=None):
    """on_next that yields `values` in turn, then returns `result`; records what was sent."""
    it = iter(values)
    sent = []

    def on_next(value):
        sent.append(value)
        try:
            return ("yield", next(it))
        except StopIteration:
            return ("return", result)

    return on_next, sent


def python_generator(*values, result=None):
    yield from values
    return result


def test_iteration_gives_the_values_then_stops():
    on_next, sent = yielding(1, "two", None)
    gen = gt.scripted(on_next)
    assert iter(gen) is gen
    assert list(gen) == [1, "two", None]
    assert sent == [None] * 4
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize("result", [None, 0, "done", (1, 2)])
def test_return_value_is_stop_iterations_value_as_for_python_generators(result):
    ours = gt.scripted(yielding(5, result=result)[0])
    theirs = python_generator(5, result=result)
    for gen in (ours, theirs):
        assert next(gen) == 5
    infos = []
    for gen in (ours, theirs):
        with pytest.raises(StopIteration) as info:
            next(gen)
        infos.append(info.value)
    assert infos[0].value == infos[1].value == result
    assert infos[0].args == infos[1].args


def test_callable_form_and_yield_from():
    assert list(gt.countdown(3)) == [3, 2, 1]

    def outer():
        r = yield from gt.countdown(2, result="finished")
        yield r

    assert list(outer()) == [2, 1, "finished"]


def test_send_delivers_values_to_the_state():
    on_next, sent = yielding("a", "b", "c")
    gen = gt.scripted(on_next)
    assert gen.send(None) == "a"
    assert gen.send(42) == "b"
    assert gen.send([1]) == "c"
    assert sent == [None, 42, [1]]


def test_non_none_sent_to_a_just_started_generator_is_a_type_error():
    on_next, sent = yielding(1)
    gen = gt.scripted(on_next)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(1)
    assert sent == []  # nothing ran, and the generator can still start
    assert next(gen) == 1


def test_send_to_a_finished_generator_raises_stop_iteration():
    gen = gt.scripted(yielding()[0])
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(StopIteration):
        gen.send("anything")


def test_throw_reaches_the_state_which_may_yield():
    seen = []

    def on_throw(exc):
        seen.append(exc)
        return ("yield", "recovered")

    gen = gt.scripted(yielding(1, 2)[0], on_throw=on_throw)
    assert next(gen) == 1
    err = ValueError("in")
    assert gen.throw(err) == "recovered"
    assert seen == [err]
    assert next(gen) == 2


def test_throw_without_hook_propagates_and_finishes():
    released = []
    gen = gt.scripted(yielding(1, 2)[0], released=lambda: released.append(True))
    next(gen)
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        gen.throw(err)
    assert info.value is err
    assert released == [True]  # finished: the state is dropped at once
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature:DeprecationWarning")
@pytest.mark.parametrize(
    "args, expected",
    [
        ((ValueError,), ValueError()),
        ((ValueError, "text"), ValueError("text")),
        ((ValueError, ("a", 1)), ValueError("a", 1)),
        ((ValueError("inst"),), ValueError("inst")),
    ],
)
def test_throw_accepts_the_interpreters_forms(args, expected):
    seen = []

    def on_throw(exc):
        seen.append(exc)
        return ("yield", None)

    gen = gt.scripted(yielding(1)[0], on_throw=on_throw)
    next(gen)
    gen.throw(*args)
    assert type(seen[0]) is type(expected) and seen[0].args == expected.args


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((ValueError("x"), "y"), "instance exception may not have a separate value"),
        ((ValueError, None, 5), "throw() third argument must be a traceback object"),
    ],
)
def test_throw_refuses_what_the_interpreter_refuses(args, message):
    gen = gt.scripted(yielding(1, 2)[0])
    next(gen)
    with pytest.raises(TypeError) as info:
        gen.throw(*args)
    assert str(info.value) == message
    assert next(gen) == 2  # still usable: the refusal did not end it


def test_throw_before_start_or_after_end_does_not_run_the_state():
    calls = []
    gen = gt.scripted(lambda s: calls.append(s) or ("yield", 1),
                      on_throw=lambda e: calls.append(e) or ("yield", 2))
    with pytest.raises(RuntimeError, match="early"):
        gen.throw(RuntimeError("early"))
    assert calls == []
    with pytest.raises(StopIteration):
        next(gen)  # a throw before the start finishes it, as for Python generators
    with pytest.raises(IndexError):
        gen.throw(IndexError)


def test_close_runs_the_close_hook_once_and_finishes():
    log = []
    gen = gt.scripted(yielding(1, 2)[0], on_close=lambda: log.append("closed"),
                      released=lambda: log.append("released"))
    next(gen)
    assert gen.close() is None
    assert log == ["closed", "released"]
    gen.close()
    assert log == ["closed", "released"]
    with pytest.raises(StopIteration):
        next(gen)


def test_close_before_start_runs_nothing():
    log = []
    gen = gt.scripted(yielding(1)[0], on_close=lambda: log.append("closed"))
    gen.close()
    assert log == []
    with pytest.raises(StopIteration):
        next(gen)


def test_error_in_close_hook_propagates_but_generator_is_finished():
    def on_close():
        raise OSError(5, "flush failed")

    gen = gt.scripted(yielding(1, 2)[0], on_close=on_close)
    next(gen)
    with pytest.raises(OSError, match="flush failed"):
        gen.close()
    with pytest.raises(StopIteration):
        next(gen)


def test_generator_exit_from_close_hook_is_a_clean_close():
    def on_close():
        raise GeneratorExit

    gen = gt.scripted(yielding(1, 2)[0], on_close=on_close)
    next(gen)
    assert gen.close() is None


def test_dropping_a_suspended_generator_closes_it():
    log = []
    gen = gt.scripted(yielding(1, 2)[0], on_close=lambda: log.append("closed"),
                      released=lambda: log.append("released"))
    next(gen)
    del gen
    gc.collect()
    assert log == ["closed", "released"]


def test_dropping_an_unstarted_generator_releases_without_close():
    log = []
    gen = gt.scripted(yielding(1)[0], on_close=lambda: log.append("closed"),
                      released=lambda: log.append("released"))
    del gen
    assert log == ["released"]


def test_error_while_closing_a_dropped_generator_is_unraisable():
    def on_close():
        raise ValueError("cannot close")

    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        gen = gt.scripted(yielding(1, 2)[0], on_close=on_close)
        next(gen)
        del gen
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and str(seen[0]) == "cannot close"


def test_python_error_inside_a_step_propagates_and_finishes():
    log = []
    err = ZeroDivisionError("inside")

    def on_next(sent):
        if log:
            raise err
        log.append("first")
        return ("yield", 1)

    gen = gt.scripted(on_next, released=lambda: log.append("released"))
    assert next(gen) == 1
    with pytest.raises(ZeroDivisionError) as info:
        next(gen)
    assert info.value is err
    assert log == ["first", "released"]
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize(
    "kind, expected",
    [("ValueError", ValueError), ("LinAlgError", np.linalg.LinAlgError),
     ("OSError", FileNotFoundError), ("KeyError", KeyError), ("bad_alloc", MemoryError)],
)
def test_core_error_inside_a_step_becomes_its_python_exception(kind, expected):
    gen = gt.scripted(lambda s: ("core", kind))
    with pytest.raises(expected) as info:
        next(gen)
    if kind == "OSError":
        assert info.value.filename == "/gen/path"
    with pytest.raises(StopIteration):
        next(gen)


def test_stop_iteration_leaking_from_a_step_is_a_runtime_error():
    def on_next(sent):
        raise StopIteration("leaked")

    gen = gt.scripted(on_next)
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        next(gen)
    assert isinstance(info.value.__cause__, StopIteration)
    assert info.value.__cause__.args == ("leaked",)


def test_a_running_generator_cannot_be_reentered():
    holder = {}
    errors = []

    def on_next(sent):
        for action in (lambda g: next(g), lambda g: g.send(None), lambda g: g.close(),
                       lambda g: g.throw(ValueError)):
            try:
                action(holder["gen"])
            except ValueError as e:
                errors.append(str(e))
        assert holder["gen"].gi_running
        return ("yield", "outer")

    gen = holder["gen"] = gt.scripted(on_next)
    assert next(gen) == "outer"
    assert errors == ["generator already executing"] * 4
    assert not gen.gi_running and gen.gi_suspended
    del holder["gen"]


def test_introspection_like_a_python_generator():
    gen = gt.scripted(yielding(1)[0], qualname="walker.<locals>.walk")
    assert isinstance(gen, collections.abc.Generator)
    assert isinstance(gen, collections.abc.Iterator)
    assert gen.__qualname__ == "walker.<locals>.walk"
    assert gen.__name__ == "walk"
    assert repr(gen).startswith("<generator object walker.<locals>.walk at 0x")
    assert not gen.gi_running and not gen.gi_suspended
    next(gen)
    assert gen.gi_suspended
    assert type(gen).__name__ == "generator"


def test_state_is_released_when_the_generator_finishes_normally():
    released = []
    gen = gt.scripted(yielding(1)[0], released=lambda: released.append(True))
    assert list(gen) == [1]
    assert released == [True]


def test_a_generator_needs_a_state_machine():
    with pytest.raises(ValueError, match="needs a state machine"):
        gt.generator_without_state()
