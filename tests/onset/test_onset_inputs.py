"""The onset analyser's state and the inputs it hands its staging and models each epoch:
construction, the onset latch, the fitted series, the arrays of all four models against the
Python edition, the time embedding and the errors."""
import math

import numpy as np
import pytest

from onset_helpers import POSTURES, scripted_classes, states
from reference import onset as ref

LISTS = ["list_kova", "list_sleep_stage", "list_probability", "list_kova_with_imu",
         "list_sleep_stage_with_imu", "list_probability_with_imu"]
SPECS = ["r_spec_list", "ir_spec_list", "x_spec_list", "y_spec_list", "z_spec_list"]


# ---- construction and the latch -------------------------------------------------------------

def test_a_fresh_analyser(scripted):
    a, built = scripted
    assert list(vars(a)) == (LISTS + ["epoch", "prev_probs", "is_onset",
                                      "consecutive_sleep_count", "ppg_imu_model",
                                      "ppg_imu_kova_model", "imu_sleep_scoring_model",
                                      "imu_model", "sqc_model", "sleep_bundle"] + SPECS
                             + ["eeg_weight", "imu_weight", "ppg_imu_weight"])
    for name in LISTS + SPECS:
        assert getattr(a, name) == []
    assert len({id(getattr(a, n)) for n in LISTS + SPECS}) == 11
    assert (a.epoch, a.is_onset, a.consecutive_sleep_count) == (0, False, 0)
    assert a.prev_probs == [0.6, 0.2, 0.1, 0.1]
    assert (a.eeg_weight, a.imu_weight, a.ppg_imu_weight) == (0.6, 0.15, 0.25)
    for attr, cls in [("ppg_imu_model", "PPG_IMU_MODEL"), ("ppg_imu_kova_model",
                      "PPG_IMU_KOVA_MODEL"), ("imu_sleep_scoring_model",
                      "IMU_SLEEP_SCORING_MODEL"), ("imu_model", "IMU_MODEL"),
                      ("sqc_model", "SQC_MODEL"), ("sleep_bundle", "SleepBundle")]:
        assert getattr(a, attr) is built[cls]
    # The quality model is shared with the staging, the rate given by keyword.
    assert built["bundle_args"] == ((built["SQC_MODEL"],), {"fs": 125})
    with pytest.raises(IndexError):
        a.get_sleep_kova()


@pytest.mark.parametrize("stages, answers, count", [
    ([1, 2, 3, 1, 2, 3, 1], [False] * 7, 7),
    ([1, 2, 3, 1, 2, 3, 1, 2], [False] * 7 + [True], 8),
    ([1] * 7 + [0] + [1] * 8, [False] * 15 + [True], 8),
    ([2] * 7 + [-1, 2], [False] * 9, 1),
    ([3] * 8 + [0, -1, 1], [False] * 7 + [True] * 4, 8),   # latched: nothing resets it
    ([0.5, True, 2.0, 5, 1, 1, 1, 1], [False] * 7 + [True], 8),  # anything above 0 counts
])
def test_latch_table(scripted, stages, answers, count):
    a, _ = scripted
    assert [a._check_sleep_onset(s) for s in stages] == answers
    assert a.consecutive_sleep_count == count
    assert a.is_onset is answers[-1]


def test_latch_refuses_what_does_not_compare_and_changes_nothing(scripted):
    a, _ = scripted
    for s in [1, 1, 1]:
        a._check_sleep_onset(s)
    with pytest.raises(TypeError):
        a._check_sleep_onset(None)
    assert (a.consecutive_sleep_count, a.is_onset) == (3, False)
    assert a._check_sleep_onset(sleep_stage=1) is False
    assert a.consecutive_sleep_count == 4


def test_get_sleep_kova_is_the_last_pair(scripted):
    a, _ = scripted
    a.list_kova[:] = [0.1, 0.2, 0.3]
    a.list_sleep_stage[:] = [0, 1, 2]
    assert a.get_sleep_kova() == (0.3, 2)
    assert type(a.get_sleep_kova()) is tuple
    assert a.get_sleep_kova() == (0.3, 2)
    assert a.list_kova == [0.1, 0.2, 0.3]


