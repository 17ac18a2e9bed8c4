"""A simulated night through the onset calculator, every network a stand-in run by the
package: the test plays the states calculator (posture, movement, breathing rate and PPG and
accelerometer spectrograms from the landed feature functions, heart rate and SpO2 series) and
hands over one 30-second epoch at a time. Pass-through spies on the staging and the four
models show what each received and returned; the inputs must be those of the Python edition
and the six result lists those of the Python edition fed with the same staging and model
results."""
import copy

import numpy as np
import pytest

from fixtures.model_resources import ModelResources, installed, private_tmp  # noqa: F401
from fixtures.staging import REFERENCE, SUBDIRECTORY, add_quality_model
from models.standins import FAMILY, build_family_model
from onset_helpers import same
from reference import onset as ref
from reference.cleaning import mixed_reference

FS, IMU_FS, PPG_FS = 125, 50, 25
# Wake, light, deep, REM, light, wake: a short night's cycle.
HYPNOGRAM = [0] * 3 + [1] * 4 + [2] * 5 + [3] * 4 + [1] * 3 + [0] * 2
FAULTY_ELECTRODE = {5, 6, 7}   # channel 2 railing
ALL_BAD = 9                    # every channel railing: the staging gives no result
SHORT_PPG = 11                 # the PPG window shorter than one spectrogram window
INVALID_SPO2 = 14              # one SpO2 reading of 0 (a sensor dropout)
POSTURE_GRAVITY = {"supine": (0.0, 0.0, 9.8), "left": (9.8, 0.0, 0.0),
                   "right": (-9.8, 0.0, 0.0), "prone": (0.0, 0.0, -9.8)}
LISTS = ["list_kova", "list_sleep_stage", "list_probability", "list_kova_with_imu",
         "list_sleep_stage_with_imu", "list_probability_with_imu"]


def eeg_epoch(stage, k, rng):
    t = np.arange(30 * FS) / FS
    rhythm = {0: (10.0, 20.0), 1: (6.0, 25.0), 2: (1.0, 70.0), 3: (7.0, 20.0)}[stage]
    x = np.empty((6, t.size))
    for ch in range(6):
        x[ch] = (rhythm[1] * np.sin(2 * np.pi * rhythm[0] * t + ch) +
                 8 * rng.standard_normal(t.size))
        if stage == 3 and ch in (1, 4):  # eye movements on the temple channels
            x[ch] += 60 * np.sign(np.sin(2 * np.pi * 0.7 * t))
    if k in FAULTY_ELECTRODE:
        x[2] = 4000 * np.sign(np.sin(2 * np.pi * 3 * t))
    if k == ALL_BAD:
        x[:] = 4000 * np.sign(np.sin(2 * np.pi * 3 * t))
    return x


def imu_window(stage, posture, rng):
    t = np.arange(30 * IMU_FS) / IMU_FS
    g = POSTURE_GRAVITY[posture]
    breath = 0.05 * np.sin(2 * np.pi * (0.3 if stage == 0 else 0.22) * t)
    x = np.stack([g[0] + breath, g[1] + 0.02 * rng.standard_normal(t.size), g[2] + breath])
    if stage == 0:  # restless when awake
        x += 0.8 * rng.standard_normal(x.shape)
    return x


def ppg_window(k, rng):
    n = 100 if k == SHORT_PPG else 30 * PPG_FS
    t = np.arange(n) / PPG_FS
    pulse = np.sin(2 * np.pi * 1.1 * t)
    return np.stack([2e5 + 800 * pulse, 1.5e5 + 600 * pulse, 1e5 + 300 * pulse]) + \
        5 * rng.standard_normal((3, n))


class ModelSpy:
    """Passes predict through to the package's wrapper and records inputs and output."""

    def __init__(self, inner):
        self.inner, self.calls = inner, []

    def predict(self, input_data_list):
        out = self.inner.predict(input_data_list)
        self.calls.append(([np.array(x, copy=True) for x in input_data_list],
                           None if out is None else np.array(out, copy=True)))
        return out


class StagingSpy:
    def __init__(self, inner):
        self.inner, self.calls = inner, []

    def get_prediction(self, data, time_step, sqc_scores):
        out = self.inner.get_prediction(data, time_step, sqc_scores)
        self.calls.append((time_step, copy.deepcopy(out)))
        return out


@pytest.fixture(scope="module")
def night_models(tmp_path_factory):
    res = ModelResources(tmp_path_factory.mktemp("night") / "model_files")
    for seed, name in enumerate(["PPG_IMU_MODEL", "PPG_IMU_KOVA_MODEL",
                                 "IMU_SLEEP_SCORING_MODEL", "IMU_MODEL"], start=201):
        res.add(FAMILY[name][0], build_family_model(name, seed)[0], SUBDIRECTORY)
    add_quality_model(res)
    res.add(REFERENCE, mixed_reference(seconds=80, seed=3), SUBDIRECTORY)
    return res


