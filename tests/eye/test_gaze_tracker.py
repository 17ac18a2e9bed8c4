"""zyvratoolkit.STATE.algorithms.gaze_tracker: GazeFinder's fields, the window classifier
against scipy (butter, filtfilt, find_peaks) on hundreds of realistic windows, its printed
lines, the catch-all of the classification and the errors that reach the caller."""
import numpy as np
import pytest
from scipy.signal import butter, filtfilt, find_peaks, peak_prominences

from reference import eye as ref

gt = pytest.importorskip("zyvratoolkit.STATE.algorithms.gaze_tracker")
gf = pytest.importorskip("zyvratoolkit.STATE.algorithms.gaze_finder")

INITIAL = dict(eeg_fs=125, QB_CHANNELS=["ch1_LF5-FpZ", "ch4_RF6-FpZ", "ch2_OTE_L-FpZ",
                                        "ch3_BE_L-FpZ", "ch5_OTE_R-FpZ", "ch6_BE_R-FpZ"],
               min_dist_from_prev=0.75, min_duration=0.25, max_duration=3.0,
               min_threshold_amp=30, max_threshold_amp=100, soft_zc_threshold=0,
               prev_endpoint_timestamp=-0.75, group_endpoints=[], groupings=[], detections=[],
               i_segment=0)


def test_fields_of_a_new_detector():
    d = gt.GazeFinder()
    assert list(vars(d).items()) == list(INITIAL.items())
    assert not hasattr(d, "gaze_ID")
    assert gt.REVERSE_EYE_GAZE_MAPPING is not gf.REVERSE_EYE_GAZE_MAPPING
    assert gt.EYE_GAZE_MAPPING is not gf.EYE_GAZE_MAPPING
    assert gt.detect_gaze is gf.detect_gaze and gt.lf5_rf6_gaze_params is gf.lf5_rf6_gaze_params
    assert gt.fs == 125


def test_thresholds_are_copied_at_construction(monkeypatch):
    monkeypatch.setitem(gf.lf5_rf6_gaze_params, "min_dist_from_prev", 1.5)
    d = gt.GazeFinder()
    assert d.min_dist_from_prev == 1.5 and d.prev_endpoint_timestamp == -1.5
    monkeypatch.setitem(gf.lf5_rf6_gaze_params, "min_dist_from_prev", 3.0)
    assert d.min_dist_from_prev == 1.5
    monkeypatch.delitem(gf.lf5_rf6_gaze_params, "max_duration")
    with pytest.raises(KeyError):
        gt.GazeFinder()


def look(direction, amplitude=120.0, at=1.5, seconds=4.0, seed=0, hold=0.8):
    return ref.eog_pair(seconds, [(at, direction, amplitude, hold)], seed=seed)


def deflection_line(l, r):
    return f"eogl_deflection:  {l}  ;eogr_deflection:  {r}"


@pytest.mark.parametrize("direction,label", [(1, "Leftward Gaze"), (-1, "Rightward Gaze")])
def test_one_clear_movement(capsys, direction, label):
    d = gt.GazeFinder()
    l, r = look(direction)
    code = d.get_gaze(l, r)
    want, k, wl, wr = ref.tracker_gaze(l, r)
    assert code == want == direction and d.gaze_ID == code
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == label and len(lines) == 2
    head, left, middle, right = lines[0].split()
    left, right = float(left), float(right)
    assert (head, middle) == ("eogl_deflection:", ";eogr_deflection:")
    assert lines[0] == deflection_line(left, right)
    assert np.sign(left) == direction and np.sign(right) == -direction
    # After zero-phase filtering the values agree with scipy's to 1e-8 relative.
    assert left == pytest.approx(wl, rel=1e-8) and right == pytest.approx(wr, rel=1e-8)


@pytest.mark.parametrize("n", [17, 40, 500])
def test_a_flat_window_is_unknown(capsys, n):
    d = gt.GazeFinder()
    assert d.get_gaze(np.full(n, 3.0), np.full(n, -2.0)) == 0
    assert d.gaze_ID == 0
    assert capsys.readouterr().out == "Unknown Gaze\n"


