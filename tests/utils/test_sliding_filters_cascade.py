"""WindowFilter chains run neighbouring stateful members together in one pass over the
window. Whatever the members, the chain must give exactly (bit for bit) what calling each
member's filter_data in turn gives, leave every member with the same state, and agree with
scipy.signal.lfilter carrying each filter's zi."""
import copy

import numpy as np
import pytest
from scipy import signal

from reference.signals import eeg_like as reference_eeg

FS = 125


def eeg_like(n, seed):
    """n samples in microvolts, with an 800 uV offset and a 120 uV electrode pop."""
    return reference_eeg(n / FS, FS, None, seed, offset=800.0, step=120.0)


# Members by delay-line length: 1 (DC blocker), 2 (notch), 3 (order-3 low-pass), 4
# (order-2 band-pass), 5 (order-5 high-pass), 8 (order-4 band-pass).
MEMBERS = {
    "dc": lambda m: m.DCBlockingFilter(alpha=0.97),
    "notch": lambda m: m.WindowIIRNotchFilter(50, 30, FS),
    "low3": lambda m: m.WindowButterLowpassFilter(3, 30, FS),
    "band2": lambda m: m.WindowButterBandpassFilter(2, 1, 30, FS),
    "high5": lambda m: m.WindowButterHighpassFilter(5, 0.5, FS),
    "band4": lambda m: m.WindowButterBandpassFilter(4, 0.5, 40, FS),
}

CHAINS = [
    ["notch", "band4"],
    ["dc", "notch", "band2", "band4"],
    ["band4", "notch", "dc"],
    ["low3", "high5"],
    ["notch", "low3", "band4", "high5", "dc"],
    ["band2"],
]


def one_by_one(members, x):
    for m in members:
        x = m.filter_data(x)
    return x


@pytest.mark.parametrize("names", CHAINS, ids=["+".join(c) for c in CHAINS])
def test_chain_equals_members_one_by_one_and_scipy(sf, names):
    x = eeg_like(1000, seed=len(names))
    members = [MEMBERS[n](sf) for n in names]
    chain = sf.WindowFilter(copy.deepcopy(members))
    designs = [(np.array(m.b, float), np.array(m.a, float), np.array(m.z, float))
               for m in members]
    got, want = [], []
    for lo, hi in [(0, 125), (125, 126), (126, 126), (126, 500), (500, 1000)]:
        got.append(chain.filter_data(x[lo:hi]))
        want.append(one_by_one(members, x[lo:hi]))
        assert got[-1].dtype == np.float64 and got[-1].shape == (hi - lo,)
        assert np.array_equal(got[-1], want[-1])
    for mine, ref in zip(chain.filters, members):
        assert np.array_equal(mine.z, ref.z)
    # The same against scipy, each filter carrying its own zi through the chunks.
    y = x
    for b, a, z in designs:
        y, _ = signal.lfilter(b, a, y, zi=z)
    # Rounding of a stable recursion only: well below the microvolt signal's resolution.
    assert np.allclose(np.concatenate(got), y, rtol=0, atol=1e-9 * np.abs(x).max())


def test_state_written_by_each_member_is_a_fresh_array(sf):
    n, b = MEMBERS["notch"](sf), MEMBERS["band4"](sf)
    chain = sf.WindowFilter([n, b])
    old_n, old_b = n.z, b.z
    kept_n, kept_b = old_n.copy(), old_b.copy()
    x = eeg_like(250, seed=3)
    chain.filter_data(x)
    assert n.z is not old_n and b.z is not old_b
    assert np.array_equal(old_n, kept_n) and np.array_equal(old_b, kept_b)
    assert not np.array_equal(n.z, kept_n) and not np.array_equal(b.z, kept_b)


def test_same_filter_twice_in_a_row_filters_twice(sf):
    # The second pass must start from the state the first pass left.
    f = MEMBERS["notch"](sf)
    twin = copy.deepcopy(f)
    chain = sf.WindowFilter([f, f])
    x = eeg_like(300, seed=5)
    for lo, hi in [(0, 100), (100, 300)]:
        want = twin.filter_data(twin.filter_data(x[lo:hi]))
        assert np.array_equal(chain.filter_data(x[lo:hi]), want)
        assert np.array_equal(f.z, twin.z)


class Recorder:
    """A member written in Python: records what it is given and scales it."""

    def __init__(self):
        self.seen = []

    def initialize_filter_params(self, scale=1):
        pass

    def filter_data(self, x):
        self.seen.append(np.array(x, copy=True))
        return np.asarray(x) * 0.5


