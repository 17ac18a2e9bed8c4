"""The gaze signal-quality stand-in: its six window features against numpy, and the TensorFlow
Lite quality model (standardised features in, the probability of an unusable channel out)
against the stand-in network's numpy reference, with the inputs it must refuse."""
import os
import pickle

import numpy as np
import pytest
from scipy.signal import butter, lfilter

from models.standins import GAZE_SQC_FEATURES, build_gaze_sqc_model
from reference.eye_events import sqc_features
from reference.signals import eeg_like
from zyvratoolkit.utils.gaze_sqc_model import GazeSQCModelTFLite as model_module
from zyvratoolkit.utils.gaze_sqc_model import gaze_sqc_feature_calc as feature_module

FS = 125


def eog_window(seed, seconds=4.0, fs=FS):
    """A quality-preprocessed window as the gaze detector hands it over: EEG-like background
    with a look held for a second, demeaned and band-passed 0.5-35 Hz."""
    x = eeg_like(seconds=seconds, fs=fs, seed=seed)
    t = np.arange(len(x)) / fs
    x = x + 150.0 * ((t > 1.0) & (t < 2.0))
    b, a = butter(1, [0.5 / (fs / 2), 35 / (fs / 2)], btype="band")
    return lfilter(b, a, x - x.mean())


WINDOWS = {
    "eog 4 s": (eog_window(1), FS),
    "eog 4 s at 250 Hz": (eog_window(2, fs=250), 250),
    "eog odd length": (eog_window(3)[:377], FS),
    "raw eeg with offset": (eeg_like(seconds=4.0, seed=4), FS),
    "2 Hz look": (80.0 * np.sin(2 * np.pi * 2.0 * np.arange(500) / FS), FS),
    "25 Hz muscle": (20.0 * np.sin(2 * np.pi * 25.0 * np.arange(500) / FS + 0.1), FS),
    "two samples": (np.array([3.0, -1.0]), FS),
}


@pytest.mark.parametrize("name", WINDOWS)
def test_features_match_numpy(name):
    x, fs = WINDOWS[name]
    got = feature_module.extract_sqc_features(x, fs)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (6,)
    want = sqc_features(x, fs)
    # The time-domain values are sums of at most 1,000 terms in numpy's own order (rounding
    # only); the shares are ratios of FFT powers whose rounding is ~eps * log2(n) relative.
    np.testing.assert_allclose(got[:4], want[:4], rtol=1e-12, atol=0)
    np.testing.assert_allclose(got[4:], want[4:], rtol=0, atol=1e-12)


def test_features_count_only_strict_sign_changes_and_include_band_edges():
    # Zeros are no sign change; 10 Hz bins of a 12.5-sample period land on 0.5 and 4 Hz edges.
    x = np.array([1.0, 0.0, -1.0, -2.0, 3.0, -4.0, 0.0, 0.0, 5.0, 6.0])
    got = feature_module.extract_sqc_features(x, 10.0)
    assert got[3] == 2 / (10 / 10.0)
    n, fs = 250, 125
    t = np.arange(n) / fs
    edges = np.sin(2 * np.pi * 0.5 * t) + np.sin(2 * np.pi * 4.0 * t) + np.sin(2 * np.pi * 35.0 * t)
    got = feature_module.extract_sqc_features(edges, fs)
    # Power sits in the 0.5, 4 and 35 Hz bins only (up to rounding): two thirds low, one third
    # high, which would not be so if either edge were left out.
    np.testing.assert_allclose(got[4:], [2 / 3, 1 / 3], atol=1e-12)


def test_a_flat_window_has_no_spectral_shares():
    got = feature_module.extract_sqc_features(np.zeros(500), FS)
    np.testing.assert_array_equal(got, np.zeros(6))
    got = feature_module.extract_sqc_features(np.full(500, -7.0), FS)
    np.testing.assert_array_equal(got[:4], [0.0, 7.0, 0.0, 0.0])


@pytest.mark.parametrize("window, fs, error", [
    (np.zeros((2, 250)), FS, ValueError), (np.zeros(1), FS, ValueError),
    (np.zeros(0), FS, ValueError), (5.0, FS, ValueError),
    # The window's duration divides by the rate, as Python divides.
    (np.zeros(250), 0, ZeroDivisionError), (np.zeros(250), 0.0, ZeroDivisionError),
    (np.zeros(250), np.float64(0), ValueError), (np.zeros(250), -125.0, ValueError),
    (np.zeros(250), "125", TypeError), ([None] * 250, FS, TypeError),
])
def test_feature_arguments_refused(window, fs, error):
    with pytest.raises(error):
        feature_module.extract_sqc_features(window, fs)


def test_window_layout():
    assert feature_module.sqc_window_len_s == 4 and feature_module.sqc_window_stride_s == 0.5


# ---------------------------------------------------------------------------- the model

WEIGHTS = np.array([0.8, -0.5, 0.3, 0.2, -1.1, 0.7], np.float32)
MEANS = np.array([40.0, 120.0, 3.0, 8.0, 0.6, 0.1])
STDS = np.array([15.0, 60.0, 1.5, 4.0, 0.2, 0.05])


