"""Short REM intrusions into Wake, and the edge-padded moving average (numpy.pad then
scipy.ndimage.convolve1d)."""
import json
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
import scipy.ndimage

from reference import smoothing as ref
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh

ONES = [1] * 6


@pytest.mark.parametrize("s,k,expected", [
    (ONES + [0, 3, 3, 0] + [1] * 10, 6, ONES + [0, 0, 0, 0] + [1] * 10),
    (ONES + [0, 3, 3, 0, 1, 1, -1] + [1] * 7, 6, None),
    (ONES + [0, 3, 1, 0] + [1] * 10, 6, ONES + [0, 0, 1, 0] + [1] * 10),
    (ONES + [0] + [3] * 6 + [0] + [1] * 7, 6, ONES + [0] * 8 + [1] * 7),
    (ONES + [0] + [3] * 7 + [0] + [1] * 7, 6, None),
    ([1, 0, 3, 0] + [1] * 13, 6, None),
    ([0, 3, 0] * 4, 6, None),
    ([1, 0, 3, 0, 1], 0, None),
    ([1, 0, 3, 3, 0, 1], 1, [1, 0, 3, 3, 0, 1]),
    ([1, 1, 0, 3, 0, 1, 1], 1, [1, 1, 0, 0, 0, 1, 1]),
])
def test_rem_after_wake_becomes_wake_when_wake_returns(s, k, expected):
    expected = list(s) if expected is None else expected
    arg = list(s)
    out = sh.normalize_suspicious_transitions(arg, k)
    assert out is arg
    assert out == expected
    assert ref.normalize_suspicious_transitions(list(s), k) == expected


@pytest.mark.parametrize("kind", ["array", "floats"])
def test_arrays_and_float_codes_are_changed_in_place(kind):
    s = ONES + [0, 3, 3, 0] + [1] * 10
    arg = np.array(s) if kind == "array" else [float(v) for v in s]
    out = sh.normalize_suspicious_transitions(arg, 6)
    assert out is arg
    assert list(out) == ONES + [0, 0, 0, 0] + [1] * 10


def test_random_hypnograms_match_the_rule():
    rng = np.random.default_rng(11)
    for _ in range(40):
        s = rng.choice([-1, 0, 1, 2, 3, 3, 0], size=int(rng.integers(0, 60))).tolist()
        k = int(rng.integers(0, 8))
        assert sh.normalize_suspicious_transitions(list(s), k) == \
            ref.normalize_suspicious_transitions(list(s), k)


def test_errors():
    s = ONES + [0, 3, 3, 0] + [1] * 10
    with pytest.raises(IndexError):
        sh.normalize_suspicious_transitions(list(s), -1)
    arg = list(s)
    with pytest.raises(IndexError):
        sh.normalize_suspicious_transitions(arg, -3)
    assert arg == s
    # A tuple can be read; it fails only when a rewrite is due.
    assert sh.normalize_suspicious_transitions(tuple([1] * 20), 6) == tuple([1] * 20)
    with pytest.raises(TypeError):
        sh.normalize_suspicious_transitions(tuple(s), 6)
    with pytest.raises(TypeError):
        sh.normalize_suspicious_transitions(list(s), 6.0)
    with pytest.raises(TypeError):
        sh.normalize_suspicious_transitions(list(s))


# ---- rolling average ----------------------------------------------------------------------

@pytest.mark.parametrize("w,expected", [
    (4, [1.75, 2.5, 3.5, 4.25, 4.75]),
    (2, [1.5, 2.5, 3.5, 4.5, 5.0]),
    (1, [1.0, 2.0, 3.0, 4.0, 5.0]),
])
def test_rolling_average_examples(w, expected):
    out = sh.rolling_average([1, 2, 3, 4, 5], w)
    assert out == expected
    assert type(out) is list and all(type(v) is float for v in out)


def test_rolling_average_odd_window_is_centred():
    # Thirds do not round exactly: within an ulp or two of the exact values.
    np.testing.assert_allclose(sh.rolling_average([1, 2, 3, 4, 5], 3),
                               [4 / 3, 2, 3, 4, 14 / 3], rtol=1e-15)


@pytest.mark.parametrize("w", [1, 2, 3, 4, 5, 8, 9, 25])
@pytest.mark.parametrize("n", [1, 3, 10, 257])
def test_rolling_average_matches_pad_and_convolve1d(w, n):
    rng = np.random.default_rng(w * 1000 + n)
    x = rng.dirichlet(np.ones(4), size=n)[:, 0] + 0.01 * rng.standard_normal(n)
    out = sh.rolling_average(x.tolist(), w)
    h = w // 2
    padded = np.pad(x, (h, h), mode="edge")
    expected = scipy.ndimage.convolve1d(padded, np.ones(w) / w, mode="constant")[h:len(padded) - h]
    # A sum of w terms of size <= 1, added in another order: a few ulps of the largest term.
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)
    assert len(out) == n


def clamped_mean(x, w):
    """The average of the table: element k is the mean of x[k - h + 1] ... x[k + h] (even w)
    or x[k - h] ... x[k + h] (odd w), h = w // 2, indices clamped to the series; the copies of
    the end values are counted, so any window is cheap. Exact, then rounded once."""
    n, h = len(x), w // 2
    back = h if w % 2 else h - 1
    x = [Fraction(v) for v in x]
    out = []
    for k in range(n):
        lo, hi = k - back, k + h
        total = sum(x[max(lo, 0):min(hi, n - 1) + 1])
        total += max(0, -lo) * x[0] + max(0, hi - (n - 1)) * x[-1]
        out.append(float(total / w))
    return out


