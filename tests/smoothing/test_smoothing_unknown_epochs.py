"""Unknown epochs: runs of consecutive indices, and unknown runs filled from the stages around
them, in both editions, against the rule written out in tests/reference/smoothing.py."""
import numpy as np
import pytest

from reference import smoothing as ref
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
from zyvratoolkit.utils.post_processing.score_easing import score_easing as se

MODULES = [pytest.param(sh, id="smooth_hypnogram"), pytest.param(se, id="score_easing")]
W, L, D, R, U = 0, 1, 2, 3, -1


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("values,runs", [
    ([], []),
    ([4, 5, 6, 9, 10, 15], [[4, 5, 6], [9, 10], [15]]),
    ([3, 4, 2, 3], [[3, 4], [2, 3]]),
    ([1, 1], [[1], [1]]),
    ([7], [[7]]),
    ([1.5, 2.5, 4.0], [[1.5, 2.5], [4.0]]),
])
def test_contiguous_segments(mod, values, runs):
    assert mod.get_contiguous_segments(values) == runs
    as_array = mod.get_contiguous_segments(np.array(values, dtype=np.int64 if all(
        float(v).is_integer() for v in values) else np.float64))
    assert as_array == runs
    # An array's runs hold its own scalars.
    assert all(type(x) is not int for run in as_array for x in run)


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("scores", [[-1, -1, -1], []])
def test_nothing_scored_returns_the_argument_untouched(mod, scores):
    a = np.array(scores, dtype=np.int64)
    out = mod.score_unknown_epochs(a)
    assert out is a
    assert a.tolist() == scores


# (input, result, caller's array afterwards), with the default 300 s limit unless given.
CASES = [
    ([U, U, D], [W, W, D], [W, U, D]),
    ([D, U], [D, W], [D, W]),
    ([R, R, U, U, U, U, U, D, D], [R, R, D, D, D, D, D, D, D], None),
    ([W, W, U, U, U, U, U, D, D], [W, W, W, W, W, W, W, D, D], None),
    # 10 epochs (300 s) take one stage; 11 are split.
    ([L] + [U] * 10 + [D], [L] + [D] * 10 + [D], None),
    # round(0.35447 * 22 - 4) = round(3.798) = 4: four Light, then Deep.
    ([L] * 4 + [U] * 12 + [D] * 6 + [W], [L] * 8 + [D] * 14 + [W], None),
    # round(9.33) = 9: nine Wake, two Deep.
    ([W] + [U] * 11 + [D] * 30, [W] * 10 + [D] * 32, None),
    # num_prev 27 is more than the run: all Wake.
    ([W] + [U] * 11 + [D] * 100, [W] * 12 + [D] * 100, None),
    # round(-21.57) = -22: all Deep.
    ([L] * 40 + [U] * 11 + [D], [L] * 40 + [D] * 12, None),
    # round(4.13) = 4: four Deep, seven Wake.
    ([D] * 20 + [U] * 11 + [W], [D] * 24 + [W] * 8, None),
]


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("scores,expected,after", CASES)
def test_examples(mod, scores, expected, after):
    a = np.array(scores, dtype=np.int64)
    out = mod.score_unknown_epochs(a)
    assert out.tolist() == expected
    assert out.dtype == np.int64 and out is not a
    assert a.tolist() == (after if after is not None else scores)


@pytest.mark.parametrize("mod", MODULES)
def test_zero_limit_makes_every_run_long(mod):
    a = np.array([W] * 3 + [U] * 2 + [D] * 3)
    # p = 6.52 / 26.49, stretch 3 + 2 + 3: round(0.2459 * 8 - 3) = -1: both Deep.
    assert mod.score_unknown_epochs(a, max_single_score_event=0).tolist() == [W] * 3 + [D] * 5
    assert mod.score_unknown_epochs(a, 60).tolist() == [W] * 5 + [D] * 3


@pytest.mark.parametrize("mod", MODULES)
def test_runs_are_measured_in_the_input_not_in_the_filled_copy(mod):
    # Two long runs separated by one Light epoch: each sees a Light run of length 1.
    scores = [D] * 3 + [U] * 11 + [L] + [U] * 11 + [W] * 2
    out = mod.score_unknown_epochs(np.array(scores), 0)
    assert out.tolist() == ref.score_unknown_epochs(mod, np.array(scores), 0).tolist()


