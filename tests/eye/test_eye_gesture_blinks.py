"""The online blink detector: histories, regions and detections window after window against
the numpy/scipy transcription on ear-side EOG with blinks, the geometry of the search regions,
reporting each blink once, independence of detectors, and windows of unequal length."""
import copy

import numpy as np
import pytest
from scipy.signal import butter, iirnotch, lfilter_zi

from fixtures.namespaces import without
from reference import eye_events as ref
from zyvratoolkit.STATE.algorithms import eye_gesture as eg

BLINK_LINE = "\nBlink detected\n\n"


def windows(n, pattern=(31, 31, 31, 32)):
    """Consecutive window bounds of a 125 Hz stream fed four times a second."""
    out, start, k = [], 0, 0
    while start + pattern[k % len(pattern)] <= n:
        out.append((start, start + pattern[k % len(pattern)]))
        start += pattern[k % len(pattern)]
        k += 1
    return out


@pytest.fixture(scope="module")
def stream():
    seconds = 90.0
    return ref.blink_pair(seconds, ref.blink_train(seconds, seed=21), seed=21)


def test_a_new_detector():
    d = eg.BlinkFinder()
    assert list(vars(d)) == ["eeg_fs", "QB_CHANNELS", "blink_eogl_hist", "blink_eogr_hist",
                             "blink_eogl_filter", "blink_eogr_filter", "candidate_blink_regions",
                             "detected_blink_indices"]
    assert d.eeg_fs == 125 and d.QB_CHANNELS == [
        "ch1_LF5-FpZ", "ch4_RF6-FpZ", "ch2_OTE_L-FpZ", "ch3_BE_L-FpZ", "ch5_OTE_R-FpZ",
        "ch6_BE_R-FpZ"]
    assert d.blink_eogl_hist == [] and d.candidate_blink_regions == []
    assert d.detected_blink_indices == []
    designs = [iirnotch(60, 12, 125), iirnotch(50, 10, 125), butter(2, [0.1, 10], "band", fs=125)]
    for chain in (d.blink_eogl_filter, d.blink_eogr_filter):
        assert isinstance(chain, eg.WindowFilter) and len(chain.filters) == 3
        for stage, (b, a) in zip(chain.filters, designs):
            # Filter design agrees with scipy to rounding of coefficients of order 1.
            np.testing.assert_allclose(stage.b, b, rtol=0, atol=1e-12)
            np.testing.assert_allclose(stage.a, a, rtol=0, atol=1e-12)
            np.testing.assert_allclose(stage.z, lfilter_zi(b, a), rtol=0, atol=1e-9)
    assert d.blink_eogl_filter.filters[0] is not d.blink_eogr_filter.filters[0]


def test_detector_matches_scipy_window_after_window(stream, capsys):
    left, right = stream
    d, want = eg.BlinkFinder(), ref.BlinkFinder()
    scale = max(np.abs(left).max(), np.abs(right).max())
    for start, stop in windows(len(left)):
        assert d.get_blink(left[start:stop], right[start:stop]) is None
        want.get_blink(left[start:stop], right[start:stop])
        assert d.candidate_blink_regions == want.regions
        assert d.detected_blink_indices == want.detected
        assert len(d.blink_eogl_hist) == len(d.blink_eogr_hist) == len(want.eogl_hist) == stop
    # The filters equal scipy's lfilter but for rounding: 1e-9 of the signal's scale.
    np.testing.assert_allclose(d.blink_eogl_hist, want.eogl_hist, rtol=0, atol=1e-9 * scale)
    np.testing.assert_allclose(d.blink_eogr_hist, want.eogr_hist, rtol=0, atol=1e-9 * scale)
    assert all(type(v) is float for v in d.blink_eogl_hist[:50])
    # Every thresholded quantity lies far outside that rounding.
    assert min(want.margins) > 1e-7
    assert len(want.detected) >= 20
    assert capsys.readouterr().out == BLINK_LINE * len(want.detected)


