"""A module's names read when its functions run, as a Python function reads its globals."""
import builtins

import pytest

from zyvratoolkit import _rules_testing as rt


@pytest.fixture
def target():
    original = rt.target
    yield
    rt.target = original


def test_a_rebound_name_applies_at_the_next_call(target):
    assert rt.call_target(-4) == 4
    rt.target = lambda x: ("replaced", x)
    assert rt.call_target(-4) == ("replaced", -4)


def test_a_missing_name_raises_name_error_as_python_does(target):
    del rt.target
    with pytest.raises(NameError, match=r"^name 'target' is not defined$"):
        rt.call_target(1)
    with pytest.raises(NameError, match=r"^name 'no_such_name' is not defined$"):
        rt.lookup("no_such_name")


def test_builtins_are_found_after_the_module_names(target):
    assert rt.lookup("len") is builtins.len
    assert not rt.binds("len")
    rt.len = "module's own"
    try:
        assert rt.binds("len")
        assert rt.lookup("len") == "module's own"
    finally:
        del rt.len


def test_still_bound_as_at_load_until_rebound_or_deleted(target):
    assert rt.still_binds_target()
    rt.target = lambda x: x
    assert not rt.still_binds_target()
    rt.target = builtins.abs
    assert rt.still_binds_target()
    del rt.target
    assert not rt.still_binds_target()


def test_an_unhashable_name_raises_the_hashing_error():
    with pytest.raises(TypeError, match="unhashable"):
        rt.lookup([])