@pytest.mark.parametrize("mod", MODULES)
def test_rounding_is_half_to_even_with_rebound_averages(mod, monkeypatch):
    # Equal averages give p = 1/2, so p * stretch - before lands on halves.
    monkeypatch.setattr(mod, "AVERAGE_STAGE_EPOCHS", {0: 5.0, 1: 5.0, 2: 5.0, 3: 5.0})
    cases = [
        ([L] + [U] * 4 + [D] * 2, 2),      # 0.5 * 7 - 1 = 2.5 -> 2
        ([L] * 2 + [U] * 4 + [D], 2),      # 0.5 * 7 - 2 = 1.5 -> 2
        ([L] + [U] * 6 + [D] * 2, 4),      # 0.5 * 9 - 1 = 3.5 -> 4
        ([L] + [U] * 8 + [D] * 2, 4),      # 0.5 * 11 - 1 = 4.5 -> 4
    ]
    for scores, n_prev in cases:
        first, run = scores.index(U), scores.count(U)
        out = mod.score_unknown_epochs(np.array(scores), 0).tolist()
        assert out[first:first + run] == [L] * n_prev + [D] * (run - n_prev), scores


@pytest.mark.parametrize("mod", MODULES)
def test_float_codes_find_the_averages_and_keep_the_dtype(mod):
    scores = np.array([L] * 4 + [U] * 12 + [D] * 6 + [W], dtype=np.float64)
    out = mod.score_unknown_epochs(scores)
    assert out.dtype == np.float64
    assert out.tolist() == [1.0] * 8 + [2.0] * 14 + [0.0]


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.float32])
def test_edge_writes_reach_the_array_a_view_belongs_to(mod, dtype):
    base = np.array([9, -1, -1, 2, 2, -1, 9], dtype=dtype)
    view = base[1:6]
    out = mod.score_unknown_epochs(view)
    assert base.tolist() == [9, 0, -1, 2, 2, 0, 9]
    assert out.dtype == dtype
    assert out.tolist() == [0, 0, 2, 2, 0]


@pytest.mark.parametrize("mod", MODULES)
def test_a_long_run_next_to_a_device_code_is_a_key_error_after_the_edge_writes(mod):
    a = np.array([-1] + [-2] + [-1] * 11 + [D, D])
    with pytest.raises(KeyError):
        mod.score_unknown_epochs(a)
    assert a[0] == 0
    # A short run never looks the table up.
    assert mod.score_unknown_epochs(np.array([-2, -1, D])).tolist() == [-2, D, D]


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("limit", [0, 300, 600])
def test_random_nights_match_the_rule(mod, seed, limit):
    rng = np.random.default_rng(seed)
    scores = ref.night(rng, 400, unknown_share=0.3)
    mine, theirs = scores.copy(), scores.copy()
    out = mod.score_unknown_epochs(mine, limit)
    np.testing.assert_array_equal(out, ref.score_unknown_epochs(mod, theirs, limit))
    np.testing.assert_array_equal(mine, theirs)
    assert not np.any(out == -1)


def _night(n, seed, unknown_share):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 4, n).astype(float)
    codes[rng.random(n) < unknown_share] = U
    return codes


@pytest.mark.parametrize("codes,unknown", [
    ([], U), ([U, U, U], U), ([W], U), ([U, L, U, U, D, U], U), ([W, L, D, R], U),
    ([U, U, U, R, U, U], U), ([U, np.nan, U], U), ([5, W, 5, 5], 5), ([U, W, U], 5),
    (_night(960, 1, 0.5), U), (_night(960, 2, 0.999), U), (_night(960, 3, 0.0), U),
])
def test_the_core_finds_the_span_of_scored_epochs(codes, unknown):
    core = pytest.importorskip("zyvratoolkit._core_sleep")
    a = np.asarray(codes, dtype=float)
    scored = np.flatnonzero(a != unknown)  # NaN differs from every code: scored
    want = None if scored.size == 0 else (scored[0], scored[-1])
    assert core.scored_span(a, unknown) == want
