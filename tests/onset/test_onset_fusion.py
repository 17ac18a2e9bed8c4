"""The fusion of the EEG staging and the four body-signal models into each epoch's probability
of being asleep, stage and stage probabilities: the worked examples as tables, every branch,
and random nights against the Python edition after every epoch."""
import numpy as np
import pytest

from onset_helpers import same, states
from reference import onset as ref

ST = states(8, seed=11)
FALLBACK = [0.6, 0.2, 0.1, 0.1]


def epoch(a, built, eeg_data, eeg=(-1, -1), imu=None, imu_scoring=None, ppg_wake=None,
          ppg=None, spo2=None):
    """One epoch with the given staging result and model rows (None: the run failed)."""
    built["SleepBundle"].script = [([0, 0, 0, 0], eeg[0], eeg[1])]
    for name, row in [("IMU_MODEL", imu), ("IMU_SLEEP_SCORING_MODEL", imu_scoring),
                      ("PPG_IMU_KOVA_MODEL", ppg_wake), ("PPG_IMU_MODEL", ppg)]:
        built[name].script = [None if row is None else np.array([row], np.float64)]
    st = dict(ST)
    if spo2 is not None:
        st["array__spo2"] = spo2
    assert a.process_sleep_kova(eeg_data, st) is None
    return (a.list_kova[-1], a.list_sleep_stage[-1], a.list_probability[-1],
            a.list_kova_with_imu[-1], a.list_sleep_stage_with_imu[-1],
            a.list_probability_with_imu[-1])


def prefill(a, kova, stage=0):
    a.list_kova.append(kova)
    a.list_sleep_stage.append(stage)


def test_nothing_usable_fills_with_integer_0_then_repeats_the_last_value(scripted, eeg_epoch):
    a, built = scripted
    a.consecutive_sleep_count = 3
    k, s, p, ki, si, pi = epoch(a, built, eeg_epoch)
    assert type(k) is int and k == 0 and type(ki) is int and ki == 0
    assert (s, si) == (-1, -1) and p == FALLBACK and p is pi
    assert a.consecutive_sleep_count == 3  # the latch is not called
    last = 0.4242
    prefill(a, last)
    k, s, p, ki, si, pi = epoch(a, built, eeg_epoch, imu_scoring=[0.1, 0.2, 0.3, 0.4])
    assert k is last and ki is last and (s, si) == (-1, -1) and p == FALLBACK


@pytest.mark.parametrize("last, want", [(None, 0.1 + 0.05 * 0.9),
                                        (0.8, 0.65 * 0.1 + 0.3 * 0.8 + 0.05 * 0.9)])
def test_imu_wake_examples(scripted, eeg_epoch, last, want):
    a, built = scripted
    if last is not None:
        prefill(a, last)
    a.consecutive_sleep_count = 5
    k, s, p, ki, si, pi = epoch(a, built, eeg_epoch, eeg=(0.9, np.array([0.1, 0.9, 0.0, 0.0])),
                                imu=[0.9, 0.1])
    assert k == want == ki and round(want, 12) in (0.145, 0.35)
    assert (s, si) == (0, 0) and p == [0.9, 0.1, 0.1, 0.1] and p is pi
    assert a.consecutive_sleep_count == 0  # an awake epoch restarts the count


