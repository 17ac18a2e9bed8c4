"""The post-processing pipelines (filling, hidden-Markov pass, long unknown runs set back) in
both editions, and the transition rules of smooth_hypnogram's later edition."""
import numpy as np
import pytest

from reference import smoothing as ref
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
from zyvratoolkit.utils.post_processing.score_easing import score_easing as se

MODULES = [pytest.param(sh, id="smooth_hypnogram"), pytest.param(se, id="score_easing")]
W, L, D, R, U = 0, 1, 2, 3, -1


def unknown_at(out):
    return [i for i, v in enumerate(out) if v == -1]


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "V01"])
@pytest.mark.parametrize("scores", [[U] * 5, []])
def test_nothing_scored_comes_back_as_a_new_array(mod, weighted, scores):
    out = (mod.post_process_model_scores_V01(scores, np.ones((4, 5))) if weighted
           else mod.post_process_model_scores(scores))
    assert isinstance(out, np.ndarray) and out.tolist() == scores


# (scores, includes_alignment_data, max_unknown_duration, epochs that come back unknown)
RESTORE = [
    ([U] * 30 + [D] * 10, False, 720, list(range(1, 30))),
    ([U] * 30 + [D] * 10, True, 720, list(range(0, 30))),
    ([D] * 10 + [U] * 30, False, 720, list(range(10, 40))),
    ([U] * 25 + [D] * 20, False, 720, []),
    ([D] * 10 + [U] * 24 + [L], False, 720, list(range(10, 35))),
    ([D] * 10 + [U] * 24 + [L] * 2, False, 720, []),
    ([D] * 5 + [U] * 24 + [L] * 5, False, 720, []),
    ([D] * 5 + [U] * 25 + [L] * 5, False, 720, list(range(5, 30))),
    ([D] * 5 + [U] * 3 + [L] * 5 + [U] + [W] * 3, False, 0, [5, 6, 7, 13]),
    ([D] * 5 + [U] * 3 + [L], False, 0, [5, 6, 7, 8]),
    ([U] + [D] * 5, False, 0, []),
]


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("scores,alignment,limit,unknown", RESTORE)
def test_long_unknown_runs_come_back_unknown(mod, scores, alignment, limit, unknown):
    caller = list(scores)
    out = mod.post_process_model_scores(caller, max_unknown_duration=limit,
                                        includes_alignment_data=alignment)
    assert unknown_at(out) == unknown
    assert out.tolist() == ref.post_process_model_scores(
        mod, scores, max_unknown_duration=limit, includes_alignment_data=alignment).tolist()
    assert caller == scores


@pytest.mark.parametrize("mod", MODULES)
def test_v01_weights_each_epoch_of_the_span_by_its_own_column(mod):
    # Five padding epochs in front: the span's first epoch is weighted by column 5.
    scores = [U] * 5 + [L, L, D, D, L, R, R] + [U] * 2
    rng = np.random.default_rng(0)
    conf = rng.uniform(0.05, 1, (4, len(scores)))
    out = mod.post_process_model_scores_V01(scores, conf, includes_alignment_data=True)
    span = np.array(scores[5:12])
    assert out[:5].tolist() == [U] * 5 and out[12:].tolist() == [U] * 2
    assert out[5:12].tolist() == ref.viterbi_score(mod, span, conf[:, 5:12]).tolist()
    # A zero column among the padding changes nothing; one at the span's start makes it Wake.
    conf[:, 0] = 0
    assert mod.post_process_model_scores_V01(scores, conf, includes_alignment_data=True
                                             ).tolist() == out.tolist()
    conf[:, 5] = 0
    out = mod.post_process_model_scores_V01(scores, conf, includes_alignment_data=True)
    assert out[5:12].tolist() == [W] * len(span)
    # Without padding the columns line up with the epochs as they stand.
    np.testing.assert_array_equal(
        mod.post_process_model_scores_V01(scores[5:12], conf[:, 5:12], includes_alignment_data=True),
        out[5:12])


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("alignment", [False, True])
@pytest.mark.parametrize("seed", range(5))
def test_random_nights_match_both_pipelines(mod, alignment, seed):
    rng = np.random.default_rng(seed)
    scores = ref.night(rng, 300, unknown_share=0.25)
    conf = ref.stage_probabilities(rng, scores).T
    for limit in (300, 720):
        np.testing.assert_array_equal(
            mod.post_process_model_scores(scores, 300, limit, alignment),
            ref.post_process_model_scores(mod, scores, 300, limit, alignment))
        np.testing.assert_array_equal(
            mod.post_process_model_scores_V01(scores, conf, 300, limit, alignment),
            ref.post_process_model_scores(mod, scores, 300, limit, alignment, confidents=conf))


