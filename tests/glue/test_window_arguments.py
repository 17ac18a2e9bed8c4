"""Windows of samples that are not all numbers (a list of None, one None among numbers, numbers
given as text) are taken as each function's own numpy/scipy steps take them: refused with
numpy's TypeError where those steps compute with the samples (np.diff, np.abs, a filter
pass, rfft), and computed as NaN where they go through scipy.fft.fft alone, which reads None
as NaN. Each row compares the package with the numpy/scipy steps on the same window; windows
of datetimes, timedeltas and records are refused before anything is computed by every function
that is not lenient. A second table does the same for the window methods of objects that keep
filter chains (their chains staying untouched is tested beside the objects' other tests), and
the eye detectors have their own table in tests/eye/test_bad_windows.py. A last test finds
every public callable with a window among its parameters and requires its row."""
import importlib

import numpy as np
import pytest
import scipy.ndimage
from scipy import signal

from call_outcomes import outcome
from public_callables import public_callables_taking
from fixtures.child import run_python
from fixtures.model_resources import private_tmp, resources  # noqa: F401
from reference import breathing, eye_events, staging
from reference import focus as focus_ref
from reference import focus_score, sleep_features, sleep_spectra
from reference import quality as quality_ref
from reference.cleaning import mixed_reference
from reference import spectra as spectra_ref
from reference.signals import eeg_like

N = 3750  # one 30-second epoch at 125 Hz
EPOCH = eeg_like(seconds=30, channels=1, seed=4)[0]
WINDOWS = {
    "list of None": [None] * N,
    "one None": EPOCH[:-1].tolist() + [None],
    "numbers as text": np.array([f"{v:.6f}" for v in EPOCH]),
}
# Values numpy's conversion to float64 would take as numbers, which its arithmetic with a float
# sample refuses.
NOT_NUMBERS = {
    "datetime64": np.datetime64("2024-01-01T00:00") + EPOCH.astype("m8[s]"),
    "timedelta64": EPOCH.astype("m8[ms]"),
    "one-field records": np.rec.fromarrays([EPOCH], names="uV"),
    "object datetime64": np.array(list(np.datetime64("2024-01-01T00:00") + EPOCH.astype("m8[s]")),
                                  dtype=object),
}


def same(reference, *rest):
    """A row for f(window, 125, *rest) against reference(window, 125, *rest)."""
    return (lambda f, x: f(x, 125, *rest), lambda x: reference(x, 125, *rest))


def rr_estimation(x, fs):
    phase = np.unwrap(np.angle(signal.hilbert(x)))
    return np.mean(np.diff(phase) / (2.0 * np.pi) * fs) * 60


