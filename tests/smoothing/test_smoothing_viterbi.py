"""The hidden-Markov pass, plain and confidence-weighted, in both editions: against the plain
recursion written out in numpy (short nights, which do not underflow), against every path
(nights of up to five epochs) and against a log-space Viterbi (whole nights)."""
import numpy as np
import pytest

from reference import smoothing as ref
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
from zyvratoolkit.utils.post_processing.score_easing import score_easing as se

MODULES = [pytest.param(sh, id="smooth_hypnogram"), pytest.param(se, id="score_easing")]


def random_tables(mod, monkeypatch, rng):
    """Tables of the module's shapes with distinct entries, rebound on the module, so ties
    between paths are improbable."""
    a = rng.uniform(0.05, 1.0, (4, 4))
    a[np.arange(4), np.arange(4)] += 4.0
    monkeypatch.setattr(mod, "HMM_TRANSITION_MATRIX", a / a.sum(axis=1, keepdims=True))
    pi = rng.uniform(0.1, 1.0, 4)
    monkeypatch.setattr(mod, "HMM_PI", pi / pi.sum())
    e = rng.uniform(0.05, 1.0, (4, 4)) + 3.0 * np.eye(4)
    monkeypatch.setattr(mod, "HMM_EMISSION_PROBS", e / e.sum(axis=0))


def call(mod, codes, conf):
    return mod.viterbi_score(codes) if conf is None else mod.viterbi_score_modified(codes, conf)


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
@pytest.mark.parametrize("seed", range(8))
def test_short_nights_follow_the_recursion(mod, weighted, seed, monkeypatch):
    rng = np.random.default_rng(seed)
    random_tables(mod, monkeypatch, rng)
    codes = ref.night(rng, int(rng.integers(1, 60)), unknown_share=0.2, max_run=8)
    conf = rng.uniform(0.05, 1.0, (4, len(codes) + 3)) if weighted else None
    before = codes.copy()
    out = call(mod, codes, conf)
    np.testing.assert_array_equal(out, ref.viterbi_score(mod, codes, conf))
    assert out.dtype == np.int64 and out.shape == codes.shape
    np.testing.assert_array_equal(codes, before)


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
@pytest.mark.parametrize("seed", range(10))
def test_tiny_nights_find_the_best_of_all_paths(mod, weighted, seed, monkeypatch):
    rng = np.random.default_rng(100 + seed)
    random_tables(mod, monkeypatch, rng)
    codes = rng.integers(-1, 4, size=int(rng.integers(1, 6)))
    conf = rng.uniform(0.05, 1.0, (4, len(codes))) if weighted else None
    best, _ = ref.viterbi_brute_force(mod, codes, conf)
    np.testing.assert_array_equal(call(mod, codes, conf), best)


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("weighted,epochs", [(False, 5000), (True, 2500)],
                         ids=["plain", "weighted"])
def test_whole_nights_do_not_underflow_into_wake(mod, weighted, epochs, monkeypatch):
    rng = np.random.default_rng(7)
    random_tables(mod, monkeypatch, rng)
    codes = ref.night(rng, epochs, unknown_share=0.05)
    codes[-40:] = 2  # a Deep end of night, which an underflowed recursion reads as Wake
    conf = rng.uniform(0.05, 1.0, (4, epochs)) if weighted else None
    _, expected = ref.viterbi_log(mod, codes, conf)
    out = call(mod, codes, conf)
    np.testing.assert_array_equal(out, expected)
    assert np.all(out[-40:] == 2)
    # The plain products are zero long before the end: the recursion alone ends in Wake.
    assert np.all(ref.viterbi_score(mod, codes, conf)[-40:] == 0)


@pytest.mark.parametrize("mod", MODULES)
def test_wake_epochs_stay_wake_where_the_path_held_another_stage(mod):
    codes = np.array([2, 2, 2, 0, 2, 2, 2])
    path, _ = ref.viterbi_log(mod, codes)
    assert path[3] == 2  # the decoded path runs through Deep
    out = mod.viterbi_score(codes)
    assert out.tolist() == [2, 2, 2, 0, 2, 2, 2]


@pytest.mark.parametrize("mod", MODULES)
def test_unknown_first_epoch_starts_as_wake_but_is_not_forced_to_wake(mod, monkeypatch):
    monkeypatch.setattr(mod, "HMM_PI", np.array([0.01, 0.01, 0.01, 0.97]))
    codes = np.array([-1, 3, 3])
    out = mod.viterbi_score(codes)
    assert out.tolist() == ref.viterbi_score(mod, codes).tolist()
    assert out[0] == 3
    # Started from emission row 0 (Wake), not from a uniform row: with a row that favours
    # Light the start changes.
    e = mod.HMM_EMISSION_PROBS.copy()
    e[0] = [0.01, 0.97, 0.01, 0.01]
    monkeypatch.setattr(mod, "HMM_EMISSION_PROBS", e)
    monkeypatch.setattr(mod, "HMM_PI", np.full(4, 0.25))
    assert mod.viterbi_score(np.array([-1]))[0] == 1


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("code", [0, 1, 2, 3, -1])
def test_one_epoch(mod, code):
    out = mod.viterbi_score(np.array([code]))
    expected = 0 if code == 0 else int(np.argmax(mod.HMM_PI * mod.HMM_EMISSION_PROBS[max(code, 0)]))
    assert out.tolist() == [expected]
    conf = np.array([[0.1], [0.2], [0.3], [0.9]])
    weighted = mod.viterbi_score_modified(np.array([code]), conf)
    assert weighted.tolist() == ref.viterbi_score(mod, np.array([code]), conf).tolist()