@pytest.mark.parametrize("mod", MODULES)
def test_the_pipeline_calls_the_modules_current_functions(mod, monkeypatch):
    calls = []

    def fake_viterbi(scores):
        calls.append(scores.tolist())
        return np.full(len(scores), 3)

    monkeypatch.setattr(mod, "viterbi_score", fake_viterbi)
    out = mod.post_process_model_scores([U, L, U, D])
    assert calls == [[W, L, D, D]]
    assert out.tolist() == [3, 3, 3, 3]
    monkeypatch.setattr(mod, "score_unknown_epochs", lambda s, limit: np.full(len(s), 2))
    assert mod.post_process_model_scores([L, L]).tolist() == [3, 3]
    assert calls[-1] == [2, 2]


@pytest.mark.parametrize("mod", MODULES)
def test_a_long_run_next_to_a_device_code_is_a_key_error(mod):
    caller = np.array([L] * 3 + [-2] + [U] * 12 + [D] * 3)
    with pytest.raises(KeyError):
        mod.post_process_model_scores(caller)
    assert caller[3] == -2 and caller[4] == -1


# ---- transition rules -----------------------------------------------------------------------

TRANSITIONS = [
    ([0, 2, 2, 2], [0, 1, 2, 2]),
    ([2, 3, 3], [2, 1, 3]),
    ([3, 2, 2], [3, 1, 2]),
    ([2, 2, 3, 3], [2, 2, 1, 3]),
    ([2, 3, 2, 3], [2, 1, 2, 1]),
    ([0, 2, 0], [0, 1, 0]),
    ([0, 2, 3], [0, 1, 3]),
    ([0, -1, -1, 2], [0, -1, -1, 1]),
    ([-1, 2, 3], [-1, 2, 1]),
    ([2, 0, 3, 1, 2], [2, 0, 3, 1, 2]),
]


@pytest.mark.parametrize("processed,expected", TRANSITIONS)
def test_transition_pass(processed, expected, monkeypatch):
    # The pipeline is made to hand the pass exactly `processed`.
    monkeypatch.setattr(sh, "score_unknown_epochs", lambda s, limit: s.copy())
    monkeypatch.setattr(sh, "viterbi_score", lambda s: np.array(processed)[:len(s)])
    out = sh.post_process_model_scores_v02(processed, [[0.25] * 4] * len(processed))
    assert out == expected
    assert type(out) is list and all(type(v) is int for v in out)
    assert ref.transition_pass(processed, [None] * len(processed)) == expected


def test_v02_is_the_pipeline_then_the_pass_on_random_nights():
    rng = np.random.default_rng(5)
    for _ in range(6):
        scores = ref.night(rng, 250, unknown_share=0.2)
        probs = ref.stage_probabilities(rng, scores).tolist()
        out = sh.post_process_model_scores_v02(scores, probs)
        assert out == ref.post_process_model_scores_v02(sh, scores, probs)
        assert out == ref.transition_pass(sh.post_process_model_scores(scores), probs)


@pytest.mark.parametrize("probs", [[], [[1] * 4], None])
def test_v02_with_nothing_scored_reads_no_probs(probs):
    out = sh.post_process_model_scores_v02([U, U, U], probs)
    assert isinstance(out, np.ndarray) and out.tolist() == [U, U, U]
    empty = sh.post_process_model_scores_v02([], probs)
    assert isinstance(empty, np.ndarray) and empty.size == 0


@pytest.mark.parametrize("probs", [[[0.25] * 4] * 3, np.full((3, 4), 0.25), {0: 1, 1: 1, 2: 1}])
def test_v02_reads_an_entry_for_every_epoch(probs):
    with pytest.raises((IndexError, KeyError)):
        sh.post_process_model_scores_v02([L, L, D, D], probs)
    # Longer probs are accepted; the rest of the arguments change nothing.
    scores = [L, W, D, D, R, L, U, L]
    probs = [[0.25] * 4] * 10
    base = sh.post_process_model_scores_v02(scores, probs)
    assert sh.post_process_model_scores_v02(scores, probs, confidence_transition=0.9,
                                            duration_transition=1) == base
    assert sh.post_process_model_scores_v02(scores, probs, 300, 720, False, 5, 5) == base
    with pytest.raises(TypeError):
        sh.post_process_model_scores_v02(scores)
    with pytest.raises(TypeError):
        sh.post_process_model_scores_v02(scores, probs, unknown_keyword=1)