@pytest.fixture(scope="module")
def networks(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gaze_sqc")
    made = {}
    for name, kwargs in {
        "good": {},
        "linear": {"squash": False},
        "wide input": {"input_shape": (1, 7)},
        "flat input": {"input_shape": (6,)},
        "two outputs": {"output_widths": (1, 1)},
        "wide output": {"output_widths": (2,)},
    }.items():
        data, params = build_gaze_sqc_model(WEIGHTS, 0.25, **kwargs)
        path = folder / (name.replace(" ", "_") + ".tflite")
        path.write_bytes(data)
        made[name] = (path, params)
    return made


def save(folder, name, array, **kwargs):
    path = folder / name
    with open(path, "wb") as f:
        np.save(f, array, **kwargs)
    return str(path)


@pytest.fixture
def files(tmp_path):
    return tmp_path, save(tmp_path, "means.npy", MEANS), save(tmp_path, "stds.npy", STDS)


@pytest.mark.parametrize("kind", ["good", "linear"])
def test_predict_standardises_the_features_and_runs_the_network(kind, networks, files):
    folder, means, stds = files
    path, params = networks[kind]
    model = model_module.GazeSQCModelTFLite(str(path), means, stds)
    rng = np.random.default_rng(5)
    for x in [sqc_features(eog_window(s), FS) for s in range(4)] + [rng.normal(MEANS, 3 * STDS)]:
        out = model.predict(x)
        assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.shape == (1,)
        z = ((x - MEANS) / STDS).astype(np.float32)
        # Six float32 products and a float32 sigmoid: a few float32 ulps of values of order 1.
        np.testing.assert_allclose(out, [params.reference(z)], rtol=0, atol=1e-5)
        tensor = model.interpreter.get_tensor(model.input_details[0]["index"])
        np.testing.assert_array_equal(tensor, z[None, :])


def test_everything_is_read_before_construction_returns(networks, files, tmp_path):
    folder, means, stds = files
    path = tmp_path / "copy.tflite"
    path.write_bytes(networks["good"][0].read_bytes())
    model = model_module.GazeSQCModelTFLite(str(path), means, stds)
    for p in (path, means, stds):
        os.remove(p)
    x = MEANS + STDS
    np.testing.assert_allclose(model.predict(x), [networks["good"][1].reference(np.ones(6))],
                               atol=1e-5)


@pytest.mark.parametrize("features", [list(MEANS), tuple(MEANS), MEANS[None, :], MEANS.astype(
    np.float32)])
def test_predict_takes_any_six_values(features, networks, files):
    _, means, stds = files
    model = model_module.GazeSQCModelTFLite(str(networks["good"][0]), means, stds)
    np.testing.assert_allclose(model.predict(features), [networks["good"][1].reference(
        np.zeros(6))], atol=1e-5)


@pytest.mark.parametrize("features", [MEANS[:5], np.append(MEANS, 1.0), [], 3.0])
def test_predict_refuses_other_counts(features, networks, files):
    _, means, stds = files
    model = model_module.GazeSQCModelTFLite(str(networks["good"][0]), means, stds)
    with pytest.raises(ValueError):
        model.predict(features)


BAD_STATISTICS = {
    "2-D": lambda: MEANS[None, :],
    "five values": lambda: MEANS[:5],
    "integers": lambda: np.arange(1, 7),
    "float32": lambda: MEANS.astype(np.float32),
}


@pytest.mark.parametrize("which", ["means", "stds"])
@pytest.mark.parametrize("bad", BAD_STATISTICS)
def test_statistics_of_the_wrong_form_are_refused(which, bad, networks, files):
    folder, means, stds = files
    wrong = save(folder, "wrong.npy", BAD_STATISTICS[bad]())
    args = (wrong, stds) if which == "means" else (means, wrong)
    with pytest.raises(ValueError):
        model_module.GazeSQCModelTFLite(str(networks["good"][0]), *args)


@pytest.mark.parametrize("value", [0.0, -0.0, np.inf, -np.inf, np.nan])
def test_standard_deviations_must_be_finite_and_non_zero(value, networks, files):
    folder, means, _ = files
    stds = STDS.copy()
    stds[3] = value
    with pytest.raises(ValueError):
        model_module.GazeSQCModelTFLite(str(networks["good"][0]), means,
                                        save(folder, "bad_stds.npy", stds))


def test_pickles_are_never_loaded(networks, files):
    folder, means, stds = files
    # An object array can only be stored as a pickle; loading it would run its reducer.
    marker = folder / "ran"
    evil = np.array([Reducer(str(marker))] * 6, dtype=object)
    with pytest.raises(ValueError):
        model_module.GazeSQCModelTFLite(str(networks["good"][0]), means,
                                        save(folder, "evil.npy", evil, allow_pickle=True))
    with open(folder / "plain.pkl", "wb") as f:
        pickle.dump(STDS, f)
    with pytest.raises(ValueError, match="pickle"):
        model_module.GazeSQCModelTFLite(str(networks["good"][0]), means, str(folder / "plain.pkl"))
    assert not marker.exists()


class Reducer:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@pytest.mark.parametrize("kind", ["wide input", "flat input", "two outputs", "wide output"])
def test_networks_of_another_form_are_refused(kind, networks, files):
    _, means, stds = files
    with pytest.raises(ValueError):
        model_module.GazeSQCModelTFLite(str(networks[kind][0]), means, stds)


def test_a_missing_model_file_is_an_error(files, tmp_path):
    _, means, stds = files
    with pytest.raises(Exception, match="missing.tflite"):
        model_module.GazeSQCModelTFLite(str(tmp_path / "missing.tflite"), means, stds)


def test_the_model_is_a_plain_class():
    model_cls = model_module.GazeSQCModelTFLite
    assert type(model_cls) is type and model_cls.__bases__ == (object,)