def test_a_simulated_night(staging, night_models, monkeypatch, private_tmp):
    from zyvratoolkit.STATE.algorithms import kova
    from zyvratoolkit.STATE.algorithms.breath_rate import calculate_breath_rate
    from zyvratoolkit.STATE.algorithms.feature_maker import get_ft_from_raw_imu_ppg
    from zyvratoolkit.STATE.algorithms.posture import get_posture
    from zyvratoolkit.STATE.algorithms.sleep_helpers import detect_movement_arr
    from zyvratoolkit.utils import model_store

    monkeypatch.setattr(model_store, "key", night_models.key)
    with installed(night_models):
        calc = kova.KOVa_Calculator()
    assert sorted(p.name for p in private_tmp.iterdir()) == []  # no plaintext left
    a = calc.sleep_kova_analyzer
    spies = {attr: ModelSpy(getattr(a, attr)) for attr in
             ["imu_model", "imu_sleep_scoring_model", "ppg_imu_kova_model", "ppg_imu_model"]}
    for attr, spy in spies.items():
        setattr(a, attr, spy)
    staging_spy = a.sleep_bundle = StagingSpy(a.sleep_bundle)
    t = ref.OnsetTranscription(None, None, None, None, None)

    branches = []
    rng = np.random.default_rng(2024)
    st = {"sqc_scores_lf_otel_rf_oter": [1.0, 1.0, 1.0, 1.0]}
    for key in ["array__spo2", "array__hr", "array__posture", "array__movement",
                "array__r_spec", "array__ir_spec", "array__x_spec", "array__y_spec",
                "array__z_spec", "array__breath_rate"]:
        st[key] = []
    postures = ["supine"] * 8 + ["left"] * 6 + ["supine"] * 6 + ["right"] * 10
    for k, stage in enumerate(HYPNOGRAM):
        imu, ppg = imu_window(stage, postures[k], rng), ppg_window(k, rng)
        ft = get_ft_from_raw_imu_ppg(imu, ppg)
        for key in ["r_spec", "ir_spec", "x_spec", "y_spec", "z_spec"]:
            gram = ft[key]
            st["array__" + key].extend([gram] if gram.ndim == 2 else list(gram))
        st["array__posture"].append(get_posture(imu, IMU_FS))
        st["array__movement"].append(detect_movement_arr(imu))
        st["array__breath_rate"].append(calculate_breath_rate(imu, ppg))
        st["array__hr"].extend(float(v) for v in 60 - 6 * (stage > 0) + rng.normal(0, 2, 30))
        spo2 = [int(v) for v in rng.integers(94, 99, 30)]
        if k == INVALID_SPO2:
            spo2[17] = 0
        st["array__spo2"].extend(spo2)

        eeg = eeg_epoch(stage, k, rng)
        got = calc.get_kova_and_sleepstage(eeg, st)

        # The staging saw the counter before it advanced.
        assert staging_spy.calls[-1][0] == k
        # Each model got the Python edition's inputs (the same numbers through the landed
        # summaries: the feature vectors agree to rounding).
        wrong, want, spec_lists = t.model_inputs(st, k + 1)
        for name, attr in [("imu", "imu_model"), ("imu_scoring", "imu_sleep_scoring_model"),
                           ("ppg_wake", "ppg_imu_kova_model"), ("ppg_scoring", "ppg_imu_model")]:
            inputs = spies[attr].calls[-1][0]
            assert len(inputs) == len(want[name])
            for g, w in zip(inputs, want[name]):
                assert g.shape == w.shape
                np.testing.assert_allclose(g, w, rtol=1e-13, atol=0)
        assert all(x is y for x, y in zip(a.r_spec_list, spec_lists[0]))
        # The fusion: the Python edition fed with what the staging and the models returned.
        _, eeg_kova, eeg_probability = staging_spy.calls[-1][1]
        rows = [ref.first_row(spies[attr].calls[-1][1]) for attr in
                ["imu_model", "imu_sleep_scoring_model", "ppg_imu_kova_model", "ppg_imu_model"]]
        branches.append(t.fuse(eeg_kova, copy.deepcopy(eeg_probability), wrong, *rows))
        for name in LISTS:
            assert same(getattr(a, name), getattr(t, name)), (k, name)
        assert got == (a.list_kova[-1], a.list_sleep_stage[-1])
        assert (a.is_onset, a.consecutive_sleep_count) == (t.is_onset, t.consecutive_sleep_count)
        if k == ALL_BAD:
            assert eeg_kova == -1
        if k == SHORT_PPG:
            assert st["array__r_spec"][-1].shape == (0, 125)
            assert all(s.shape == (13, 5) for s in a.r_spec_list)
        if k == INVALID_SPO2:
            assert wrong == 1
    assert a.epoch == len(HYPNOGRAM) and all(len(getattr(a, n)) == a.epoch for n in LISTS)
    # The night gave the staging usable epochs as well as the unusable one, which another
    # source decided.
    assert sum(1 for _, out in staging_spy.calls if out[1] != -1) >= len(HYPNOGRAM) // 2
    assert "eeg_staging" in branches and branches[ALL_BAD] != "eeg_staging"