def test_methods_in_their_order(sk):
    methods = [k for k, v in vars(sk.SleepKOVA).items() if callable(v)]
    assert methods == ["__init__", "_check_sleep_onset", "compute_rem_features",
                       "_compute_dominant_frequency", "_compute_burst_duration",
                       "_compute_burst_frequency", "process_sleep_kova", "get_sleep_kova"]
    assert sk.SleepKOVA.__bases__ == (object,)


# ---- model inputs -----------------------------------------------------------------------------

def run(a, st, eeg):
    a.process_sleep_kova(eeg, st)
    return {name: a.__dict__[attr].calls[-1] for name, attr in [
        ("imu", "imu_model"), ("imu_scoring", "imu_sleep_scoring_model"),
        ("ppg_wake", "ppg_imu_kova_model"), ("ppg_scoring", "ppg_imu_model")]}


@pytest.mark.parametrize("n, missing, posture_n", [
    (40, (3, 17, 39), 100),   # long series, placeholders among the PPG spectrograms
    (10, (), 3),              # short series: padding in front
    (36, (0,), 90),           # exactly 36 items (one PPG placeholder: 35 kept, one repeat)
    (1, (), 1),
])
def test_model_inputs_match_the_python_edition(scripted, eeg_epoch, n, missing, posture_n):
    a, built = scripted
    st = states(n, seed=n, ppg_missing=missing, posture_n=posture_n)
    got = run(a, st, eeg_epoch)
    t = ref.OnsetTranscription(None, None, None, None, None)
    _, want, spec_lists = t.model_inputs(st, 1)
    for model, arrays in want.items():
        assert len(got[model]) == len(arrays), model
        for k, (g, w) in enumerate(zip(got[model], arrays)):
            assert g.shape == w.shape and g.dtype == w.dtype, (model, k)
            # Same numbers through the same feature functions: summaries agree to rounding.
            np.testing.assert_allclose(g, w, rtol=1e-13, atol=0, err_msg=f"{model} {k}")
    # The spectrum lists hold the states' own objects, 36 of them.
    for attr, want_list in zip(SPECS, spec_lists):
        got_list = getattr(a, attr)
        assert len(got_list) == 36 and all(x is y for x, y in zip(got_list, want_list))
    # The staging saw the counter before it advanced and the quality scores themselves.
    data, time_step, sqc = built["SleepBundle"].calls[0]
    assert data is eeg_epoch and time_step == 0 and sqc is st["sqc_scores_lf_otel_rf_oter"]
    assert a.epoch == 1


def test_ppg_model_takes_its_inputs_in_its_own_order(scripted, eeg_epoch):
    a, built = scripted
    st = states(40, seed=9)
    got = run(a, st, eeg_epoch)
    imu = built["IMU_SLEEP_SCORING_MODEL"].inputs
    wake = built["PPG_IMU_KOVA_MODEL"].inputs
    ppg = built["PPG_IMU_MODEL"].inputs
    by_number = {1: wake[4], 2: wake[3], 3: wake[2], 4: wake[0], 5: wake[1], 8: imu[2],
                 9: imu[1], 10: imu[0], 11: wake[5]}
    order = [1, 6, 10, 12, 4, 8, 7, 3, 2, 9, 11, 5]
    for pos, number in enumerate(order):
        if number in by_number:
            assert ppg[pos] is by_number[number], (pos, number)
    assert ppg[1].shape == ppg[6].shape == (1, 36, 13, 5)   # red (6) and infrared (7)
    assert ppg[3].shape == (1, 22)                           # features (12)
    np.testing.assert_array_equal(ppg[1][0, -1], st["array__r_spec"][-1])
    np.testing.assert_array_equal(ppg[6][0, -1], st["array__ir_spec"][-1])
    # The same arrays feed every model that takes them.
    assert built["IMU_MODEL"].inputs[0] is imu[6] is wake[2]
    assert got["imu"][3].shape == (1, 6)


