"""Pooled float64 arrays: an array is handed out again only when nobody can see it any more,
so every array a caller holds, or can still reach, keeps its identity and its values."""
import gc
import weakref

import numpy as np
import pytest

from zyvratoolkit import _arrays_testing as at

ROUNDS = 200  # several times the pool's slots per length


def assert_fresh(a, n, fill):
    assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == (n,)
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata and a.base is None
    assert np.all(a == fill)


def test_arrays_held_by_the_caller_are_never_handed_out_again():
    held = [at.pool_take(8, k) for k in range(ROUNDS)]
    assert len({id(a) for a in held}) == ROUNDS
    for k, a in enumerate(held):
        assert np.all(a == k)


def test_dropped_arrays_come_back_as_new_ones():
    for k in range(ROUNDS):
        assert_fresh(at.pool_take(5, k), 5, k)


@pytest.mark.parametrize(
    "keep",
    [
        lambda a: weakref.ref(a),
        lambda a: a[1:],  # a view keeps its base alive
        lambda a: memoryview(a),
    ],
    ids=["weakref", "view", "memoryview"],
)
def test_an_array_still_reachable_keeps_its_values(keep):
    a = at.pool_take(6, 7.0)
    handle = keep(a)
    del a
    gc.collect()
    for k in range(ROUNDS):
        at.pool_take(6, -1.0)
    if isinstance(handle, weakref.ref):
        # Dead (as without a pool, where it dies at once) or, while alive, untouched.
        target = handle()
        assert target is None or np.all(target == 7.0)
    else:
        assert np.all(np.asarray(handle) == 7.0)


def test_a_weakly_referenced_array_is_not_reused():
    a = at.pool_take(3, 5.0)
    w = weakref.ref(a)
    del a
    # The pool keeps the array alive until its slot comes round again; it is then released,
    # never refilled under the weak reference's feet.
    for k in range(ROUNDS):
        assert_fresh(at.pool_take(3, k), 3, k)
        if w() is not None:
            assert np.all(w() == 5.0)


@pytest.mark.parametrize(
    "change",
    [
        lambda a: setattr(a.flags, "writeable", False),
        lambda a: setattr(a, "shape", (2, 2)),
    ],
    ids=["read-only", "reshaped"],
)
def test_an_array_changed_before_it_was_dropped_is_not_reused_as_it_is(change):
    a = at.pool_take(4, 1.0)
    change(a)
    del a
    for k in range(ROUNDS):
        assert_fresh(at.pool_take(4, k), 4, k)


def test_lengths_do_not_mix():
    for k in range(ROUNDS):
        n = 1 + k % 11  # more lengths than the pool keeps: the rest are plain new arrays
        assert_fresh(at.pool_take(n, k), n, k)