@pytest.mark.parametrize("mod", MODULES)
def test_ties_go_to_the_lowest_stage(mod, monkeypatch):
    monkeypatch.setattr(mod, "HMM_EMISSION_PROBS", np.full((4, 4), 0.25))
    monkeypatch.setattr(mod, "HMM_TRANSITION_MATRIX", np.full((4, 4), 0.25))
    monkeypatch.setattr(mod, "HMM_PI", np.array([0.2, 0.3, 0.3, 0.2]))
    # Light and Deep tie at the start (Light wins); every later column ties (Wake wins).
    assert mod.viterbi_score(np.array([3, 3, 3])).tolist() == [1, 0, 0]
    assert ref.viterbi_score(mod, np.array([3, 3, 3])).tolist() == [1, 0, 0]


@pytest.mark.parametrize("mod", MODULES)
def test_confidences_of_one_change_nothing_and_one_row_serves_every_stage(mod):
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 4, 200)
    np.testing.assert_array_equal(mod.viterbi_score_modified(codes, np.ones((4, 200))),
                                  mod.viterbi_score(codes))
    row = rng.uniform(0.1, 1, (1, 230))
    np.testing.assert_array_equal(mod.viterbi_score_modified(codes, row),
                                  mod.viterbi_score_modified(codes, np.repeat(row, 4, axis=0)))


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("j", [0, 1, 7, 19])
def test_a_zero_confidence_column_gives_wake_from_the_epoch_before_it(mod, j):
    codes = np.array([1, 2, 3, 1] * 5)
    conf = np.ones((4, 20))
    conf[:, j] = 0
    out = mod.viterbi_score_modified(codes, conf)
    assert np.all(out[max(j - 1, 0):] == 0)
    np.testing.assert_array_equal(out, ref.viterbi_score(mod, codes, conf))


@pytest.mark.parametrize("mod", MODULES)
def test_device_codes_read_rows_from_the_end_and_are_not_overridden(mod):
    codes = np.array([1, -2, -3, -4, 2, -4, 1])
    out = mod.viterbi_score(codes)
    np.testing.assert_array_equal(out, ref.viterbi_score(mod, codes))
    as_rows = mod.viterbi_score(np.array([1, 2, 1, 0, 2, 0, 1]))
    # -4 reads Wake's row but is not set back to Wake.
    assert out[[0, 1, 2, 4, 6]].tolist() == as_rows[[0, 1, 2, 4, 6]].tolist()


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("codes,conf,error", [
    ([], None, IndexError),
    ([1, 4, 1], None, IndexError),
    ([1, -5], None, IndexError),
    ([1.0, 2.0], None, IndexError),
    ([1, 2, 3], np.ones(3), IndexError),
    ([1, 2, 3], np.ones((4, 2)), IndexError),
    ([1, 2, 3], np.ones((3, 3)), ValueError),
    ([1, 2, 3], [[1.0] * 3] * 4, TypeError),
])
def test_errors(mod, codes, conf, error):
    a = np.array(codes, dtype=np.float64 if codes and isinstance(codes[0], float) else np.int64)
    with pytest.raises(error):
        if conf is None:
            mod.viterbi_score(a)
        else:
            mod.viterbi_score_modified(a, conf)
    with pytest.raises(error):
        mod.viterbi_score_modified(a, np.ones((4, max(len(codes), 1))) if conf is None else conf)


@pytest.mark.parametrize("mod", MODULES)
def test_unknown_float_codes_need_no_row(mod):
    out = mod.viterbi_score(np.array([-1.0, -1.0]))
    assert out.tolist() == ref.viterbi_score(mod, np.array([-1, -1])).tolist()


@pytest.mark.parametrize("mod", MODULES)
def test_tables_that_do_not_fit_fail_as_numpy_does(mod, monkeypatch):
    monkeypatch.setattr(mod, "HMM_TRANSITION_MATRIX", np.full((3, 3), 1 / 3))
    assert mod.viterbi_score(np.array([1])).tolist() == [1]  # one epoch reads no transition
    with pytest.raises(ValueError):
        mod.viterbi_score(np.array([1, 2]))
    monkeypatch.setattr(mod, "HMM_TRANSITION_MATRIX", np.full((4, 3), 1 / 3))
    with pytest.raises(IndexError):
        mod.viterbi_score(np.array([1, 2]))