@pytest.mark.parametrize("pattern", [(31,), (32,), (31, 32), (50, 7, 31)])
def test_other_window_lengths(stream, pattern):
    left, right = stream
    d, want = eg.BlinkFinder(), ref.BlinkFinder()
    for start, stop in windows(len(left) // 2, pattern):
        d.get_blink(list(left[start:stop]), list(right[start:stop]))
        want.get_blink(left[start:stop], right[start:stop])
        assert d.candidate_blink_regions == want.regions
    assert d.detected_blink_indices == want.detected and len(want.detected) >= 5


class Recorder:
    """Stand-ins for the blink functions: a candidate test answering from a list, a peak
    search recording its calls and answering from a table by region start."""

    def __init__(self, hits=(), peaks=None):
        self.hits = list(hits)
        self.peaks = peaks or {}
        self.tested, self.searched = [], []

    def candidate(self, eogl, eogr):
        self.tested.append((len(eogl), len(eogr)))
        return self.hits.pop(0) if self.hits else False

    def search(self, eogl_seg, eogr_seg, fs, start_idx=0, lr_correlation_thresh=0.6):
        self.searched.append((start_idx, len(eogl_seg), len(eogr_seg), fs,
                              lr_correlation_thresh))
        return list(self.peaks.get(start_idx, []))


@pytest.fixture
def recorder(monkeypatch):
    r = Recorder()
    monkeypatch.setattr(eg, "candidate_blink_region", r.candidate)
    monkeypatch.setattr(eg, "get_blink_peak_inds", r.search)
    return r


def feed(d, sizes):
    for n in sizes:
        d.get_blink(np.zeros(n), np.zeros(n))


@pytest.mark.parametrize("sizes, hit_at, region, searched_after", [
    # A first 31-sample window: midpoint 15, and 15 - 62 is not above 0.
    ([31, 31, 31], 0, [0, 77], 2),
    # A 10-sample history: midpoint int(10 - 15.625) = -5.
    ([10, 31, 31, 31], 0, [0, 57], 2),
    # From 79 samples on, [L - 78, L + 46).
    ([31, 31, 31, 31, 31, 31], 2, [93 - 78, 93 + 46], 4),
    # A region ending exactly at the history's length is searched then.
    ([100, 46, 1], 0, [22, 146], 1),
])
def test_region_geometry(recorder, sizes, hit_at, region, searched_after):
    recorder.hits = [k == hit_at for k in range(len(sizes))]
    d = eg.BlinkFinder()
    for k, n in enumerate(sizes):
        feed(d, [n])
        if k == hit_at:
            assert d.candidate_blink_regions == [region]  # never searched when registered
            assert recorder.searched == []
        if k == searched_after:
            assert recorder.searched == [(region[0], region[1] - region[0],
                                          region[1] - region[0], 125, 0.5)]
            assert d.candidate_blink_regions == []
            break
        if k > hit_at:
            assert d.candidate_blink_regions == [region] and recorder.searched == []


def test_only_the_newest_31_samples_are_tested(recorder):
    d = eg.BlinkFinder()
    feed(d, [10, 100, 31])
    assert recorder.tested == [(10, 10), (31, 31), (31, 31)]
    assert len(d.blink_eogl_hist) == len(d.blink_eogr_hist) == 141


def test_each_blink_is_reported_once(recorder, capsys):
    # Overlapping regions find the same peak, and a later region an earlier one.
    recorder.hits = [False, False, True, True, False, False, False, False]
    recorder.peaks = {93 - 78: [40, 70], 124 - 78: [70, 60, 90]}
    d = eg.BlinkFinder()
    feed(d, [31] * 8)
    assert [s[0] for s in recorder.searched] == [15, 46]
    assert d.detected_blink_indices == [40, 70, 90]
    assert capsys.readouterr().out == BLINK_LINE * 3


def test_equal_pending_regions_are_both_searched_and_dropped(recorder, capsys):
    recorder.hits = [True, True, False]
    recorder.peaks = {0: [30]}
    d = eg.BlinkFinder()
    feed(d, [31, 0])  # a call adding no samples registers the same region again
    assert d.candidate_blink_regions == [[0, 77], [0, 77]]
    feed(d, [46])
    assert [s[0] for s in recorder.searched] == [0, 0]
    assert d.candidate_blink_regions == [] and d.detected_blink_indices == [30]
    assert capsys.readouterr().out == BLINK_LINE


def test_an_error_in_the_search_keeps_the_window_and_the_regions(recorder, monkeypatch):
    recorder.hits = [True]
    d = eg.BlinkFinder()
    feed(d, [31, 31])

    def failing(*args, **kwargs):
        raise RuntimeError("search failed")

    monkeypatch.setattr(eg, "get_blink_peak_inds", failing)
    with pytest.raises(RuntimeError, match="search failed"):
        feed(d, [31])
    assert len(d.blink_eogl_hist) == 93 and d.candidate_blink_regions == [[0, 77]]
    monkeypatch.setattr(eg, "get_blink_peak_inds", recorder.search)
    feed(d, [31])
    assert recorder.searched[0][0] == 0 and d.candidate_blink_regions == []


def test_detectors_are_independent(stream):
    left, right = stream
    other_l, other_r = ref.blink_pair(40.0, ref.blink_train(40.0, seed=5), seed=5)
    alone_a, alone_b = eg.BlinkFinder(), eg.BlinkFinder()
    a, b = eg.BlinkFinder(), eg.BlinkFinder()
    for start, stop in windows(len(other_l)):
        alone_a.get_blink(left[start:stop], right[start:stop])
    for start, stop in windows(len(other_l)):
        alone_b.get_blink(other_l[start:stop], other_r[start:stop])
    for start, stop in windows(len(other_l)):
        a.get_blink(left[start:stop], right[start:stop])
        b.get_blink(other_l[start:stop], other_r[start:stop])
    assert a.detected_blink_indices == alone_a.detected_blink_indices
    assert b.detected_blink_indices == alone_b.detected_blink_indices
    assert a.blink_eogl_hist == alone_a.blink_eogl_hist
    assert a.detected_blink_indices != b.detected_blink_indices


def state(d):
    return copy.deepcopy(vars(d))


def assert_same_state(before, d):
    after = vars(d)
    assert list(after) == list(before)
    for key in ("blink_eogl_hist", "blink_eogr_hist", "candidate_blink_regions",
                "detected_blink_indices"):
        assert after[key] == before[key], key
    for key in ("blink_eogl_filter", "blink_eogr_filter"):
        for s_before, s_after in zip(before[key].filters, after[key].filters):
            np.testing.assert_array_equal(s_after.z, s_before.z)


@pytest.mark.parametrize("left_n, right_n", [(31, 30), (0, 1), (32, 31)])
def test_windows_of_unequal_length_change_nothing(stream, left_n, right_n):
    left, right = stream
    d = eg.BlinkFinder()
    for start, stop in windows(1000):
        d.get_blink(left[start:stop], right[start:stop])
    before = state(d)
    with pytest.raises(ValueError):
        d.get_blink(left[1000:1000 + left_n], right[1000:1000 + right_n])
    assert_same_state(before, d)


def test_the_filter_classes_are_looked_up_when_a_detector_is_made(monkeypatch):
    made = []

    class Chain(eg.WindowFilter):
        def __init__(self, filters):
            made.append(filters)
            super().__init__(filters)

    monkeypatch.setattr(eg, "WindowFilter", Chain)
    d = eg.BlinkFinder()
    assert isinstance(d.blink_eogl_filter, Chain) and len(made) == 2
    with without(eg, "WindowIIRNotchFilter"), pytest.raises(NameError,
                                                            match="WindowIIRNotchFilter"):
        eg.BlinkFinder()


def test_window_constants_and_functions_are_read_at_each_call(recorder, monkeypatch):
    d = eg.BlinkFinder()
    feed(d, [100])
    monkeypatch.setattr(eg, "blink_window_len_s", 0.5)  # int(0.5 * 125) = 62 samples tested
    feed(d, [100])
    assert recorder.tested == [(31, 31), (62, 62)]
    recorder.hits = [True]
    monkeypatch.setattr(eg, "blink_search_region_size", 2)  # 125 samples either side
    feed(d, [10])
    # midpoint int(210 - 0.5 * 125 / 2) = 178.
    assert d.candidate_blink_regions == [[178 - 125, 178 + 125]]
    with without(eg, "candidate_blink_region"), pytest.raises(
            NameError, match="name 'candidate_blink_region' is not defined"):
        feed(d, [10])


def test_blink_finders_run_detection_is_the_one_bound_there_now(stream, monkeypatch):
    # The package's own peak search runs in C++, but a replaced get_consective_inds of
    # blink_finder still decides its runs, as that function reads it when it runs.
    from zyvratoolkit.STATE.algorithms import blink_finder as bf

    left, right = stream
    seen = []

    def runs(inds):
        seen.append(list(inds))
        return []

    monkeypatch.setattr(bf, "get_consective_inds", runs)
    d = eg.BlinkFinder()
    for start, stop in windows(len(left) // 3):
        d.get_blink(otel_data=left[start:stop], oter_data=right[start:stop])
    assert seen and d.detected_blink_indices == []
    assert d.blink_eogl_hist and all(len(s) > 0 for s in seen)


def test_a_chain_of_the_owners_may_return_a_list():
    class Halving:
        def filter_data(self, x):
            return [v / 2 for v in x]

    d = eg.BlinkFinder()
    d.blink_eogl_filter = d.blink_eogr_filter = Halving()
    d.get_blink([2, -4], np.array([6.0, 8.0]))
    assert d.blink_eogl_hist == [-1.0, 2.0] and d.blink_eogr_hist == [-3.0, -4.0]
    assert all(type(v) is float for v in d.blink_eogl_hist + d.blink_eogr_hist)
