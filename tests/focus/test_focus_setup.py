"""Loading the focus module and constructing Focus_Calculator: what it binds, its members,
every attribute the constructor sets (in order, with its value), the
resources it decrypts (and removes again, whatever happens) and the filters it builds."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy.signal import butter, iirfilter, lfilter

from fixtures.model_resources import ModelResources, installed
from reference.cleaning import ClampReference
from reference.focus_score import sigmoid_model
from reference.signals import eeg_like

ATTRIBUTES = [
    "start_time", "FW_FS", "eeg_fs", "QB_CHANNELS", "lstm_model", "eye_model", "reference_data",
    "beta_percentile_vals", "focus_energy_ref", "focus_ref_previous_mean", "focus_scores",
    "flgBegin", "energy_acc_theta_alpha", "energy_acc_beta_alpha", "energy_acc_gamma_alpha",
    "energy_acc_low_beta", "power_alls", "focus_ref_theta_alpha_10s",
    "focus_ref_beta_alpha_10s", "focus_ref_gamma_alpha_10s", "beta_calibration_data",
    "imu_decay", "imu_var_threshold", "cntNAN", "i_segment", "outTest", "frameTest",
    "prediction_all", "features", "asr", "live_lfilter", "eye_raw_preds", "eye_prediction",
    "lowpass_focus_score_filter", "focus_score_easing_filter", "smoothing_window_s",
    "smoothing_window", "focus_scores_smoothed"]

LISTS = [n for n in ATTRIBUTES if n.startswith(("focus_energy", "focus_ref", "focus_scores",
                                                "energy_acc", "power_alls", "beta_cal",
                                                "outTest", "frameTest", "prediction_all",
                                                "features", "eye_raw", "eye_pred"))]

# The members in definition order (their documentation is in the surface table).
MEMBERS = ["__init__", "sig", "norm", "calculate_score", "power_calculation",
           "preprocess_data_online", "preprocess_focus_data_online", "is_focus_signal_noisy",
           "get_eyeStage", "get_focus"]


def test_the_class_is_plain_with_its_members_in_order(focus):
    cls = focus.Focus_Calculator
    assert cls.__bases__ == (object,)
    members = [n for n in vars(cls) if n in MEMBERS or not n.startswith("__")]
    assert members == MEMBERS
    assert isinstance(vars(cls)["power_calculation"], staticmethod)


def test_loading_sets_darkgrid_and_an_unused_loader():
    """In an interpreter of its own: the style is process-wide."""
    script = """
import matplotlib
before = matplotlib.rcParams["axes.facecolor"]
from zyvratoolkit.STATE.algorithms import focus
from zyvratoolkit.utils.model_store import EncryptedLoader
import seaborn
print(before, matplotlib.rcParams["axes.facecolor"], matplotlib.rcParams["axes.grid"])
print(type(focus.loader) is EncryptedLoader, focus.loader.tmp_paths)
print(focus.sns is seaborn, focus.tf.__name__, focus.plt.__name__, focus.pd.__name__)
"""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "MPLBACKEND": "Agg"}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=240)
    assert out.returncode == 0, out.stderr
    style, loader, names = out.stdout.splitlines()
    assert style.split() == ["white", "#EAEAF2", "True"]
    assert loader == "True []"
    assert names == "True tensorflow matplotlib.pyplot pandas"


@pytest.mark.parametrize("module, name", [
    ("zyvratoolkit.utils.asr_reduced", "asr_calibrate"),
    ("zyvratoolkit.utils.channel_pick", "is_ppg_segment_valid_hr"),
    ("zyvratoolkit.utils.feature_calc", "compute_band_power_ratios1"),
])
def test_a_missing_name_fails_the_load_with_import_error(module, name):
    """Names bound and never called still have to be there (in an interpreter of its own)."""
    script = f"""
import importlib
mod = importlib.import_module({module!r})
delattr(mod, {name!r})
try:
    from zyvratoolkit.STATE.algorithms import focus
except ImportError as e:
    print(type(e).__name__, e)
