"""The plain-class fast path: an instance's state read and written in its __dict__ while its
class is as made, through getattr and setattr as soon as the class or the instance is changed;
the recursion guard; a list or tuple read by position."""
import itertools
import sys

import pytest

from zyvratoolkit import _rules_testing as rt


# A fresh class per test: the changes below would otherwise leak from test to test.
NUMBERS = itertools.count()


def new_counter_class(bases=()):
    return rt.make_counter(rt, f"Counter{next(NUMBERS)}", bases)


@pytest.fixture
def counter_class():
    return new_counter_class()


def make(cls, count=0):
    c = cls()
    c.count = count
    return c


def test_state_of_an_unchanged_class_is_read_and_written_in_the_instance_dict(counter_class):
    c = make(counter_class, 41)
    assert c.tick() == (True, 42)
    assert c.__dict__ == {"count": 42}
    assert rt.peek(c, "count") == 42 and rt.peek(c, "missing") is None


def test_a_class_attribute_is_found_when_the_instance_has_none(counter_class):
    counter_class.count = 10
    c = counter_class()
    assert c.tick() == (True, 11)
    assert c.__dict__ == {"count": 11} and counter_class.count == 10


class Tracked:
    """A descriptor that records its calls, as a property of `count` would be."""

    def __init__(self):
        self.calls = []

    def __get__(self, obj, cls=None):
        self.calls.append("get")
        return obj.__dict__["hidden"] if obj is not None else self

    def __set__(self, obj, value):
        self.calls.append("set")
        obj.__dict__["hidden"] = value


def test_a_state_name_turned_into_a_descriptor_goes_through_it_and_back(counter_class):
    c = make(counter_class, 1)
    assert c.tick() == (True, 2)
    tracked = Tracked()
    counter_class.count = tracked
    c.__dict__["hidden"] = 7
    assert c.tick() == (False, 8)
    assert tracked.calls == ["get", "set"] and c.hidden == 8
    del counter_class.count
    c.__dict__["count"] = 3
    assert c.tick() == (True, 4)
    assert tracked.calls == ["get", "set"]


def test_a_descriptor_on_a_base_class_counts_too():
    tracked = Tracked()

    class Base:
        count = tracked

    cls = new_counter_class((Base,))
    c = cls()
    c.__dict__["hidden"] = 1
    assert c.tick() == (False, 2)
    assert tracked.calls == ["get", "set"]


def test_a_replaced_method_or_attribute_protocol_turns_direct_access_off(counter_class):
    own_tick = counter_class.__dict__["tick"]
    c = make(counter_class)
    counter_class.tick = lambda self: own_tick.__func__(self)
    assert c.tick() == (False, 1)
    counter_class.tick = own_tick
    assert c.tick() == (True, 2)
    counter_class.__getattribute__ = lambda self, name: object.__getattribute__(self, name)
    assert c.tick() == (False, 3)


def test_subclasses_and_reassigned_instances_are_not_read_directly(counter_class):
    class Sub(counter_class):
        pass

    s = make(Sub, 5)
    assert s.tick() == (False, 6)

    class Other:
        pass

    c = make(counter_class, 1)
    c.__class__ = Other
    assert counter_class.tick(c) == (False, 2)
    assert c.count == 2


def test_a_replaced_instance_dict_is_the_one_read(counter_class):
    c = make(counter_class, 1)
    c.__dict__ = {"count": 100}
    assert c.tick() == (True, 101)
    assert c.count == 101


def test_a_missing_state_raises_attribute_error(counter_class):
    c = counter_class()
    with pytest.raises(AttributeError, match="count"):
        c.tick()


def test_the_recursion_guard_raises_recursion_error():
    def again(depth):
        return rt.guarded(again, depth)

    # Python frames and guards alternate here: whichever reaches the limit first raises.
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        rt.guarded(again, 0)
    # The guard is left on every way out: a shallow call still works afterwards.
    assert rt.guarded(lambda depth: depth, 0) == 1
    assert sys.getrecursionlimit() > 0


def test_guards_nested_in_cpp_alone_stop_at_the_interpreters_limit():
    assert rt.nest_guards(50) == 50
    # Beyond any recursion limit the interpreter keeps (Python's own, or the C limit of newer
    # interpreters), yet shallow enough for the C++ stack.
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded in nested guards"):
        rt.nest_guards(sys.getrecursionlimit() + 20000)
    assert rt.nest_guards(50) == 50


@pytest.mark.parametrize("make_seq,change", [
    (lambda: [1, 2, 3], lambda s, x: None),
    (lambda: (1, 2, 3), lambda s, x: None),
    (lambda: [1, 2, 3], lambda s, x: s.append(x + 10) if x < 3 else None),   # grows
    (lambda: [1, 2, 3, 4], lambda s, x: s.pop() if x == 1 else None),        # shrinks
    (lambda: [], lambda s, x: None),
])
def test_a_list_or_tuple_is_visited_as_a_for_loop_visits_it(make_seq, change):
    expected_seq = make_seq()
    expected = []
    for x in expected_seq:
        expected.append(x)
        change(expected_seq, x)
    seq = make_seq()
    assert rt.visit(seq, lambda x: change(seq, x)) == expected
    assert seq == expected_seq


class Reversed(list):
    def __iter__(self):
        return reversed(list.__iter__(self))


@pytest.mark.parametrize("seq", [Reversed([1, 2]), iter([1, 2]), {1: 2}, "ab"])
def test_anything_else_is_not_read_by_position(seq):
    assert rt.visit(seq, lambda x: None) is None