ROWS = {
    ("utils.feature_calc", "compute_band_powers"): same(sleep_spectra.compute_band_powers),
    ("utils.feature_calc", "compute_z_ratio"): same(sleep_spectra.compute_z_ratio),
    ("utils.feature_calc", "compute_band_power_ratios"): same(
        sleep_spectra.compute_band_power_ratios),
    ("utils.feature_calc", "compute_band_power_ratios1"): same(
        sleep_features.compute_band_power_ratios1),
    ("utils.feature_calc", "compute_psd_windows"): same(sleep_spectra.compute_psd_windows),
    ("utils.feature_calc", "compute_fft"): same(sleep_spectra.compute_fft),
    ("utils.feature_calc", "compute_sleep_scoring_eeg_features"): same(
        sleep_spectra.compute_sleep_scoring_eeg_features),
    ("utils.feature_calc", "get_saccade_features"): same(sleep_features.get_saccade_features),
    ("utils.feature_calc", "compute_eog_features"): same(sleep_features.compute_eog_features),
    ("utils.feature_calc", "power_calculation"): same(sleep_features.power_calculation),
    ("utils.feature_calc", "extract_spectrogram"): same(sleep_spectra.extract_spectrogram),
    ("utils.feature_calc", "rmssd"): (lambda f, x: f(x[:40]),
                                      lambda x: sleep_features.rmssd(x[:40])),
    ("utils.feature_calc", "get_hr_peak_indices"): (
        lambda f, x: f(x[:40]), lambda x: sleep_features.get_hr_peak_indices(x[:40])),
    ("utils.signal_tools", "compute_band_powers"): same(spectra_ref.band_powers),
    ("utils.feature_calc_focus", "power_calculation"): same(focus_ref.power_calculation),
    ("utils.feature_calc_focus", "compute_band_powers"): same(focus_ref.band_powers),
    ("utils.feature_calc_focus", "compute_eog_features"): same(focus_ref.eog_features),
    ("utils.feature_calc_focus", "get_saccade_features"): same(
        sleep_features.get_saccade_features),
    ("utils.feature_calc_focus", "get_emg_epoch_features"): same(focus_ref.emg_features),
    ("utils.channel_pick", "compute_band_power_information"): same(
        quality_ref.band_power_information),
    ("utils.channel_pick", "is_signal_noisy"): same(quality_ref.is_signal_noisy),
    ("utils.quality_check", "extract_features"): same(quality_ref.window_features),
    ("utils.quality_check", "extract_time_domain_features"): (
        lambda f, x: f(x), quality_ref.time_domain_features),
    ("STATE.algorithms.focus", "Focus_Calculator.power_calculation"): same(
        focus_score.band_vector),
    ("utils.feature_calc_kova", "get_kova_emg_epoch_features"): same(
        sleep_features.get_kova_emg_epoch_features),
    ("STATE.algorithms.breath_rate", "rr_estimation"): (
        lambda f, x: f(x[:1500], 50), lambda x: rr_estimation(x[:1500], 50)),
}


IMU_ROWS = 3  # accelerometer axes, as rows


def imu(window):
    """Three accelerometer rows of the first 1500 samples of a window (30 s at 50 Hz)."""
    return np.array([window[:1500]] * IMU_ROWS)


ROWS.update({
    ("STATE.algorithms.breath_rate", "compute_imu_rr_features"): (
        lambda f, x: f(x[:1500], x[:1500], 50),
        lambda x: breathing.imu_rr_features_reference(np.array(x[:1500]), np.array(x[:1500]),
                                                      50)),
    ("STATE.algorithms.breath_rate", "is_imu_signal_noisy_rr"): (
        lambda f, x: f(x[:1500], x[:1500], 50),
        lambda x: breathing.is_noisy_reference(np.array(x[:1500]), np.array(x[:1500]), 50)),
    # The posture rules: the unit test's mean of absolute values, the magnitude's squares.
    ("STATE.algorithms.posture", "get_posture"): (
        lambda f, x: f(imu(x), 50), lambda x: np.mean(np.abs(imu(x)), axis=1)),
    ("STATE.algorithms.posture", "remove_outliers"): (
        lambda f, x: f(x[:1500], x[:1500], x[:1500]),
        lambda x: np.sqrt(np.asarray(x[:1500]) ** 2 * 3)),
    ("STATE.algorithms.posture", "is_device_inverted"): (
        lambda f, x: f(x[:1500], x[:1500], x[:1500], 50),
        lambda x: np.sqrt(np.asarray(x[:500]) ** 2 * 3)),
    ("STATE.algorithms.breath_rate", "norm"): (
        lambda f, x: f(x), lambda x: (np.asarray(x) - np.mean(x)) / np.std(x)),
    ("STATE.algorithms.breath_rate", "calculate_breath_rate"): (
        lambda f, x: f(imu(x), None), lambda x: breathing.breath_rate_reference(imu(x))),
    # The older edition scales every input as raw counts first.
    ("STATE.algorithms.posture_old", "get_posture"): (
        lambda f, x: f(imu(x)), lambda x: np.asarray(imu(x)) * -0.0005978),
    # The night's smoothing reads the accelerometer only in its posture step.
    ("STATE.algorithms.smooth_hypnogram", "smooth_hypnogram_values"): (
        lambda f, x: f([[0.1, 0.2, 0.3, 0.4]] * 5, [1] * 5, imu(x)),
        lambda x: np.mean(np.abs(imu(x)), axis=1)),
})


