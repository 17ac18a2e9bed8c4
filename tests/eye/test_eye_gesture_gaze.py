"""The online gaze detector with its quality gate: construction from the encrypted stand-in
resources (no decrypted file left, also when construction fails), the gate by correlation and
by the quality model with its rounding, and what reaches detect_gaze."""
import contextlib
import io
import os

import numpy as np
import pytest
from cryptography.fernet import InvalidToken

from eog_chains import fresh_chains  # noqa: F401
from fixtures.model_resources import ModelResources, installed, private_tmp  # noqa: F401
from fixtures.namespaces import without
from models.standins import GazeQuality, build_gaze_sqc_model
from reference import eye_events as ev
from reference.eye import assert_clear_of_thresholds
from reference.signals import scale
from zyvratoolkit.STATE.algorithms import gaze_finder as gf
from zyvratoolkit.STATE.algorithms import eye_gesture as eg
from zyvratoolkit.utils import model_store

SUBDIRECTORY = "utils/gaze_sqc_model"
MEANS = np.array([40.0, 120.0, 3.0, 8.0, 0.6, 0.1])
STDS = np.array([15.0, 60.0, 1.5, 4.0, 0.2, 0.05])
# The quality stand-in judges a channel by its 15-35 Hz share alone: unusable above 0.3, where
# the standardised share reaches 4 and the output 0.5 (background holds about 0.01).
QUALITY = GazeQuality(np.array([0, 0, 0, 0, 0, 1.0], np.float32), np.float32(-4.0))


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    data, _ = build_gaze_sqc_model(QUALITY.weights, QUALITY.bias)
    path = tmp_path_factory.mktemp("gaze_sqc") / "gaze_sqc_model.tflite"
    path.write_bytes(data)
    return path


def add_resources(res, network, means=MEANS, stds=STDS, skip=()):
    for name, content in (("gaze_sqc_model.tflite", network),
                          ("gaze_sqc_model_feature_means.npy", means),
                          ("gaze_sqc_model_feature_stds.npy", stds)):
        if name not in skip:
            res.add(name, content, SUBDIRECTORY)


@pytest.fixture
def resources(tmp_path, monkeypatch, private_tmp, network):  # noqa: F811
    res = ModelResources(tmp_path / "model_files")
    monkeypatch.setattr(model_store, "key", res.key)
    return res


def test_a_detector_from_the_encrypted_resources(resources, network, private_tmp):  # noqa: F811
    add_resources(resources, network)
    with installed(resources):
        d = eg.GazeFinder()
    assert os.listdir(private_tmp) == []
    assert list(vars(d)) == [
        "eeg_fs", "QB_CHANNELS", "gaze_sqc_model", "min_dist_from_prev", "min_duration",
        "max_duration", "min_threshold_amp", "max_threshold_amp", "soft_zc_threshold",
        "prev_endpoint_timestamp", "group_endpoints", "groupings", "detections", "i_segment"]
    assert (d.min_dist_from_prev, d.min_duration, d.max_duration, d.min_threshold_amp,
            d.max_threshold_amp, d.soft_zc_threshold) == (0.75, 0.25, 3.0, 30, 100, 0)
    assert d.prev_endpoint_timestamp == -0.75 and d.i_segment == 0
    assert d.group_endpoints == [] and d.groupings == [] and d.detections == []
    assert isinstance(d.gaze_sqc_model, eg.GazeSQCModelTFLite)
    # The model was read before the decrypted copies went.
    assert d.gaze_sqc_model.predict(MEANS).shape == (1,)


@pytest.mark.parametrize("case, error", [
    ("missing stds", FileNotFoundError),
    ("wrong key", InvalidToken),
    ("model refuses the statistics", ValueError),
    ("no parameter table", NameError),
])
def test_failed_construction_leaves_no_decrypted_file(case, error, resources, network,
                                                      private_tmp):  # noqa: F811
    if case == "no parameter table":
        add_resources(resources, network)
    elif case == "missing stds":
        add_resources(resources, network, skip=("gaze_sqc_model_feature_stds.npy",))
    elif case == "wrong key":
        add_resources(resources, network, skip=("gaze_sqc_model_feature_stds.npy",))
        resources.add("gaze_sqc_model_feature_stds.npy", STDS, SUBDIRECTORY,
                      key=ModelResources(resources.root / "other").key)
    else:
        add_resources(resources, network, stds=np.zeros(6))
    missing = "lf5_rf6_gaze_params" if case == "no parameter table" else None
    with installed(resources), pytest.raises(error):
        with without(eg, missing) if missing else contextlib.nullcontext():
            eg.GazeFinder()
    assert os.listdir(private_tmp) == []


