"""zyvratoolkit.STATE.algorithms.gesture: its own tables and chains, the diagnostic lines of its
candidate search and detect_gaze against a scipy transcription over successive windows, the
fresh grouping of every call, GestureDetector and the names get_gesture reads at call time;
it loads from the installed package alone."""
import subprocess
import sys

import numpy as np
import pytest

from eog_chains import CHAINS, fresh_chains  # noqa: F401
from reference import eye as ref
from reference.signals import scale

ge = pytest.importorskip("zyvratoolkit.STATE.algorithms.gesture")
gf = pytest.importorskip("zyvratoolkit.STATE.algorithms.gaze_finder")
sff = pytest.importorskip("zyvratoolkit.utils.SlidingFilters_focus")

# The module-wide chains back at their initial state around every test.
pytestmark = pytest.mark.usefixtures("fresh_chains")


def test_tables_and_values_are_its_own():
    assert ge.lf5_rf6_gaze_params == gf.lf5_rf6_gaze_params
    assert ge.lf5_rf6_gaze_params is not gf.lf5_rf6_gaze_params
    assert ge.EYE_GAZE_MAPPING == gf.EYE_GAZE_MAPPING
    assert ge.EYE_GAZE_MAPPING is not gf.EYE_GAZE_MAPPING
    assert list(ge.REVERSE_EYE_GAZE_MAPPING.items()) == list(gf.REVERSE_EYE_GAZE_MAPPING.items())
    assert [(k, getattr(ge, k)) for k in ge.lf5_rf6_gaze_params] == list(
        ge.lf5_rf6_gaze_params.items())
    assert (ge.gaze_window_len_s, ge.gaze_window_stride_s) == (4, 0.5)
    assert ge.eeg_sampling_rate == 125
    for c in CHAINS:
        assert getattr(ge, c) is not getattr(gf, c)
    left, right = ge.eogl_filter, ge.eogr_filter
    for chain in (left, right):
        dc, low = chain.filters
        assert type(dc) is sff.DCBlockingFilter and dc.alpha == 0.99
        assert type(low) is sff.WindowButterLowpassFilter
        assert (low.order, low.cut, low.fs) == (1, 10, 125)
    assert left.filters[0] is not right.filters[0] and left.filters[1] is not right.filters[1]
    assert [(s.w0, s.Q, s.fs) for s in ge.base_filter_eog.filters] == [(60, 12, 125),
                                                                       (50, 10, 125)]