def bare(module, cls):
    """An object of a package class made without its constructor (no models loaded)."""
    return object.__new__(function(module, cls))


def pad_and_convolve(arr, w):
    """The moving average's steps as written: edge padding, then scipy's convolution."""
    h = w // 2
    padded = np.pad(arr, (h, h), mode="edge")
    return scipy.ndimage.convolve1d(padded, np.ones(w) / w, mode="constant")[h:len(padded) - h]


def successive_rms(values):
    """The history summary's RMSSD: the values' differences taken one by one, unconverted."""
    d = np.array([values[i] - values[i - 1] for i in range(1, len(values))])
    return np.sqrt(np.mean(d ** 2))


def sqc_first_steps(x, fs):
    """The gaze quality features compute with the samples first (np.std, np.abs)."""
    x = np.asarray(x)
    np.std(x)
    np.max(np.abs(x))
    return eye_events.sqc_features(x, fs)


def ppg_segment_valid(raw, filtered, fs):
    """The pulse check's first steps: the filtered segment's peaks and their intervals' RMSSD,
    the spread of the peak heights, then the raw segment's noise band power."""
    peak_inds = sleep_features.get_hr_peak_indices(filtered)
    if sleep_features.rmssd(peak_inds / fs) > .2:
        return False
    if np.std(filtered[peak_inds]) > 0.7:
        return False
    raw = np.asarray(raw)
    return not sleep_spectra.compute_band_powers(raw - np.mean(raw), fs, [3.2, fs / 2],
                                                 normalize=True)[0] > 0.4


ROWS.update({
    ("STATE.algorithms.smooth_hypnogram", "rolling_average"): (
        lambda f, x: f(x, 4), lambda x: pad_and_convolve(x, 4)),
    ("STATE.algorithms.focus", "Focus_Calculator.is_focus_signal_noisy"): (
        # The test reads nothing of its calculator.
        lambda f, x: f(bare("STATE.algorithms.focus", "Focus_Calculator"), x, 125),
        lambda x: focus_score.is_noisy(x, 125)),
    ("STATE.algorithms.feature_maker", "rmssd"): (
        lambda f, x: f(x[:40]), lambda x: successive_rms(x[:40])),
    ("utils.channel_pick", "compute_signal_quality_features"): same(
        quality_ref.quality_features),
    ("utils.channel_pick", "get_signal_status"): same(quality_ref.signal_status),
    ("utils.channel_pick", "is_ppg_segment_valid_hr"): (
        lambda f, x: f(x, x, 125), lambda x: ppg_segment_valid(x, x, 125)),
    ("utils.feature_calc", "get_emg_epoch_features"): (
        lambda f, x: f(x, x, None, 125),
        lambda x: sleep_features.get_emg_epoch_features(x, x, None, 125)),
    ("utils.feature_calc_focus", "compute_pac"): same(focus_ref.pac),
    ("utils.gaze_sqc_model.gaze_sqc_feature_calc", "extract_sqc_features"): same(sqc_first_steps),
})

# Rows of the staging modules, which decrypt their models as they load (the session's
# `staging` fixture provides stand-in resources).
STAGING_ROWS = {
    ("STATE.algorithms.sleep_kova", "SleepKOVA.compute_rem_features"): (
        # The measure reads nothing of its object.
        lambda f, x: f(bare("STATE.algorithms.sleep_kova", "SleepKOVA"), x, 125),
        lambda x: staging.rem_features(x, 125)),
}
LOADS_STAGING = {"STATE.algorithms.sleep_bundle", "STATE.algorithms.sleep_kova",
                 "STATE.algorithms.kova"}