@pytest.mark.parametrize("probs, onset, w1, branch", [
    ([0.1, 0.9, 0.0, 0.0], False, 0.19, "imu_wake"),    # above 0.85: 0.2
    ([0.1, 0.9, 0.0, 0.0], False, 0.2, "eeg_staging"),
    ([0.1, 0.9, 0.0, 0.0], True, 0.1, "eeg_staging"),   # latched: 0.01
    ([0.1, 0.9, 0.0, 0.0], True, 0.0099, "imu_wake"),
    ([0.05, 0.85, 0.05, 0.05], False, 0.29, "imu_wake"),  # exactly 0.85: 0.3
    ([0.05, 0.85, 0.05, 0.05], False, 0.3, "eeg_staging"),
    ([0.05, 0.85, 0.05, 0.05], True, 0.029, "imu_wake"),  # 0.03
    ([0.05, 0.05, 0.8, 0.1], False, 0.3, "eeg_staging"),  # above 0.78: 0.3
    ([0.1, 0.05, 0.1, 0.75], False, 0.34, "imu_wake"),    # above 0.7: 0.35
    ([0.1, 0.05, 0.1, 0.75], True, 0.049, "imu_wake"),    # 0.05
    ([0.1, 0.7, 0.1, 0.1], False, 0.39, "imu_wake"),      # exactly 0.7: 0.4
    ([0.1, 0.7, 0.1, 0.1], True, 0.1, "eeg_staging"),     # 0.1
    ([0.1, 0.7, 0.1, 0.1], True, 0.099, "imu_wake"),
    ([0.4, 0.4, 0.1, 0.1], True, 0.39, "imu_wake"),       # Wake on top (a tie): 0.4 always
    ([0.4, 0.4, 0.1, 0.1], False, 0.4, "eeg_staging"),
    ([0.9, 0.05, 0.03, 0.02], True, 0.39, "imu_wake"),
])
def test_imu_wake_threshold_table(scripted, eeg_epoch, probs, onset, w1, branch):
    a, built = scripted
    t = ref.OnsetTranscription(None, None, None, None, None)
    for x in (a, t):
        x.is_onset, x.consecutive_sleep_count = onset, 8 if onset else 0
        x.list_kova.append(0.5)
        x.list_sleep_stage.append(0)
    k, s, p, *_ = epoch(a, built, eeg_epoch, eeg=(0.8, np.array(probs)), imu=[1 - w1, w1])
    assert t.fuse(0.8, np.array(probs), 0, [1 - w1, w1], None, None, None) == branch
    assert (k, s, p) == (t.list_kova[-1], t.list_sleep_stage[-1], t.list_probability[-1])
    if branch == "imu_wake":
        assert s == 0 and p == [1 - w1, w1, w1, w1]
    else:
        assert p != [1 - w1, w1, w1, w1] and k in (0.7 * 0.8 + 0.3 * 0.5,
                                                   0.5 * (0.7 * 0.8 + 0.3 * 0.5))


@pytest.mark.parametrize("onset, threshold", [(False, 0.4), (True, 0.1)])
def test_imu_wake_threshold_without_eeg(scripted, eeg_epoch, onset, threshold):
    a, built = scripted
    a.is_onset = onset
    for w1, want in [(threshold - 0.001, 0), (threshold, -1)]:
        _, s, *_ = epoch(a, built, eeg_epoch, imu=[0.5, w1], imu_scoring=[0.1, 0.2, 0.3, 0.4])
        assert s == want


def test_deep_before_onset_is_recorded_awake_and_halved(scripted, eeg_epoch):
    a, built = scripted
    prefill(a, 0.6, 0)
    k, s, p, ki, si, pi = epoch(a, built, eeg_epoch, eeg=(0.9, np.array([0.1, 0.2, 0.6, 0.1])))
    assert s == 0 and si == 0
    assert p == ref.renormalise([0.6, 0.2, 0.2, 0.1]) and p is pi
    assert k == 0.5 * (0.7 * 0.9 + 0.3 * 0.6) == ki
    assert a.consecutive_sleep_count == 1  # the latch counted the unshaped stage 2


def test_eight_deep_epochs_latch_onset_on_the_eighth(scripted, eeg_epoch):
    a, built = scripted
    probs = [0.05, 0.15, 0.7, 0.1]
    got = [epoch(a, built, eeg_epoch, eeg=(0.9, np.array(probs))) for _ in range(8)]
    assert [g[1] for g in got] == [0] * 7 + [2]
    assert got[-1][2] == probs and a.is_onset is True
    assert got[0][0] == 0.5 * 0.9  # the first epoch: eeg_kova itself, halved