class Model:
    def __init__(self, answers):
        self.answers = list(answers)
        self.seen = []

    def predict(self, features):
        self.seen.append(features)
        return np.array([self.answers.pop(0)])


class Calls:
    def __init__(self, gazes=()):
        self.features, self.detect = [], []
        self.gazes = list(gazes)

    def extract(self, window, fs):
        self.features.append((np.array(window), fs))
        return [float(len(self.features))] * 6

    def detect_gaze(self, *args, **kwargs):
        self.detect.append((args, kwargs))
        return list(self.gazes), [[1.0, 2.0]], args[4] + [[0.0, 1.0]], 2.0


@pytest.fixture
def gated(resources, network, monkeypatch):
    add_resources(resources, network)
    with installed(resources):
        d = eg.GazeFinder()
    calls = Calls()
    monkeypatch.setattr(eg, "base_filter", lambda x, fs: x)
    monkeypatch.setattr(eg, "preprocess_sqc_data", lambda x, fs: x)
    monkeypatch.setattr(eg, "extract_sqc_features", calls.extract)
    monkeypatch.setattr(eg, "detect_gaze", calls.detect_gaze)
    return d, calls


X = np.array([5, -5, 0, 0.0] * 3)
Y = np.array([-3, 3, 4, -4.0] * 3)
STABLE = "Left/Right EOG channels not stable for gaze detection\n"


def test_a_strong_anti_correlation_passes_without_the_model(gated, capsys):
    d, calls = gated
    y = -X + 0.5 * Y
    assert np.corrcoef(X, y)[0, 1] < -0.61
    d.gaze_sqc_model = Model([])
    d.get_gaze(X, y)
    assert calls.features == [] and len(calls.detect) == 1


@pytest.mark.parametrize("left, right, answers, runs", [
    (X, Y, [0.0, 0.0], True),  # correlation exactly -0.6: the model decides
    (X, np.zeros(12), [0.0, 0.0], True),  # a constant channel: no correlation, the model decides
    (X, Y, [0.5, -0.5], True),  # halves round to the even 0: usable
    (X, Y, [1.5, 0.0], False),  # 1.5 rounds to 2
    (X, Y, [0.0, -0.6], False),  # -0.6 rounds to -1
    (X, Y, [0.0, np.nan], False),  # NaN stays NaN
])
def test_the_model_decides_otherwise(gated, capsys, left, right, answers, runs):
    d, calls = gated
    if right is Y:
        assert np.corrcoef(X, Y)[0, 1] == -0.6
    d.gaze_sqc_model = model = Model(answers)
    before = (list(d.group_endpoints), list(d.groupings), d.prev_endpoint_timestamp)
    d.get_gaze(left, right)
    assert [f[1] for f in calls.features] == [125, 125]
    np.testing.assert_array_equal(calls.features[0][0], left - left.mean())
    assert [m.tolist() for m in model.seen] == [[1.0] * 6, [2.0] * 6]
    assert len(calls.detect) == (1 if runs else 0)
    if not runs:
        assert capsys.readouterr().out == STABLE
        assert (d.group_endpoints, d.groupings, d.prev_endpoint_timestamp) == before