# Rows whose numpy steps answer otherwise under numpy 1 (the numpy of TensorFlow 2.16), whose
# rfft converts None to NaN and text to numbers where numpy 2's refuses both; the package
# follows numpy 2.
NUMPY_2_ROWS = {("utils.feature_calc", "compute_fft")}
NUMPY_1 = np.lib.NumpyVersion(np.__version__) < "2.0.0"
# Functions whose numpy steps filter first: scipy 1.13's filtfilt filters a timedelta window
# and the steps fail later, in float(), where the current scipy and the package refuse it at once.
FILTERS_FIRST_ROWS = {("utils.feature_calc_focus", "compute_pac"),
                      ("utils.feature_calc_focus", "power_calculation")}


def filtfilt_filters_timedeltas():
    try:
        signal.filtfilt([1.0], [1.0, -0.5], NOT_NUMBERS["timedelta64"])
    except NotImplementedError:
        return False
    return True


def function(module, path):
    obj = importlib.import_module("zyvratoolkit." + module)
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


ROWS.update(STAGING_ROWS)


def loaded(row, request):
    """The row's callable, its module loaded on the stand-in resources where it needs them."""
    if row[0] in LOADS_STAGING:
        request.getfixturevalue("staging")
    return function(*row)


@pytest.mark.parametrize("window", list(WINDOWS.values()), ids=list(WINDOWS))
@pytest.mark.parametrize("row", sorted(ROWS), ids=[".".join(r) for r in sorted(ROWS)])
def test_a_window_is_taken_as_the_numpy_steps_take_it(row, window, request):
    if NUMPY_1 and row in NUMPY_2_ROWS:
        pytest.skip("numpy 1's rfft converts what numpy 2's refuses")
    ours, reference = ROWS[row]
    f = loaded(row, request)
    assert outcome(lambda: ours(f, window)) == outcome(lambda: reference(window))


def reads_none_as_nan(row):
    """Whether the row's numpy/scipy steps compute a window of None (scipy.fft alone reads it
    as NaN): the functions left lenient, as their Python is."""
    return outcome(lambda: ROWS[row][1](WINDOWS["list of None"])) == "returns"


def answer(call):
    """What a call comes to, with the text of the error it raises."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return outcome(lambda: call()), str(e)
    return outcome(call), None


@pytest.mark.parametrize("window", list(NOT_NUMBERS), ids=list(NOT_NUMBERS))
@pytest.mark.parametrize("row", sorted(ROWS), ids=[".".join(r) for r in sorted(ROWS)])
def test_values_that_are_no_numbers_are_refused_before_anything_is_computed(row, window, request):
    """Datetimes, timedeltas and records are refused by every function that computes with its
    samples, before anything is computed, with the TypeError numpy's subtraction of a float
    gives them, even where the numpy steps would go on to compute something from dates (np.diff
    of datetimes is a timedelta) or fail later in another way. Functions that take the numpy
    steps themselves answer exactly as those do; the lenient ones answer as their steps do."""
    if NUMPY_1 and row in NUMPY_2_ROWS:
        pytest.skip("numpy 1's rfft converts what numpy 2's refuses")
    if window == "timedelta64" and row in FILTERS_FIRST_ROWS and filtfilt_filters_timedeltas():
        pytest.skip("this scipy's filtfilt filters timedeltas, which the current one refuses")
    ours, reference = ROWS[row]
    f = loaded(row, request)
    x = NOT_NUMBERS[window]
    if reads_none_as_nan(row):
        assert outcome(lambda: ours(f, x)) == outcome(lambda: reference(x))
        return
    by_numpy = answer(lambda: np.subtract(np.asarray(x), 0.0))
    assert by_numpy[0] == "TypeError"
    assert answer(lambda: ours(f, x)) in {by_numpy, answer(lambda: reference(x))}


def test_the_table_tells_refusal_from_nan():
    """Both answers occur: scipy.fft.fft reads None as NaN, numpy's arithmetic refuses it."""
    nones = WINDOWS["list of None"]
    assert outcome(lambda: sleep_spectra.compute_band_powers(nones, 125)) == "returns"
    assert outcome(lambda: sleep_features.get_saccade_features(nones, 125)) == "TypeError"