def test_sixteen_samples_are_refused_and_seventeen_are_judged():
    d = gt.GazeFinder()
    with pytest.raises(ValueError, match="padlen"):
        d.get_gaze(np.arange(16.0), -np.arange(16.0))
    assert not hasattr(d, "gaze_ID")
    d.get_gaze(np.arange(17.0) ** 2, -np.arange(17.0) ** 2)
    assert d.gaze_ID in (1, -1, 0)


@pytest.mark.parametrize("lf5,rf6,error", [
    (np.zeros(500), np.zeros(400), ValueError),
    (np.zeros((2, 250)), np.zeros((2, 250)), ValueError),
    # The first difference of text is numpy's TypeError, as is that of None.
    (np.array(["a"] * 30), np.zeros(30), TypeError),
    ([None] * 30, np.zeros(30), TypeError),
])
def test_errors_before_the_classification_reach_the_caller(lf5, rf6, error):
    d = gt.GazeFinder()
    d.get_gaze(*look(1))
    with pytest.raises(error):
        d.get_gaze(lf5, rf6)
    assert d.gaze_ID == 1


def test_earlier_of_two_peaks_decides():
    # A small leftward look, then a larger rightward one well apart: the earlier decides.
    l, r = ref.eog_pair(4, [(0.8, 1, 150.0, 0.4), (2.4, -1, 200.0, 0.8)], seed=5)
    assert ref.tracker_gaze(l, r)[0] == 1
    assert gt.GazeFinder().get_gaze(l, r) == 1


def test_mapping_is_read_at_each_call_and_any_classification_error_gives_unknown(
        monkeypatch, capsys):
    d = gt.GazeFinder()
    monkeypatch.setattr(gt, "EYE_GAZE_MAPPING", {"Leftward Gaze": "L", "Unknown Gaze": "?"})
    assert d.get_gaze(*look(1)) == "L"
    capsys.readouterr()
    assert d.get_gaze(*look(-1)) == "?"  # no "Rightward Gaze" key: caught
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("eogl_deflection: ") and lines[1:] == ["Unknown Gaze"]


def clear_of_thresholds(l, r, margin=1e-6):
    """Every local maximum of the product lies away from the height and prominence bounds, and
    no two peaks that meet them tie in height, so rounding cannot change the search."""
    b, a = butter(2, [0.5, 4], btype="bandpass", fs=125)
    eog = -1 * filtfilt(b, a, np.diff(l)) * filtfilt(b, a, np.diff(r))
    bound = 2 * np.std(eog)
    peaks, _ = find_peaks(eog)
    s = np.max(np.abs(eog))
    prom = peak_prominences(eog, peaks)[0]
    return (np.all(np.abs(eog[peaks] - bound) > margin * s)
            and np.all(np.abs(prom - bound) > margin * s))


def test_hundreds_of_windows_match_scipy(capsys):
    seconds = 120
    lf5, rf6 = ref.eog_pair(seconds, ref.looks(seconds, seed=31), seed=31)
    d = gt.GazeFinder()
    codes, skipped = [], 0
    for end in range(500, len(lf5) + 1, 50):
        l, r = lf5[end - 500:end], rf6[end - 500:end]
        if not clear_of_thresholds(l, r):
            skipped += 1
            continue
        capsys.readouterr()
        got = d.get_gaze(l, r)
        want, k, wl, wr = ref.tracker_gaze(l, r)
        lines = capsys.readouterr().out.splitlines()
        assert got == want
        if k is None:
            assert lines == ["Unknown Gaze"]
        else:
            parts = lines[0].split()
            # Zero-phase filtering: its steady-state solve differs from scipy's by ~1e-9
            # relative at most.
            assert float(parts[1]) == pytest.approx(wl, rel=1e-8)
            assert float(parts[3]) == pytest.approx(wr, rel=1e-8)
        codes.append(got)
    assert len(codes) >= 250 and skipped < len(codes) // 10
    assert {1, -1, 0} <= set(codes)
    assert {k: v for k, v in vars(d).items() if k != "gaze_ID"} == INITIAL