@pytest.mark.parametrize("second_state", ["list", "float32", "strided"])
def test_neighbour_with_unusual_state_or_python_member(sf, second_state):
    # The member after a stateful one keeps its state as a list, as float32 or as a strided
    # view; a Python member sits in between further on. Results as one by one.
    members = [MEMBERS["notch"](sf), MEMBERS["band4"](sf), Recorder(), MEMBERS["dc"](sf),
               MEMBERS["band2"](sf)]
    z = np.array(members[1].z)
    members[1].z = {"list": list(z), "float32": z.astype(np.float32),
                    "strided": np.repeat(z, 2)[::2]}[second_state]
    ref = copy.deepcopy(members)
    chain = sf.WindowFilter(members)
    x = eeg_like(400, seed=9)
    for lo, hi in [(0, 150), (150, 400)]:
        got = chain.filter_data(x[lo:hi])
        want = one_by_one(ref, x[lo:hi])
        assert np.array_equal(got, want)
        assert np.array_equal(members[2].seen[-1], ref[2].seen[-1])
    for mine, other in zip(members, ref):
        if hasattr(mine, "z"):
            assert np.array_equal(np.asarray(mine.z), np.asarray(other.z))


def test_bad_second_member_raises_after_first_has_run(sf):
    # a[0] == 0 in the second member: lfilter's ValueError, and the first member has still
    # filtered the window and moved its state on, as when called one by one.
    first, second = MEMBERS["notch"](sf), MEMBERS["band4"](sf)
    second.a = np.concatenate([[0.0], np.asarray(second.a)[1:]])
    twin = copy.deepcopy(first)
    x = eeg_like(125, seed=2)
    with pytest.raises(ValueError):
        sf.WindowFilter([first, second]).filter_data(x)
    twin.filter_data(x)
    assert np.array_equal(first.z, twin.z)


def test_class_attribute_added_after_use_takes_effect(sf, monkeypatch):
    # A property defined on the class after the chain has run wins over the instance's own
    # b, as attribute lookup says; the chain must notice the class has changed.
    notch = sf.WindowIIRNotchFilter(50, 30, FS)
    band = MEMBERS["band4"](sf)
    chain = sf.WindowFilter([notch, band])
    x = eeg_like(250, seed=4)
    chain.filter_data(x[:125])
    other_b = np.array(sf.WindowIIRNotchFilter(25, 10, FS).b)
    monkeypatch.setattr(sf.WindowIIRNotchFilter, "b", property(lambda self: other_b),
                        raising=False)
    band_twin = copy.deepcopy(band)
    want, _ = signal.lfilter(other_b, notch.a, x[125:], zi=notch.z)
    got = chain.filter_data(x[125:])
    # scipy's recursion against ours: rounding only.
    assert np.allclose(got, band_twin.filter_data(want), rtol=0, atol=1e-9 * np.abs(x).max())
    monkeypatch.undo()
    assert np.array_equal(notch.b, sf.WindowIIRNotchFilter(50, 30, FS).b)


def test_filter_data_called_through_the_class_and_on_a_subclass(sf):
    # Unbound calls with an instance, keyword x, and a Python subclass (attribute access
    # through getattr) all filter as a plain bound call does; x=... twice is refused.
    class Tuned(sf.WindowIIRNotchFilter):
        pass

    x = eeg_like(250, seed=6)
    plain, sub, unbound = (sf.WindowIIRNotchFilter(50, 30, FS), Tuned(50, 30, FS),
                           sf.WindowIIRNotchFilter(50, 30, FS))
    want = plain.filter_data(x)
    assert np.array_equal(sf.WindowIIRNotchFilter.filter_data(unbound, x=x), want)
    assert np.array_equal(sub.filter_data(x), want)
    assert np.array_equal(sub.z, plain.z) and np.array_equal(unbound.z, plain.z)
    with pytest.raises(TypeError):
        plain.filter_data(x, x=x)


@pytest.mark.parametrize("rows", [1, 2, 5, 6])
def test_dc_blocker_on_rows_matches_each_row_alone_and_scipy(sf, rows):
    # Several channels at once (rows filtered side by side): each row exactly as filtering
    # that row alone, and as scipy's lfilter along the last axis.
    x = np.array([eeg_like(300, seed=20 + r) for r in range(rows)])
    block = sf.DCBlockingFilter(alpha=0.97)
    singles = [sf.DCBlockingFilter(alpha=0.97) for _ in range(rows)]
    block.z = np.tile(np.asarray(block.z, float), (rows, 1))
    zi = np.array(block.z)
    outputs = []
    for lo, hi in [(0, 125), (125, 126), (126, 300)]:
        got = block.filter_data(x[:, lo:hi])
        assert got.shape == (rows, hi - lo)
        outputs.append(got)
        for r in range(rows):
            assert np.array_equal(got[r], singles[r].filter_data(x[r, lo:hi]))
            assert np.array_equal(block.z[r], singles[r].z)
    want, _ = signal.lfilter([1, -1], [1, -0.97], x, zi=zi)
    # Chunked against one scipy call: rounding of a stable first-order recursion only.
    assert np.allclose(np.hstack(outputs), want, rtol=0, atol=1e-9 * np.abs(x).max())