EMG_RUN = """
import json, sys
import numpy as np
from reference.signals import eeg_like
from zyvratoolkit.STATE.algorithms import emg_events as ee
rows = eeg_like(seconds=20, channels=2, seed=9)
if sys.argv[1] == "bad":
    for bad in ([[None] * 125, [None] * 125], np.array([[None] * 125] * 2), [rows[0, :125], ["1"] * 125]):
        try:
            ee.emg_event_exists(bad, 125)
        except TypeError:
            continue
        sys.exit("accepted")
out = [ee.emg_event_exists(rows[:, k:k + 125], 125) for k in range(0, rows.shape[1], 125)]
print(json.dumps([out, [list(map(float, t)) for t in ee.bandpower_trends]]))
"""


def test_muscle_events_refuse_a_window_of_none_before_any_history_moves():
    """The EMG channels' histories are module-wide: a window of None or text is refused with
    numpy's TypeError, and every later window gives what it gives in a process that never saw
    one."""
    given_bad = run_python(EMG_RUN, "bad").stdout
    untouched = run_python(EMG_RUN, "clean").stdout
    assert given_bad == untouched and given_bad.strip()


# ---- methods of stateful objects ---------------------------------------------------------

@pytest.fixture
def reference_array():
    return mixed_reference()


@pytest.fixture
def objects(resources, private_tmp, monkeypatch):
    """The objects' classes, whose construction decrypts the cleaner's reference."""
    from zyvratoolkit.RawStream import rawstream
    from zyvratoolkit.utils import feature_calc_focus

    monkeypatch.setattr(rawstream.enc_loader, "tmp_paths", [])
    monkeypatch.setattr(feature_calc_focus.enc_loader, "tmp_paths", [])
    return {"GetRawBrainComponents": rawstream.GetRawBrainComponents,
            "FocusFeatureCalc": feature_calc_focus.FocusFeatureCalc}


def eeg_samples(window):
    """The last 250 samples of a window on each of the six EEG channels, samples by channels."""
    return np.array([window[-250:]] * 6).T


def imu_samples(window):
    """The last 100 samples of a window on each accelerometer axis, samples by axes."""
    return np.array([window[-100:]] * IMU_ROWS).T


def dc_blocker_difference(rows):
    """x[n] - x[n-1], the arithmetic of the prefilters' DC blockers, the first stage a row
    goes through."""
    rows = np.asarray(rows)
    return rows[:, 1:] - rows[:, :-1]


METHOD_ROWS = {
    ("GetRawBrainComponents", "filter"): (
        lambda obj, x: obj.filter({"EEG": eeg_samples(x)}),
        lambda x: dc_blocker_difference(eeg_samples(x).T[[0, 1, 3, 4]])),
    ("GetRawBrainComponents", "frequency_wave_filter"): (
        lambda obj, x: obj.frequency_wave_filter(eeg_samples(x).T),
        lambda x: dc_blocker_difference(eeg_samples(x).T[[0, 1, 3, 4]])),
    # The distraction scan's variance of axis 0, then the scale factor's products.
    ("FocusFeatureCalc", "imu_feature_calc"): (
        lambda obj, x: obj.imu_feature_calc(imu_samples(x)),
        lambda x: [np.var(imu_samples(x)[:25, 0])] + [
            np.mean(np.abs(axis * -0.0005978)) for axis in imu_samples(x).T]),
}