def test_padding_and_cutting(scripted, eeg_epoch):
    a, built = scripted
    st = states(40, seed=1)
    st["array__spo2"] = [97.0] * 10
    st["array__hr"] = list(range(50, 100))
    st["array__movement"] = [1.5] * 3
    st["array__breath_rate"] = []
    st["array__posture"] = ["left"] * 3
    run(a, st, eeg_epoch)
    wake = built["PPG_IMU_KOVA_MODEL"].inputs
    time_array, movement, posture, hr, spo2, rr = wake
    assert spo2.shape == (1, 36, 1) and hr.shape == (1, 36, 1)
    assert spo2[0, :, 0].tolist() == [95] * 26 + [97.0] * 10
    assert hr.dtype == np.int64 and hr[0, :, 0].tolist() == list(range(64, 100))
    assert movement[0].tolist() == [0.0] * 33 + [1.5] * 3
    assert rr[0].tolist() == [0.0] * 36
    assert posture.dtype == np.int64 and posture[0].tolist() == [1] * 87 + [2] * 3


def test_only_red_and_infrared_drop_placeholders(scripted, eeg_epoch):
    a, built = scripted
    st = states(40, seed=2)
    st["array__x_spec"] = [np.zeros((0, 125)) for _ in range(3)]
    run(a, st, eeg_epoch)
    assert len(a.x_spec_list) == 36 and all(x is st["array__x_spec"][0]
                                            for x in a.x_spec_list[:34])
    assert built["IMU_SLEEP_SCORING_MODEL"].inputs[2].shape == (1, 36, 0, 125)


@pytest.mark.parametrize("e", [1, 30, 60, 1200])
def test_time_embedding(scripted, eeg_epoch, e):
    a, built = scripted
    a.epoch = e - 1
    run(a, states(5), eeg_epoch)
    emb = built["IMU_MODEL"].inputs[3][0]
    want = [e / 1200] + [math.cos((e * math.pi) / p) for p in (30, 60, 90, 120, 150)]
    assert emb.tolist() == want  # the same operations in the same order: bit for bit
    assert built["SleepBundle"].calls[0][1] == e - 1 and a.epoch == e
    if e == 30:
        assert emb[0] == 0.025 and emb[1] == -1.0 and abs(emb[2]) < 1e-15
    if e == 1200:
        assert emb[0] == 1.0


def test_series_as_tuples_and_arrays_are_taken_item_by_item(scripted, eeg_epoch):
    a, built = scripted
    st = states(12, seed=4)
    lists = run(a, st, eeg_epoch)
    st2 = dict(st)
    for key in ["array__spo2", "array__hr", "array__movement", "array__breath_rate"]:
        st2[key] = np.asarray(st[key])
    st2["array__x_spec"] = tuple(st["array__x_spec"])
    st2["array__z_spec"] = np.stack(st["array__z_spec"])
    a.epoch = 0
    arrays = run(a, st2, eeg_epoch)
    for model in lists:
        for g, w in zip(arrays[model], lists[model]):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("change, error", [
    ({"array__spo2": None}, TypeError),
    ({"array__posture": None}, TypeError),
    ({"array__posture": ["left", "sideways"]}, KeyError),
    ({"array__r_spec": None}, TypeError),
    ({"array__x_spec": []}, IndexError),
    ({"array__ir_spec": [np.zeros((0, 125))] * 5}, IndexError),
    ({"array__r_spec": [np.zeros((13, 5)), [[1.0] * 5] * 13]}, AttributeError),
    ({"array__y_spec": [np.zeros((26, 5)), np.zeros((26, 4))]}, ValueError),
    # The breathing-rate summary's numpy maximum refuses text.
    ({"array__breath_rate": ["fast"] * 3}, TypeError),
])
def test_errors_after_the_staging_advance_the_counter_and_record_nothing(
        scripted, eeg_epoch, change, error):
    a, _ = scripted
    st = states(8)
    st.update(change)
    with pytest.raises(error):
        a.process_sleep_kova(eeg_epoch, st)
    assert a.epoch == 1
    assert all(getattr(a, n) == [] for n in LISTS)