@pytest.mark.parametrize("w", [65, 100, 257, 1001])
@pytest.mark.parametrize("n", [3, 50, 300])
def test_rolling_average_long_windows_match_pad_and_convolve1d(w, n):
    rng = np.random.default_rng(w + n)
    x = rng.dirichlet(np.ones(4), size=n)[:, 0] + 0.01 * rng.standard_normal(n)
    out = sh.rolling_average(x.tolist(), w)
    h = w // 2
    padded = np.pad(x, (h, h), mode="edge")
    expected = scipy.ndimage.convolve1d(padded, np.ones(w) / w, mode="constant")[h:len(padded) - h]
    # A sum of w terms of size <= 1, added in another order: a few ulps of the largest term.
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)
    # Against the exact mean: a few ulps of values near 1.
    np.testing.assert_allclose(out, clamped_mean(x, w), rtol=0, atol=4e-15)


ROLLING_CHILD = """
import json, sys
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
for w in json.loads(sys.argv[1]):
    try:
        print(json.dumps(["returns", sh.rolling_average([1.0, 2.0, 3.0], w)]), flush=True)
    except Exception as e:
        kind = "MemoryError" if isinstance(e, MemoryError) else type(e).__name__
        print(json.dumps(["raises", kind, str(e)]), flush=True)
"""

HUGE_WINDOWS = [2**40, 2**62, 2**63, 2**64, 2**30, 2**20 + 1]


def test_rolling_average_of_huge_windows_answers_at_once_as_numpy_would():
    # In a child with a time-out: a window's worth of work per value would run for hours.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.run([sys.executable, "-c", ROLLING_CHILD, json.dumps(HUGE_WINDOWS)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    got = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(got) == len(HUGE_WINDOWS)
    for w, result in zip(HUGE_WINDOWS, got):
        # numpy's first step, the kernel of w weights, fails (or not) as numpy.ones(w) would:
        # numpy.empty(w) is that allocation without the filling.
        try:
            np.empty(w)
        except (MemoryError, ValueError) as e:
            kind = "MemoryError" if isinstance(e, MemoryError) else type(e).__name__
            assert result == ["raises", kind, str(e)], w
            continue
        assert result == ["returns", clamped_mean([1.0, 2.0, 3.0], w)], w
    assert got[1][0] == got[2][0] == "raises"  # 2**62 and 2**63 elements exceed any address space


def test_rolling_average_of_integers_is_not_truncated():
    x = np.array([1, 2, 3, 4, 5], dtype=np.int64)
    assert sh.rolling_average(x, 4) == [1.75, 2.5, 3.5, 4.25, 4.75]
    assert x.tolist() == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("arr,w,error", [
    ([1.0, 2.0], 0, RuntimeError),
    ([1.0, 2.0], -1, ValueError),
    ([], 4, ValueError),
    ([1.0, 2.0], 2.5, TypeError),
])
def test_rolling_average_errors(arr, w, error):
    with pytest.raises(error):
        sh.rolling_average(arr, w)
    with pytest.raises(error):
        ref.rolling_average(arr, w)


def pad_and_convolve(arr, w):
    """The average's steps as written, without a conversion to float64 first."""
    h = w // 2
    padded = np.pad(arr, (h, h), mode="edge")
    result = scipy.ndimage.convolve1d(padded, np.ones(w) / w, mode="constant")
    return result[h:len(result) - h].tolist()


def answer(call):
    """A call's result, or the type and text of the error it raises."""
    try:
        return "returns", call()
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return type(e), str(e)


NOT_REAL = {
    "None": None,
    "text": "abc",
    "list of None": [None] * 5,
    "one None": [1.0, 2.0, 3.0, None],
    "object ints": np.array([1, 2, 3, 4, 5], dtype=object),
    "numbers as text": ["1", "2", "3"],
    "datetime64": np.array(["2024-01-01"] * 5, dtype="M8[D]"),
    "timedelta64": np.arange(5).astype("m8[s]"),
    "one-field records": np.zeros(5, dtype=[("stage", "f8")]),
    "complex": [1 + 1j, 2, 3],
}


@pytest.mark.parametrize("w", [1, 2, 4])
@pytest.mark.parametrize("arr", list(NOT_REAL.values()), ids=list(NOT_REAL))
def test_rolling_average_of_what_is_no_real_number_answers_as_convolve1d(arr, w):
    """scipy's convolution refuses objects (None among them), datetimes and text with its own
    errors, which must not come back as an average of NaN; complex values it averages."""
    expected = answer(lambda: pad_and_convolve(arr, w))
    assert answer(lambda: sh.rolling_average(arr, w)) == expected


def test_rolling_average_refuses_none_as_scipy_does():
    """Not vacuous: scipy's convolution raises for a list of None, where the float64
    conversion would read it as NaN."""
    assert answer(lambda: pad_and_convolve([None] * 5, 2))[0] is RuntimeError
    assert np.isnan(ref.rolling_average([None] * 5, 2)).all()