@pytest.mark.parametrize("window", list(WINDOWS.values()), ids=list(WINDOWS))
@pytest.mark.parametrize("row", sorted(METHOD_ROWS), ids=[".".join(r) for r in sorted(METHOD_ROWS)])
def test_a_method_takes_a_window_as_the_numpy_steps_take_it(objects, row, window):
    ours, reference = METHOD_ROWS[row]
    obj = objects[row[0]]()
    assert outcome(lambda: ours(obj, window)) == outcome(lambda: reference(window))


# ---- every function that takes a window has its row ------------------------------------------

# Parameter names of a window of biosignal samples (EEG, EOG, EMG, PPG, the accelerometer, a
# series of intervals or stage values) that numpy's steps compute with.
WINDOW_NAMES = {
    "datum", "signal", "window", "arr", "eog_data", "eog_datum", "eog_signal", "emg_epoch_data",
    "windowed_emg_data", "multichannel_data", "hr_intervals", "imu_data", "imu_segment",
    "filtered_imu_segment", "filtered_imu_data", "filtered_segment", "signal_segment",
    "filtered_signal_segment", "processed_data", "eogl", "eogr", "eogl_seg", "eogr_seg",
    "otel_data", "oter_data", "lf5_data", "rf6_data", "lf5_window", "rf6_window",
}

# Callables whose windows are compared in a table of their own: the eye detectors (in a fresh
# interpreter each, their state checked untouched) and the muscle events (module-wide state).
EYE_TABLE = "tests/eye/test_bad_windows.py"
ELSEWHERE = {
    ("STATE.algorithms.blink_finder", "candidate_blink_region"): EYE_TABLE,
    ("STATE.algorithms.blink_finder", "get_blink_peak_inds"): EYE_TABLE,
    ("STATE.algorithms.eye_gesture", "BlinkFinder.get_blink"): EYE_TABLE,
    ("STATE.algorithms.eye_gesture", "GazeFinder.get_gaze"): EYE_TABLE,
    ("STATE.algorithms.gaze_tracker", "GazeFinder.get_gaze"): EYE_TABLE,
    ("STATE.algorithms.gaze_finder", "detect_gaze"): EYE_TABLE,
    ("STATE.algorithms.gaze_finder", "get_candidate_eye_movements"): EYE_TABLE,
    ("STATE.algorithms.gaze_finder", "get_lateral_gaze_direction"): EYE_TABLE,
    ("STATE.algorithms.gesture", "GestureDetector.get_gesture"): EYE_TABLE,
    ("STATE.algorithms.gesture", "detect_gaze"): EYE_TABLE,
    ("STATE.algorithms.gesture", "get_candidate_eye_movements"): EYE_TABLE,
    ("STATE.algorithms.gesture", "get_lateral_gaze_direction"): EYE_TABLE,
    ("STATE.algorithms.emg_events", "emg_event_exists"):
        "test_muscle_events_refuse_a_window_of_none_before_any_history_moves",
}
METHOD_HOMES = {"GetRawBrainComponents": "RawStream.rawstream",
                "FocusFeatureCalc": "utils.feature_calc_focus"}


def test_every_public_function_that_takes_a_window_has_its_row(request):
    request.getfixturevalue("staging")
    covered = set(ROWS) | set(ELSEWHERE) | {
        (METHOD_HOMES[cls], cls + "." + method) for cls, method in METHOD_ROWS}
    missing = public_callables_taking(WINDOW_NAMES) - covered
    assert not missing, sorted(missing)


def test_the_discovery_finds_the_rows_it_requires(request):
    """Not vacuous: the rows of this table are among the callables found, under the names the
    discovery gives them."""
    request.getfixturevalue("staging")
    found = public_callables_taking(WINDOW_NAMES)
    assert {("utils.feature_calc", "get_saccade_features"),
            ("STATE.algorithms.smooth_hypnogram", "rolling_average"),
            ("STATE.algorithms.gesture", "GestureDetector.get_gesture")} <= found