def test_missing_key_reaches_staging_as_none_and_a_failing_staging_moves_nothing(
        scripted, eeg_epoch):
    a, built = scripted
    st = states(8)
    del st["sqc_scores_lf_otel_rf_oter"]
    built["SleepBundle"].script = [TypeError("'NoneType' object is not subscriptable")]
    with pytest.raises(TypeError):
        a.process_sleep_kova(eeg_epoch, st)
    assert built["SleepBundle"].calls[0][2] is None
    assert a.epoch == 0 and a.r_spec_list == []
    for bad in [(1, 2), (1, 2, 3, 4)]:
        built["SleepBundle"].script = [bad]
        with pytest.raises(ValueError, match="values to unpack"):
            a.process_sleep_kova(eeg_epoch, states(8))
        assert a.epoch == 0


def test_spo2_49_counts_and_50_does_not(scripted, eeg_epoch):
    a, built = scripted
    built["PPG_IMU_KOVA_MODEL"].output = np.array([[0.9, 0.1]], np.float32)  # says awake
    built["IMU_MODEL"].output = np.array([[0.1, 0.9]], np.float32)
    st = states(8)
    st["array__spo2"] = [97, 50, 96]
    a.process_sleep_kova(eeg_epoch, st)
    assert a.list_sleep_stage == [0]  # the PPG wake branch: 50 is valid
    st["array__spo2"] = [97, 49, 96]
    a.process_sleep_kova(eeg_epoch, st)
    assert a.list_sleep_stage == [0, -1]  # both PPG results discarded: the IMU staging


def test_sigmoid_and_time_decay(sk):
    x = np.array([-800.0, -3.5, 0.0, 2.0, 40.0])
    with np.errstate(over="ignore"):  # exp(800) overflows to inf here as in numpy
        np.testing.assert_array_equal(sk.sigmoid(x), 1 / (1 + np.exp(-x)))
        assert sk.sigmoid(-1000.0) == 0.0 and sk.sigmoid(1000.0) == 1.0
    assert sk.sigmoid(0) == 0.5
    assert sk.time_decay_inverted(0, 0.1) == 1.0
    assert sk.time_decay_inverted(idx=10, decay_rate=0.1) == np.exp(-0.1 * 10)
    idx = np.arange(5)
    np.testing.assert_array_equal(sk.time_decay_inverted(idx, 0.3), np.exp(-0.3 * idx))
    with pytest.raises(TypeError):
        sk.time_decay_inverted(1)


@pytest.mark.parametrize("missing", ["PPG_IMU_MODEL", "SQC_MODEL", "SleepBundle",
                                     "eeg_sampling_rate"])
def test_a_name_taken_out_of_the_module_raises_name_error(sk, monkeypatch, missing):
    from fixtures.namespaces import without

    for name, cls in scripted_classes({}).items():
        monkeypatch.setattr(sk, name, cls)
    with without(sk, missing), pytest.raises(NameError) as raised:
        sk.SleepKOVA()
    assert str(raised.value) == f"name '{missing}' is not defined"


@pytest.mark.parametrize("bad", ["all None", "one None", "numbers as text"])
def test_an_epoch_that_is_no_numbers_is_refused_by_the_staging_before_anything_moves(
        sk, monkeypatch, eeg_epoch, bad):
    """The real staging refuses None and text with numpy's TypeError (its prefilters'
    difference equations refuse them): the epoch counter, the lists and the staging chains stay
    as they were."""
    built = {}
    for name, cls in scripted_classes(built).items():
        if name != "SleepBundle":
            monkeypatch.setattr(sk, name, cls)
    a = sk.SleepKOVA()
    epoch = {"all None": np.full(eeg_epoch.shape, None),
             "one None": eeg_epoch.astype(object),
             "numbers as text": eeg_epoch.astype(str)}[bad]
    if bad == "one None":
        epoch[0, 1000] = None
    chains = [np.array(c.filters[0].z, copy=True) for c in a.sleep_bundle.prefilters]
    with pytest.raises(TypeError):
        a.process_sleep_kova(epoch, states(8))
    assert a.epoch == 0 and all(getattr(a, n) == [] for n in LISTS)
    assert all(np.array_equal(np.array(c.filters[0].z), z)
               for c, z in zip(a.sleep_bundle.prefilters, chains))