def test_loads_from_the_installed_package_without_a_top_level_utils():
    code = ("import sys, zyvratoolkit.STATE.algorithms.gesture as g; "
            "assert 'utils' not in sys.modules; "
            "import importlib.util; assert importlib.util.find_spec('utils') is None; "
            "print(g.GestureDetector.__doc__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Tính gesture (phải lưu lại historical group_endpoints)"


def test_candidate_search_prints_its_lines_and_finds_what_gaze_finder_finds(capsys):
    l, r = ref.eog_pair(8, ref.looks(8, seed=4), seed=4)
    chains = ref.GestureChains()
    bl = chains.run(chains.left, l - l.mean())
    br = chains.run(chains.right, r - r.mean())
    got = ge.get_candidate_eye_movements(bl, br, 125, 0, min_threshold_amp=30,
                                         max_threshold_amp=100)
    want = gf.get_candidate_eye_movements(bl, br, 125, 0, min_threshold_amp=30,
                                          max_threshold_amp=100)
    np.testing.assert_array_equal(got, want)
    assert len(want) > 0
    lines = capsys.readouterr().out.splitlines()
    zc = np.where(np.diff(np.sign(bl)))[0]
    assert lines[0] == f"zero_crossing_points:  {zc}"
    assert lines[1:] == [f"Max biên độ np.max(np.abs(eogl_seg[zc0:zc1])):  "
                         f"{np.max(np.abs(bl[a:b]))}" for a, b in zip(zc[:-1], zc[1:])]


def test_candidate_search_prints_the_crossings_even_without_any(capsys):
    got = ge.get_candidate_eye_movements(np.ones(2), np.ones(2), 125)
    assert got.shape == (0,)
    assert capsys.readouterr().out == "zero_crossing_points:  []\n"


def test_detect_gaze_starts_fresh_and_prints_counts_and_shapes(monkeypatch, capsys):
    monkeypatch.setattr(ge, "get_candidate_eye_movements",
                        lambda *a, **k: np.array([[0.5, 1.0], [1.2, 1.6]]))
    seen = []
    monkeypatch.setattr(ge, "get_lateral_gaze_direction",
                        lambda l, r: seen.append((len(l), len(r))) or -1)
    l, r = ref.eog_pair(4, [(1.0, 1, 80.0, 0.5)], seed=2)
    groupings, endpoints = [[9.0, 9.5]], [[9.0, 9.5]]
    got = ge.detect_gaze(l, r, 125, endpoints, groupings, 9.5, 50.0)
    assert got == [-1]
    assert seen == [(63, 63)]  # samples 62 (62.5 truncated) up to 125, from the window start
    assert groupings == [[9.0, 9.5]] and endpoints == [[9.0, 9.5]]
    assert capsys.readouterr().out.splitlines() == [
        "CANDIDATE NUM:  2", "eogl_deflection_data, eogr_deflection_data:  (63,) (63,)"]
    monkeypatch.setattr(ge, "get_candidate_eye_movements", lambda *a, **k: np.array([]))
    assert ge.detect_gaze(l, r, 125) == []
    assert capsys.readouterr().out == "CANDIDATE NUM:  0\n"


def test_detectors_and_direct_calls_share_one_filtering_that_matches_scipy(capsys):
    seconds = 24
    lf5, rf6 = ref.eog_pair(seconds, ref.looks(seconds, seed=21, amplitude=(40.0, 90.0)),
                            seed=21)
    chains = ref.GestureChains()
    first, second = ge.GestureDetector(), ge.GestureDetector()
    callers = [first.get_gesture, second.get_gesture,
               lambda l, r: ge.detect_gaze(l, r, 125, min_dist_from_prev=0.75, min_duration=0.25,
                                           max_duration=3.0, min_threshold_amp=30,
                                           max_threshold_amp=100, soft_zc_threshold=0)]
    codes = []
    for k, end in enumerate(range(500, len(lf5) + 1, 250)):
        l, r = lf5[end - 500:end], rf6[end - 500:end]
        capsys.readouterr()
        got = callers[k % 3](l, r)
        lines = capsys.readouterr().out.split("\nMax")
        want, want_lines = ref.detect_gaze_gesture(chains, l, r, 125, min_threshold_amp=30,
                                                   max_threshold_amp=100)
        assert got == want
        # Printed magnitudes carry the filters' rounding; counts, crossings and shapes do not.
        assert lines[0] == want_lines[0]
        assert len(lines) == len([x for x in want_lines if x.startswith("Max")]) + 1
        assert lines[-1].splitlines()[1:] == [x for x in want_lines[1:] if not x.startswith("Max")]
        codes += got
    for stages, c in ((chains.base, "base_filter_eog"), (chains.left, "eogl_filter"),
                      (chains.right, "eogr_filter")):
        for s, ours in zip(stages, getattr(ge, c).filters):
            # The same recursion: rounding only, relative to the signal's scale.
            np.testing.assert_allclose(ours.z, s.z, rtol=0, atol=1e-9 * scale(lf5))
    assert set(codes) == {1, -1}
    for d in (first, second):
        assert d.group_endpoints == [] and d.groupings == [] and d.prev_endpoint_timestamp == 0


def test_new_detectors_hold_lists_of_their_own():
    a, b = ge.GestureDetector(), ge.GestureDetector()
    assert a.group_endpoints == [] and a.groupings == [] and a.prev_endpoint_timestamp == 0
    assert type(a.prev_endpoint_timestamp) is int
    assert a.group_endpoints is not b.group_endpoints and a.groupings is not b.groupings
    assert a.group_endpoints is not a.groupings
    assert type(a).__mro__ == (ge.GestureDetector, object)


def test_get_gesture_reads_the_module_values_at_each_call(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return [1, -1, 0]

    monkeypatch.setattr(ge, "detect_gaze", fake)
    d = ge.GestureDetector()
    l, r = np.zeros(10), np.ones(10)
    assert d.get_gesture(rf6_window=r, lf5_window=l) == [1, -1, 0]
    monkeypatch.setattr(ge, "min_duration", 0.5)
    monkeypatch.setattr(ge, "eeg_sampling_rate", 250)
    monkeypatch.setitem(ge.lf5_rf6_gaze_params, "max_duration", 9.0)
    d.get_gesture(l, r)
    (a0, k0), (a1, k1) = calls
    assert a0[0] is l and a0[1] is r and a0[2] == 125
    assert a0[3] is d.group_endpoints and a0[4] is d.groupings and a0[5] == 0
    assert k0 == dict(window_time_offset=0, min_dist_from_prev=0.75, min_duration=0.25,
                      max_duration=3.0, min_threshold_amp=30, max_threshold_amp=100,
                      soft_zc_threshold=0)
    assert a1[2] == 250 and k1["min_duration"] == 0.5 and k1["max_duration"] == 3.0
    assert d.group_endpoints == [] and d.prev_endpoint_timestamp == 0


def test_errors_reach_the_caller_and_unequal_windows_move_no_chain():
    d = ge.GestureDetector()
    before = [np.array(s.z) for c in CHAINS for s in getattr(ge, c).filters]
    with pytest.raises(ValueError):
        d.get_gesture(np.zeros(500), np.zeros(400))
    after = [np.array(s.z) for c in CHAINS for s in getattr(ge, c).filters]
    for x, y in zip(after, before):
        np.testing.assert_array_equal(x, y)
    with pytest.raises(TypeError):
        d.get_gesture(np.zeros(5))