"""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "MPLBACKEND": "Agg"}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=240)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"ImportError cannot import name '{name}' from '{module}'"


def test_constructor_sets_every_attribute_in_order(focus, focus_resources, private_tmp):
    standins, _ = focus_resources
    before = time.time()
    calc = focus.Focus_Calculator()
    assert list(vars(calc)) == ATTRIBUTES
    assert before <= calc.start_time <= time.time() and type(calc.start_time) is float
    fixed = {"FW_FS": 125, "eeg_fs": 125, "imu_decay": 0.9, "imu_var_threshold": 7,
             "cntNAN": 0, "i_segment": 2, "smoothing_window_s": 5, "flgBegin": False}
    for name, value in fixed.items():
        got = getattr(calc, name)
        assert got == value and type(got) is type(value), name
    assert calc.QB_CHANNELS == ["ch1_LF5-FpZ", "ch4_RF6-FpZ", "ch2_OTE_L-FpZ", "ch3_BE_L-FpZ",
                                "ch5_OTE_R-FpZ", "ch6_BE_R-FpZ"]
    assert all(getattr(calc, n) == [] for n in LISTS)
    assert len({id(getattr(calc, n)) for n in LISTS}) == len(LISTS)
    assert calc.smoothing_window.dtype == np.float64
    np.testing.assert_array_equal(calc.smoothing_window, [35.0] * 4)
    assert not hasattr(calc, "previous_filtered_data")
    np.testing.assert_array_equal(calc.reference_data, standins.reference)
    np.testing.assert_array_equal(calc.beta_percentile_vals, standins.table)
    # The plaintext copies are gone, and the module's own loader was never used.
    assert os.listdir(private_tmp) == []
    assert focus.loader.tmp_paths == []


def test_models_are_the_stored_ones(calculator, focus_resources):
    standins, _ = focus_resources
    x = np.random.default_rng(5).uniform(0.05, 3.0, (1, 7, 13))
    # float32 arithmetic inside Keras against a float64 sum: a few float32 ulps.
    np.testing.assert_allclose(calculator.lstm_model.predict(x, verbose=0),
                               sigmoid_model(standins.params["lstm_model_v0.h5"])(x),
                               rtol=1e-5)
    eye = calculator.eye_model.predict(x, verbose=0)
    np.testing.assert_allclose(eye, standins.params["eye_model_v0.h5"].reference([x]),
                               rtol=1e-5, atol=1e-6)
    assert calculator.eye_model.optimizer.__class__.__name__ == "Adam"


def test_cleaner_is_fitted_on_the_reference_and_unhooked(calculator, focus_resources):
    standins, _ = focus_resources
    asr = calculator.asr
    assert (asr.fs, asr.window_len_s, asr.zi_) == (125, 0.5, None)
    block = eeg_like(1.0, channels=4, seed=11, offset=0.0)
    block[2, 40:60] += 900.0  # an artefact the clamp must cut back
    expected = ClampReference().fit(standins.reference).transform(block)
    # Both sides rebuild the block from an eigen-decomposition of a 4 x 4 covariance.
    np.testing.assert_allclose(asr.transform(block), expected, rtol=0,
                               atol=1e-9 * np.abs(block).max())


def test_live_filter_is_the_slow_second_order_lowpass(calculator):
    b, a = iirfilter(2, Wn=0.02, fs=0.5, btype="low", ftype="butter")
    x = np.random.default_rng(2).normal(50.0, 10.0, 200)
    ours = np.array([calculator.live_lfilter.process(v) for v in x])
    # A second-order section far from its poles' crowding: rounding stays near 1e-12.
    np.testing.assert_allclose(ours, lfilter(b, a, x), rtol=1e-10, atol=1e-9)


def test_score_filter_is_one_shared_first_order_lowpass(calculator):
    low = calculator.lowpass_focus_score_filter
    assert calculator.focus_score_easing_filter.filters[0] is low
    assert len(calculator.focus_score_easing_filter.filters) == 1
    assert low.z == [0] and type(low.z[0]) is int
    b, a = butter(1, 0.01, btype="low", fs=0.5)
    np.testing.assert_allclose(low.b, b, rtol=1e-12)
    np.testing.assert_allclose(low.a, a, rtol=1e-12)
    # A state change through the chain is seen through the attribute.
    calculator.focus_score_easing_filter.initialize_filter_params(40.0)
    assert calculator.lowpass_focus_score_filter.z[0] != 0


def test_two_calculators_share_nothing(focus, focus_resources):
    one, two = focus.Focus_Calculator(), focus.Focus_Calculator()
    for name in LISTS + ["asr", "live_lfilter", "lowpass_focus_score_filter",
                         "focus_score_easing_filter", "smoothing_window", "lstm_model"]:
        assert getattr(one, name) is not getattr(two, name), name


def test_an_argument_is_refused_before_any_decryption(focus, focus_resources, private_tmp,
                                                      monkeypatch):
    made = []
    monkeypatch.setattr(focus, "EncryptedLoader", lambda: made.append(1))
    with pytest.raises(TypeError):
        focus.Focus_Calculator(1)
    assert made == [] and os.listdir(private_tmp) == []


@pytest.mark.parametrize("resource, folder, problem, error", [
    ("eye_model_v0.h5", "eye_stage", "missing", FileNotFoundError),
    ("lstm_model_v0.h5", "focus/focus v1.4", "other key", "InvalidToken"),
    ("lstm_model_v0.h5", "focus/focus v1.4", "garbage", Exception),
    ("eye_model_v0.h5", "eye_stage", "garbage", Exception),
    ("asr_ref_data_P100025005_600_680s.npy", "focus/release_0.4", "garbage", ValueError),
    ("beta_percentile_vals.npy", "focus/release_0.4", "garbage", ValueError),
    ("asr_ref_data_P100025005_600_680s.npy", "focus/release_0.4", "unfit", ValueError),
])
def test_a_failed_construction_leaves_no_decrypted_file(focus, focus_resources, private_tmp,
                                                        tmp_path, resource, folder, problem,
                                                        error):
    standins, base = focus_resources
    bad = ModelResources(tmp_path / "bad", key=standins.resources.key)
    if problem == "other key":
        bad.add(resource, standins.plain[resource], folder, key=ModelResources(
            tmp_path / "k").key)
    elif problem == "garbage":
        bad.add(resource, b"not a model at all", folder)
    elif problem == "unfit":
        bad.add(resource, np.zeros((4, 1)), folder)  # one sample: nothing to fit on
    with installed(bad):
        if problem == "missing":
            (base / folder / "eye_model_v0.encrypted").unlink()
        if error == "InvalidToken":
            from cryptography.fernet import InvalidToken
            error = InvalidToken
        with pytest.raises(error):
            focus.Focus_Calculator()
    assert os.listdir(private_tmp) == []