@pytest.mark.parametrize("p3, stage, probs", [
    (0.2, 3, ref.renormalise([0.1, 0.6, 0.1, 0.6])),
    (0.1, 1, [0.1, 0.6, 0.1, 0.1]),
])
def test_rem_continuation_after_onset(scripted, eeg_epoch, p3, stage, probs):
    a, built = scripted
    a.is_onset, a.consecutive_sleep_count = True, 8
    prefill(a, 0.9, 3)
    given = [0.1, 0.6, 0.1, p3]
    k, s, p, *_ = epoch(a, built, eeg_epoch, eeg=(0.8, list(given)))
    assert s == stage and p == probs
    assert k == 0.7 * 0.8 + 0.3 * 0.9


@pytest.mark.parametrize("eeg_kova, stage, probs", [
    (0.5, 0, ref.renormalise([0.6, 0.2, 0.03, 0.02])),
    (0.55, 1, [0.3, 0.65, 0.03, 0.02]),
])
def test_light_before_onset(scripted, eeg_epoch, eeg_kova, stage, probs):
    a, built = scripted
    k, s, p, *_ = epoch(a, built, eeg_epoch, eeg=(eeg_kova, np.array([0.3, 0.65, 0.03, 0.02])))
    assert s == stage and p == probs and k == eeg_kova  # current_kova not changed


def test_caps_are_written_into_a_list_given_by_the_staging(scripted, eeg_epoch):
    a, built = scripted
    given = [0.1, 0.2, 0.6, 0.1]
    _, _, p, *_ = epoch(a, built, eeg_epoch, eeg=(0.9, given))
    assert given == [0.6, 0.2, 0.2, 0.1] and p is not given
    given = [0.1, 0.8, 0.05, 0.05]  # no rule: the list itself is recorded
    _, _, p, *_ = epoch(a, built, eeg_epoch, eeg=(0.9, given))
    assert p is given


@pytest.mark.parametrize("onset, branch, want", [
    (False, "ppg_wake", 0.4 * 0.2 + 0.6 * 0.9),
    (True, "ppg_staging", 0.6 * 0.2 + 0.4 * 0.9),
])
def test_ppg_examples(scripted, eeg_epoch, onset, branch, want):
    a, built = scripted
    a.is_onset, a.consecutive_sleep_count = onset, 8 if onset else 0
    prefill(a, 0.9)
    k, s, p, ki, si, pi = epoch(a, built, eeg_epoch, ppg_wake=[0.8, 0.2],
                                ppg=[0.1, 0.2, 0.6, 0.1])
    assert k == want == ki and p is pi
    if branch == "ppg_wake":
        assert s == 0 and p == [0.8, 0.2, 0.2, 0.2]
    else:
        assert s == si == 2 and p == [0.1, 0.2, 0.6, 0.1]


def test_ppg_staging_before_onset_shapes_without_halving(scripted, eeg_epoch):
    a, built = scripted
    k, s, p, *_ = epoch(a, built, eeg_epoch, ppg_wake=[0.2, 0.8], ppg=[0.1, 0.1, 0.2, 0.6])
    assert s == 0 and p == ref.renormalise([0.6, 0.1, 0.2, 0.2]) and k == 0.8
    assert a.consecutive_sleep_count == 1


@pytest.mark.parametrize("spo2, stage", [([97, 50, 96], 0), ([97, 49, 96], -1)])
def test_low_spo2_discards_both_ppg_results(scripted, eeg_epoch, spo2, stage):
    a, built = scripted
    _, s, *_ = epoch(a, built, eeg_epoch, ppg_wake=[0.9, 0.1], ppg=[0.1, 0.2, 0.3, 0.4],
                     spo2=spo2)
    assert s == stage


