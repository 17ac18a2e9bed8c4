"""Every module reads the names it calls from its own namespace when a function runs, as a
Python module's functions read their globals: a name taken out of the module raises
NameError naming it, whichever module it is, and a name bound anew is the one the next call
uses. Rows for the modules that look names up at call time (the modules and classes that load
model resources have their rows beside their fixtures: tests/staging, tests/onset,
tests/models, tests/focus, tests/stream/test_brain_components.py)."""
import importlib
import math
import threading
import types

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


STREAMS = {"eeg": 6, "imu": 3, "ppg": 3, "hr": 1, "spo2": 1}


def bare_flow(m):
    """A streaming flow without headband and without the brain components, its buffer views
    200 rows of zeros each."""
    sf = m.StreamingFLow(is_split_brain_signal=False)
    for view, columns in STREAMS.items():
        setattr(sf, view, np.zeros((200, columns)))
    return sf


def window_rows(m):
    return {key: len(rows) for key, rows in bare_flow(m).get_last_window(1).items()}


def bare_scheduler(m):
    """A Scheduler with no flow and no calculator behind it, whose next tick finds only the
    2-s update possibly due."""
    s = object.__new__(m.Scheduler)
    s.start_time = 0.0
    s.last_update = {"1s": math.inf, "2s": 0.0, "5s": math.inf, "30s": math.inf}
    s._state_file_lock = threading.Lock()
    s.STATE = types.SimpleNamespace(all_states={"a": 1})
    return s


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
    ("RawStream.rawstream", "BLE_device_instance",
     lambda m: m.StreamingFLow("band", is_split_brain_signal=False)),
    ("RawStream.rawstream", "GetRawBrainComponents", lambda m: m.StreamingFLow()),
    ("RawStream.rawstream", "eeg_sampling_rate", window_rows),
    ("RawStream.rawstream", "spo2_sampling_rate", window_rows),
    ("RawStream.rawstream", "time", lambda m: bare_flow(m)._createExperiment(None)),
    ("RawStream.rawstream", "Experiment", lambda m: bare_flow(m)._createExperiment(None)),
    ("RawStream.rawstream", "OfflineData", lambda m: bare_flow(m).start_streaming()),
    ("RawStream.rawstream", "WindowIIRNotchFilter", lambda m: m.GetRawBrainComponents()),
    ("RawStream.rawstream", "enc_loader", lambda m: m.GetRawBrainComponents()),
    ("streamer", "upload_log_file_in_thread", lambda m: m.Streamer()),
    ("streamer", "StreamingFLow", lambda m: m.Scheduler()),
    ("streamer", "time", lambda m: bare_scheduler(m).update_STATE()),
    ("streamer", "_eeg_check_period", lambda m: bare_scheduler(m).update_STATE()),
    ("streamer", "NumpyEncoder", lambda m: bare_scheduler(m).save_data()),
    ("reader", "check_latest_version", lambda m: m.load_experiment(".")),
    ("reader", "create_mm", lambda m: m.load_experiment(".")),
    ("reader", "get_study_data", lambda m: m.create_edf_data(".")),
    ("utils.misc_utils", "extract_comp_stms",
     lambda m: m.computational_values_from_text("${a}", {"a": 1})),
    ("utils.misc_utils", "compute_expression",
     lambda m: m.computational_values_from_text("${a}", {"a": 1})),
    ("utils.misc_utils", "extract_comp_stms", lambda m: m.fill_comp_stms("${a}", [1])),
]


@pytest.fixture(autouse=True)
def _no_side_effects(tmp_path, monkeypatch):
    """Whatever a call would leave behind lands in a folder of the test's own, and the release
    check is skipped (no package index set)."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("ZYVRA_PACKAGE_INDEX_URL", raising=False)


@pytest.mark.parametrize("module,name,call", CASES, ids=[f"{m}-{n}" for m, n, _ in CASES])
def test_a_name_taken_out_of_the_module_raises_name_error(module, name, call):
    m = importlib.import_module(PKG + module)
    before = list(vars(m))
    with without(m, name), pytest.raises(NameError) as raised:
        call(m)
    assert str(raised.value) == f"name '{name}' is not defined"
    assert list(vars(m)) == before


REBOUND = [
    # (module, name, bound anew to, a call, its result before, its result after); the reader's
    # and the scheduler's names bound anew are in tests/session (test_reader, test_scheduler)
    ("RawStream.rawstream", "eeg_sampling_rate", 10, window_rows,
     {"EEG": 125, "IMU": 50, "PPG": 25, "HR": 1, "SPO2": 1},
     {"EEG": 10, "IMU": 50, "PPG": 25, "HR": 1, "SPO2": 1}),
    ("RawStream.rawstream", "spo2_sampling_rate", 3, window_rows,
     {"EEG": 125, "IMU": 50, "PPG": 25, "HR": 1, "SPO2": 1},
     {"EEG": 125, "IMU": 50, "PPG": 25, "HR": 1, "SPO2": 3}),
    ("utils.misc_utils", "extract_comp_stms", lambda text: ["b"],
     lambda m: m.computational_values_from_text("${a}", {"a": 1, "b": 2}), [1], [2]),
    ("utils.misc_utils", "compute_expression", lambda stm, params: stm.upper(),
     lambda m: m.computational_values_from_text("${a}", {"a": 1}), [1], ["A"]),
    ("utils.misc_utils", "extract_comp_stms", lambda text: ["b"],
     lambda m: m.fill_comp_stms("${a} ${b}", [7, 8]), "7 8", "${a} 7"),
]


@pytest.mark.parametrize("module,name,value,call,before,after", REBOUND,
                         ids=[f"{r[0]}-{r[1]}" for r in REBOUND])
def test_a_name_bound_anew_is_used_from_the_next_call(module, name, value, call, before, after,
                                                      monkeypatch):
    m = importlib.import_module(PKG + module)
    order = list(vars(m))
    assert call(m) == before
    monkeypatch.setattr(m, name, value)
    assert call(m) == after
    assert list(vars(m)) == order