def test_what_detect_gaze_gets_and_what_is_reported(gated, capsys):
    d, calls = gated
    calls.gazes = [1, -1]
    d.gaze_sqc_model = Model([0.0, 0.0])
    d.get_gaze(X, Y)
    (args, kwargs), = calls.detect
    assert args[0] is X and args[1] is Y and args[2] == 125
    assert args[3:] == ([], [], -0.75, 0.0, 0.75)
    assert kwargs == {"min_duration": 0.25, "max_duration": 3.0, "min_threshold_amp": 30,
                      "max_threshold_amp": 100, "soft_zc_threshold": 0}
    assert capsys.readouterr().out == "Gaze detected at time t= 0.0: Rightward Gaze\n"
    assert d.detections == [[0.0, "Rightward Gaze"]]
    assert d.group_endpoints == [[1.0, 2.0]] and d.prev_endpoint_timestamp == 2.0
    d.i_segment = 1250
    d.gaze_sqc_model = Model([0.0, 0.0])
    calls.gazes = []
    d.get_gaze(rf6_data=Y, lf5_data=X)
    assert calls.detect[1][0][6] == 10.0 and d.detections == [[0.0, "Rightward Gaze"]]
    assert calls.detect[1][0][0] is X and calls.detect[1][0][1] is Y
    assert capsys.readouterr().out == ""


def test_windows_of_unequal_length_are_refused(gated):
    d, calls = gated
    with pytest.raises(ValueError):
        d.get_gaze(X, Y[:-1])
    assert calls.detect == []


@pytest.mark.parametrize("seed", [1, 3])
def test_a_session_from_the_encrypted_resources_against_scipy(seed, resources, network,
                                                               private_tmp, fresh_chains,
                                                               capsys):  # noqa: F811
    add_resources(resources, network)
    with installed(resources):
        d = eg.GazeFinder()
    assert os.listdir(private_tmp) == []
    lf5, rf6 = ev.gaze_session(60.0, seed)
    want = ev.GazeFinder(QUALITY, MEANS, STDS, gf.lf5_rf6_gaze_params)
    lines = io.StringIO()
    for l, r, end in ev.gaze_windows(lf5, rf6):
        d.i_segment = want.i_segment = end
        assert d.get_gaze(l, r) is None
        with contextlib.redirect_stdout(lines):
            want.get_gaze(l, r)
        assert d.detections == want.detections
        assert (d.group_endpoints, d.groupings, d.prev_endpoint_timestamp) == (
            want.group_endpoints, want.groupings, want.prev_endpoint_timestamp)
    assert capsys.readouterr().out == lines.getvalue()
    assert os.listdir(private_tmp) == []
    # Every window took each path of the gate, and gaze was found on the stream's time line.
    assert min(want.outcomes.values()) >= 10 and len(want.detections) >= 5
    assert {label for _, label in want.detections} >= {"Leftward Gaze", "Rightward Gaze"}
    # The chains moved only on usable windows: the same recursion as scipy's, rounding only
    # (1e-9 of the signal's scale).
    for stages, c in ((want.chains.base, "base_filter_eog"), (want.chains.left, "eogl_filter"),
                      (want.chains.right, "eogr_filter")):
        for s, ours in zip(stages, getattr(gf, c).filters):
            np.testing.assert_allclose(ours.z, s.z, rtol=0, atol=1e-9 * scale(lf5))
    # What decides lies clear of that rounding: correlation and float32 model outputs
    # (~1e-6 relative) from the gate and from 0.5, every candidate quantity from its bound.
    assert min(want.margins) > 1e-4
    params = dict(gf.lf5_rf6_gaze_params)
    for bl, br in want.searched:
        assert_clear_of_thresholds(bl, br, 125, params, 1e-7)


def test_a_replaced_filter_gets_each_window_on_its_own_left_first(gated, monkeypatch):
    # The package's own filters take both windows as the rows of one array; one put in their
    # place is called as written, once per channel.
    d, calls = gated
    seen = []

    def base(x, fs):
        seen.append(("base", np.array(x), fs))
        return x

    def band(x, fs):
        seen.append(("band", np.array(x), fs))
        return x

    monkeypatch.setattr(eg, "base_filter", base)
    monkeypatch.setattr(eg, "preprocess_sqc_data", band)
    d.gaze_sqc_model = Model([0.0, 0.0])
    d.get_gaze(X, Y)
    assert [(k, fs) for k, _, fs in seen] == [("base", 125), ("band", 125)] * 2
    for (_, got, _), want in zip(seen, [X, X, Y, Y]):
        np.testing.assert_array_equal(got, want - want.mean())