def test_imu_staging_fills_only_the_imu_lists(scripted, eeg_epoch):
    a, built = scripted
    prefill(a, 0.7, 2)
    scores = [0.1, 0.2, 0.3, 0.4]
    k, s, p, ki, si, pi = epoch(a, built, eeg_epoch, imu=[0.3, 0.7], imu_scoring=scores,
                                ppg=[0.5, 0.2, 0.2, 0.1])  # PPG staging needs its onset model
    assert k == 0.7 and s == -1
    assert ki == 0.6 * 0.7 + 0.4 * 0.7 and si == 3
    assert p == scores and p is pi


def test_a_row_that_is_not_finite_counts_as_no_result(scripted, eeg_epoch):
    a, built = scripted
    prefill(a, 0.6)
    k, s, *_ = epoch(a, built, eeg_epoch, imu=[np.nan, 0.01], imu_scoring=[0.1, 0.2, 0.3, 0.4])
    assert (k, s) == (0.6, -1)  # neither IMU wake nor IMU staging: the fill
    k, s, *_ = epoch(a, built, eeg_epoch, ppg_wake=[0.2, np.inf], ppg=[0.1, 0.7, 0.1, 0.1])
    assert (k, s) == (0.6, -1)


def test_eeg_result_with_no_probabilities_raises_after_nothing_recorded(scripted, eeg_epoch):
    a, built = scripted
    with pytest.raises(AttributeError, match="tolist"):
        epoch(a, built, eeg_epoch, eeg=(0.7, None))
    assert a.list_kova == [] and a.consecutive_sleep_count == 0


# ---- random nights against the Python edition ------------------------------------------------

def random_results(rng, n):
    out = []
    for _ in range(n):
        r = {}
        if rng.random() < 0.7:
            p = rng.dirichlet(rng.uniform(0.2, 3, 4))
            if rng.random() < 0.3:
                p[rng.integers(1, 4)] = rng.uniform(0.65, 0.95)
            # The staging gives numpy floats; plain floats must blend the same way.
            kova = rng.uniform(0, 1)
            r["eeg"] = (kova if rng.random() < 0.5 else float(kova), p)
        else:
            r["eeg"] = (-1, -1)
        for key, width in [("imu", 2), ("imu_scoring", 4), ("ppg_wake", 2), ("ppg", 4)]:
            r[key] = None if rng.random() < 0.3 else list(rng.dirichlet(np.ones(width)))
        r["spo2"] = [97, 96] if rng.random() < 0.8 else [97, 48]
        out.append(r)
    return out


@pytest.mark.parametrize("seed", range(6))
def test_random_nights_against_the_python_edition(scripted, eeg_epoch, seed):
    a, built = scripted
    rng = np.random.default_rng(seed)
    t = ref.OnsetTranscription(None, None, None, None, None)
    branches = set()
    for r in random_results(rng, 200):
        epoch(a, built, eeg_epoch, **r)
        rows = [None if r[k] is None else ref.first_row(np.array([r[k]]))
                for k in ("imu", "imu_scoring", "ppg_wake", "ppg")]
        wrong = sum(1 for v in ref.fit(r["spo2"], 95) if v < 50)
        branches.add(t.fuse(r["eeg"][0], None if r["eeg"][1] is None else np.array(r["eeg"][1]),
                            wrong, *rows))
        for name in ["list_kova", "list_sleep_stage", "list_probability", "list_kova_with_imu",
                     "list_sleep_stage_with_imu", "list_probability_with_imu"]:
            assert same(getattr(a, name), getattr(t, name)), name
        assert (a.is_onset, a.consecutive_sleep_count) == (t.is_onset,
                                                           t.consecutive_sleep_count)
        assert a.list_probability[-1] is a.list_probability_with_imu[-1]
    assert branches == {"imu_wake", "eeg_staging", "ppg_wake", "ppg_staging", "imu_staging",
                        "fill"}
