"""Every module reads the names it calls from its own namespace when a function runs, as a
Python module's functions read their globals: a name taken out of the module raises
NameError naming it, whichever module it is. One row per module that looks names up at call
time (the modules that load model resources at import have their rows beside their fixtures:
tests/staging, tests/onset, tests/models, tests/focus)."""
import importlib

import numpy as np
import pytest

from fixtures.namespaces import without
from reference.signals import eeg_like

PKG = "zyvratoolkit."


def eeg(seconds=4, seed=0):
    return eeg_like(seconds=seconds, channels=1, seed=seed)[0]


def eye_pair(seconds=4):
    t = np.arange(int(125 * seconds)) / 125
    left = 150 * np.exp(-((t - seconds / 2) / 0.2) ** 2)
    return left, -left


def gesture_call(m):
    lf5, rf6 = eye_pair()
    m.GestureDetector().get_gesture(lf5, rf6)


def gaze_finder_call(m):
    lf5, rf6 = eye_pair()
    m.detect_gaze(lf5, rf6, 125, [], [], 0)


def gaze_tracker_call(m):
    lf5, rf6 = eye_pair()
    m.GazeFinder().get_gaze(lf5, rf6)


CASES = [
    # (module, name taken out, a call that needs it)
    ("utils.signal_tools", "notch_filter", lambda m: m.base_filter(eeg(), 125)),
    ("utils.feature_calc_focus", "butter_bandpass_filter",
     lambda m: m.compute_band_powers(eeg(), 125, use_butter_filter=True)),
    ("utils.channel_pick", "compute_band_power_information",
     lambda m: m.is_signal_noisy(eeg(), 125)),
    ("utils.quality_check", "extract_time_domain_features",
     lambda m: m.extract_features(eeg(), 125)),
    ("STATE.algorithms.blink_finder", "get_consective_inds",
     lambda m: m.get_blink_peak_inds(*eye_pair(1), 125)),
    ("STATE.algorithms.gaze_finder", "eogr_filter", gaze_finder_call),
    ("STATE.algorithms.gaze_finder", "EYE_GAZE_MAPPING",
     lambda m: m.get_lateral_gaze_direction(*eye_pair(1))),
    ("STATE.algorithms.gesture", "detect_gaze", gesture_call),
    ("STATE.algorithms.gesture", "eeg_sampling_rate", gesture_call),
    ("STATE.algorithms.gesture", "base_filter_eog",
     lambda m: m.detect_gaze(*eye_pair(), 125)),
    ("STATE.algorithms.gaze_tracker", "lf5_rf6_gaze_params", lambda m: m.GazeFinder()),
    ("STATE.algorithms.gaze_tracker", "EYE_GAZE_MAPPING", gaze_tracker_call),
    ("STATE.algorithms.model_files.focus_scoring.model_probe", "view_as_windows",
     lambda m: m.epochs(np.zeros((2, 1250)), 5)),
    ("STATE.algorithms.posture", "EPOCH_LENGTH",
     lambda m: m.get_posture(np.zeros((3, 500)), 50)),
    ("STATE.algorithms.sleep_helpers", "posture_id_mapping",
     lambda m: m.posture_mapping(["supine"])),
]


@pytest.mark.parametrize("module,name,call", CASES, ids=[f"{m}-{n}" for m, n, _ in CASES])
def test_a_name_taken_out_of_the_module_raises_name_error(module, name, call):
    m = importlib.import_module(PKG + module)
    before = list(vars(m))
    with without(m, name), pytest.raises(NameError) as raised:
        call(m)
    assert str(raised.value) == f"name '{name}' is not defined"
    assert list(vars(m)) == before
