"""The kernels written with SSE2 intrinsics and their scalar fallbacks, both compiled into
every build (the private module runs each path whatever the package runs): each path agrees
with numpy on realistic inputs, and the two agree with each other exactly, as the fallbacks
promise (the same additions in the same order, the same comparisons)."""
import platform

import numpy as np
import pytest

from reference.signals import eeg_like
from zyvratoolkit import _core_kernels as kernels

PATHS = {"sse2": (kernels.abs_sum_sse2, kernels.zero_crossings_sse2),
         "scalar": (kernels.abs_sum_scalar, kernels.zero_crossings_scalar)}


def with_nan(x, every, seed=1):
    x = np.array(x, dtype=float)
    rng = np.random.default_rng(seed)
    x[rng.choice(x.size, size=max(1, x.size // every), replace=False)] = np.nan
    return x


def on_level(x, level, every=7):
    """Some samples exactly on the level, some barely off it: the product of two neighbours'
    distances from the level underflows to zero there, which sends the SSE2 path to its
    one-by-one check."""
    x = np.array(x, dtype=float)
    x[::every] = level
    x[3::every] = level + 1e-170
    x[4::every] = level + 1e-170
    x[5::every] = level - 1e-200
    return x


# (id, samples) over the lengths that split the loops differently: under 8, one block of 8,
# a leaf of 128 and one past it, odd lengths, and a long sum over several pairwise levels.
def inputs():
    eeg = eeg_like(seconds=80.0, seed=4)  # 10000 samples around an offset of 120
    out = [("empty", np.zeros(0)), ("one", eeg[:1]), ("seven", eeg[:7]), ("eight", eeg[:8]),
           ("nine", eeg[:9])]
    for n in (17, 127, 128, 129, 255, 1001, 3751, 10000):
        out.append(("eeg-{}".format(n), eeg[:n] - 120.0))
    out.append(("eeg-nan-1001", with_nan(eeg[:1001] - 120.0, 37)))
    out.append(("eeg-nan-10000", with_nan(eeg - 120.0, 11)))
    out.append(("all-nan-129", np.full(129, np.nan)))
    out.append(("nan-in-short-tail", with_nan(eeg[:13] - 120.0, 13, seed=5)))
    out.append(("signed-zeros-and-inf", np.array([-0.0, 0.0, np.inf, -3.5, -np.inf] * 27)))
    out.append(("long-sum", np.random.default_rng(9).standard_normal(1_000_003) * 50.0))
    out.append(("on-level", on_level(eeg[:2001] - 120.0, 0.0)))
    return out


INPUTS = inputs()
IDS = [name for name, _ in INPUTS]
LAYOUTS = {"contiguous": lambda x: x, "strided": lambda x: np.repeat(x, 3)[::3],
           "reversed": lambda x: x[::-1].copy()[::-1]}


def test_both_paths_are_compiled_on_x86_64():
    # Otherwise the comparison of the two paths would compare the fallback with itself.
    if platform.machine().lower() in ("x86_64", "amd64"):
        assert kernels.sse2_compiled


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("x", [x for _, x in INPUTS], ids=IDS)
@pytest.mark.parametrize("path", PATHS)
def test_abs_sum_matches_numpy(path, x, layout):
    abs_sum = PATHS[path][0]
    with np.errstate(invalid="ignore"):
        want = np.nansum(np.abs(x))
    got, missing = abs_sum(LAYOUTS[layout](x))
    assert missing == np.count_nonzero(np.isnan(x))
    # A sum of non-negative terms, pairwise in leaves of at most 128: relative error below
    # (128 + log2 n) eps, far under 1e-12 for a million terms.
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("x", [x for _, x in INPUTS], ids=IDS)
def test_abs_sum_paths_agree_bit_for_bit(x, layout):
    v = LAYOUTS[layout](x)
    sse2, scalar = kernels.abs_sum_sse2(v), kernels.abs_sum_scalar(v)
    assert sse2[1] == scalar[1]
    assert np.float64(sse2[0]).tobytes() == np.float64(scalar[0]).tobytes()


def crossings_reference(x, level):
    with np.errstate(invalid="ignore"):
        return np.where(np.diff(np.sign(x - level)))[0].tolist()


LEVELS = [0.0, 12.5, -40.0]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("x", [x for _, x in INPUTS if x.size <= 10000],
                         ids=[n for n, x in INPUTS if x.size <= 10000])
@pytest.mark.parametrize("path", PATHS)
def test_zero_crossings_match_numpy(path, x, level):
    zero_crossings = PATHS[path][1]
    assert zero_crossings(x, level) == crossings_reference(x, level)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("x", [x for _, x in INPUTS], ids=IDS)
def test_zero_crossing_paths_agree(x, level):
    assert kernels.zero_crossings_sse2(x, level) == kernels.zero_crossings_scalar(x, level)


def test_the_crossings_include_samples_on_and_barely_off_the_level():
    # The inputs reach the SSE2 path's one-by-one check: pairs whose distances from the level
    # multiply to zero without a crossing between them.
    x = on_level(np.arange(1.0, 41.0), 0.0)
    d = x - 0.0
    assert np.any((d[:-1] * d[1:] == 0) & (np.sign(d[:-1]) == np.sign(d[1:])))
    assert kernels.zero_crossings_sse2(x, 0.0) == crossings_reference(x, 0.0)
