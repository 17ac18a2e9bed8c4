"""Windowed filters, both editions: every array a filter hands out (an output, a new state) is
the caller's own, as a numpy array made by numpy is: it owns its data, nothing in the package
keeps a reference to it, so a caller that drops it frees its memory and may resize it in place.
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zyvratoolkit
from reference.signals import eeg_like

FS = 125
EDITIONS = ["zyvratoolkit.utils.SlidingFilters", "zyvratoolkit.utils.SlidingFilters_focus"]

# Forty calls, each output dropped at once, as whole nights filtered channel by channel drop
# theirs. Each of the lengths below is about 3.8 MiB of float64, so keeping even one dropped
# output would exceed the limit; the filter's own new state is a few bytes.
CALLS = 40
N = 500_000
HELD_LIMIT = 2 * 2**20

# What the child measures: (name, how to make the filter, how to call it on x).
CASES = {
    "notch": ("m.WindowIIRNotchFilter(50, 30, FS)", "f.filter_data(x)"),
    "lowpass": ("m.WindowButterLowpassFilter(4, 30, FS)", "f.filter_data(x)"),
    "highpass": ("m.WindowButterHighpassFilter(2, 0.5, FS)", "f.filter_data(x)"),
    "bandpass": ("m.WindowButterBandpassFilter(2, 0.3, 10, FS)", "f.filter_data(x)"),
    "dc blocker": ("m.DCBlockingFilter()", "f.filter_data(x)"),
    "chain": ("m.WindowFilter([m.WindowIIRNotchFilter(50, 30, FS), "
              "m.WindowButterBandpassFilter(2, 0.3, 10, FS)])", "f.filter_data(x)"),
    "chains in turn": ("[m.WindowFilter([m.WindowButterBandpassFilter(2, 0.3, 10, FS)]) "
                       "for _ in range(2)]", "m._filter_in_turn(f, [x, x])"),
    # samples by two channels, a transposed view: the flattening filter copies it into an
    # array of its own first, which it hands out once flattened
    "transposed rows": ("m.WindowButterLowpassFilter(4, 30, FS)",
                        "f.filter_data(x.reshape(2, -1).T)"),
}
FIRST_EDITION_ONLY = {
    "zero phase": ("m.WindowButterLowpassFltFilter(2, 30, FS)", "f.filter_data(x)"),
}
LENGTHS = {
    "one length": [N] * CALLS,
    # more lengths than any small set of recurring ones
    "forty lengths": [N + 2 * k for k in range(CALLS)],
}

# One child process per case, so that nothing else this test session (or another case)
# allocated is counted, and nothing kept by an earlier case hides what this one keeps.
CHILD = """
import importlib, json, sys, tracemalloc
import numpy as np
m = importlib.import_module(sys.argv[1])
make, call = json.loads(sys.argv[2])
sizes = json.loads(sys.argv[3])
FS = 125
signal = np.random.default_rng(3).standard_normal(max(sizes))
f = eval(make)
x = signal[:64]
eval(call)  # the first call may set up what a module keeps for good
tracemalloc.start()
for n in sizes:
    x = signal[:n]
    eval(call)
print(tracemalloc.get_traced_memory()[0])
"""


def held_after_dropping(edition, case, sizes):
    """Bytes still traced in a child process after it filtered windows of `sizes` samples with
    the case's filter, dropping every output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zyvratoolkit.__file__))
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), edition, json.dumps(case),
         json.dumps(sizes)],
        env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout)


@pytest.mark.parametrize("plan", LENGTHS)
@pytest.mark.parametrize("case", [*CASES, *FIRST_EDITION_ONLY])
@pytest.mark.parametrize("edition", EDITIONS, ids=["first", "focus"])
def test_dropped_outputs_are_freed(edition, case, plan):
    cases = {**CASES, **(FIRST_EDITION_ONLY if edition == EDITIONS[0] else {})}
    if case not in cases:
        pytest.skip("this edition has no such filter")
    held = held_after_dropping(edition, cases[case], LENGTHS[plan])
    assert held <= HELD_LIMIT, f"{held / 2**20:.1f} MiB held after {CALLS} dropped outputs"


X = eeg_like(4, FS, 2, 5)

# Arrays a filter hands out: (name, a function of the module giving the array).
HANDED_OUT = {
    "notch output": lambda m: m.WindowIIRNotchFilter(50, 30, FS).filter_data(X[0]),
    "bandpass output": lambda m: m.WindowButterBandpassFilter(2, 0.3, 10, FS).filter_data(X[0]),
    "bandpass state": lambda m: stepped(m.WindowButterBandpassFilter(2, 0.3, 10, FS)).z,
    "lowpass state": lambda m: stepped(m.WindowButterLowpassFilter(4, 30, FS)).z,
    "dc blocker output of rows": lambda m: rows_blocker(m).filter_data(X),
    "dc blocker state of rows": lambda m: stepped(rows_blocker(m), X).z,
    "flattened transposed rows": lambda m: m.WindowButterLowpassFilter(4, 30, FS).filter_data(X.T),
    "flattened list": lambda m: m.WindowButterHighpassFilter(2, 0.5, FS).filter_data(list(X[0])),
    "chain output": lambda m: m.WindowFilter([m.DCBlockingFilter(),
                                              m.WindowButterLowpassFilter(2, 10, FS)]
                                             ).filter_data(X[0]),
    "chain state": lambda m: stepped(m.WindowFilter([m.WindowButterLowpassFilter(2, 10, FS),
                                                     m.WindowIIRNotchFilter(50, 30, FS)]),
                                     X[0]).filters[1].z,
    "output of chains in turn": lambda m: m._filter_in_turn(
        [m.WindowFilter([m.WindowIIRNotchFilter(50, 30, FS)])], [X[0]])[0],
    "state after chains in turn": lambda m: in_turn_state(m),
}


def stepped(f, x=None):
    f.filter_data(X[0] if x is None else x)
    return f


def rows_blocker(m):
    f = m.DCBlockingFilter()
    f.z = np.array([[-1.0], [-2.0]])
    return f


def in_turn_state(m):
    lp = m.WindowButterLowpassFilter(2, 10, FS)
    m._filter_in_turn([m.WindowFilter([lp])], [X[0]])
    return lp.z


@pytest.mark.parametrize("size", [305, 8, 0])
@pytest.mark.parametrize("handed_out", HANDED_OUT)
def test_handed_out_arrays_resize_in_place_as_numpys_do(sf, handed_out, size):
    a = HANDED_OUT[handed_out](sf)
    assert a.flags.owndata and a.base is None
    expected = np.array(a)  # a fresh array numpy made, with the same values and shape
    expected.resize(size)
    a.resize(size)
    np.testing.assert_array_equal(a, expected)


def test_resizing_an_output_leaves_the_filter_going(sf):
    """The filter keeps no hold on what it handed out: the caller resizing its output and the
    state read from the filter changes nothing in the next call's numbers."""
    x = X[0]
    f = sf.WindowButterBandpassFilter(2, 0.3, 10, FS)
    twin = sf.WindowButterBandpassFilter(2, 0.3, 10, FS)
    y = f.filter_data(x[:300])
    twin.filter_data(x[:300])
    y.resize(305)
    z_values = f.z.copy()
    f.z.resize(8)
    assert f.z.shape == (8,)
    f.z = z_values
    np.testing.assert_array_equal(f.filter_data(x[300:]), twin.filter_data(x[300:]))
