"""Short REM intrusions into Wake, and the edge-padded moving average (numpy.pad then
scipy.ndimage.convolve1d)."""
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
