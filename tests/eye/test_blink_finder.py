"""The stateless blink functions: the candidate test, the runs of consecutive indices and the
blink peak search, on hand-made segments at every limit and against the numpy/scipy
transcription on filtered ear-side EOG with blinks."""
import warnings

import numpy as np
import pytest
from scipy.signal import lfilter

from reference import eye_events as ref
from zyvratoolkit.STATE.algorithms import blink_finder as bf


def test_window_constants():
    assert (bf.blink_window_len_s, bf.blink_window_stride_s, bf.blink_search_region_size) == (
        0.25, 0.25, 1)
    assert type(bf.blink_search_region_size) is int


# ---------------------------------------------------------------- candidate_blink_region

CANDIDATES = [
    # left, right, threshold, expected
    ("constant", [5.0] * 31, [-2.0] * 31, 50, False),
    ("spread exactly at the threshold", [0.0, 100.0], [0.0, 100.0], 50, True),
    ("just below", [0.0, 100.0], [0.0, 99.999], 50, False),
    ("mirror images cancel", list(1e4 * np.sin(np.arange(31))), list(-1e4 * np.sin(np.arange(31))),
     50, False),
    ("empty", [], [], 50, False),
    ("one side moves", [0.0, 200.0] * 15, [0.0] * 30, 50, True),
    ("lower threshold", [0.0, 10.0], [0.0, 10.0], 5, True),
]


@pytest.mark.parametrize("name, left, right, thresh, expected", CANDIDATES,
                         ids=[c[0] for c in CANDIDATES])
def test_candidate_blink_region_cases(name, left, right, thresh, expected):
    got = bf.candidate_blink_region(np.array(left), np.array(right), thresh)
    assert got is expected
    assert bf.candidate_blink_region(left, right, amplitude_std_dev_thresh=thresh) is expected


def filtered_pair(seconds=30.0, seed=3):
    left, right = ref.blink_pair(seconds, ref.blink_train(seconds, seed), seed=seed)
    out = []
    for x in (left, right):
        y = -x
        for b, a, zi in ref.blink_chain():
            y, _ = lfilter(b, a, y, zi=zi)
        out.append(y)
    return out


def test_candidate_blink_region_matches_numpy_on_eog():
    left, right = filtered_pair()
    hits = 0
    for end in range(31, len(left), 7):
        l, r = left[end - 31:end], right[end - 31:end]
        spread = np.std(ref.virtual_channel(l, r))
        assert abs(spread - 50) > 1e-7 * 50  # the fixture stays clear of the threshold
        want = ref.candidate_blink_region(l, r)
        assert bf.candidate_blink_region(l, r) is want
        hits += want
    assert 20 < hits < len(left) // 7 - 20  # both outcomes are exercised


# ---------------------------------------------------------------- get_consective_inds

@pytest.mark.parametrize("inds, runs", [
    ([], []),
    ([7], [[7]]),
    ([3, 4, 5, 8, 9, 12], [[3, 4, 5], [8, 9], [12]]),
    ([4, 4], [[4], [4]]),
    ([5, 4], [[5], [4]]),
    ([0, 1, 2, 3], [[0, 1, 2, 3]]),
    (np.array([10, 11, 13]), [[10, 11], [13]]),
])
def test_get_consective_inds(inds, runs):
    got = bf.get_consective_inds(inds)
    assert got == runs and got == ref.get_consective_inds(inds)
    assert all(type(run) is list for run in got)


def test_runs_hold_the_inputs_own_elements():
    inds = [np.int64(3), np.int64(4), np.int64(9)]
    got = bf.get_consective_inds(inds)
    assert got[0][0] is inds[0] and got[0][1] is inds[1] and got[1][0] is inds[2]


# ---------------------------------------------------------------- get_blink_peak_inds

def spike(n=20, at=(), base=0.0):
    x = np.full(n, base)
    for i, v in at:
        x[i] = v
    return x


PEAKS = [
    # name, left, right, keyword arguments, expected
    ("one blink", spike(at=[(5, 150.0)]), spike(at=[(5, 150.0)]), {}, [5]),
    ("nothing reaches min_blink_amp", spike(at=[(5, 99.9)]), spike(at=[(5, 99.9)]), {}, []),
    ("empty segments", np.zeros(0), np.zeros(0), {}, []),
    ("a sample exactly at min_blink_amp counts", spike(at=[(5, 100.0)]), spike(at=[(5, 100.0)]),
     {"min_blink_prominence": 100}, [5]),
    ("a flat top gives its first sample", spike(at=[(5, 200.0), (6, 200.0), (7, 200.0)]),
     spike(at=[(5, 200.0), (6, 200.0), (7, 200.0)]), {}, [5]),
    ("prominence exactly min_blink_prominence", spike(at=[(5, 175.0)], base=50.0),
     spike(at=[(5, 175.0)], base=50.0), {}, [5]),
    ("prominence just below", spike(at=[(5, 174.99)], base=50.0),
     spike(at=[(5, 174.99)], base=50.0), {}, []),
    ("a run ending the segment has prominence 0",
     spike(at=[(19, 300.0), (18, 250.0)]), spike(at=[(19, 300.0), (18, 250.0)]), {}, []),
    ("two runs, the lower one too close to the higher",
     spike(at=[(5, 300.0), (6, 99.0), (7, 200.0)]), spike(at=[(5, 300.0), (6, 99.0), (7, 200.0)]),
     {}, [5]),
    ("two runs, both prominent", spike(at=[(5, 300.0), (6, 99.0), (7, 250.0)]),
     spike(at=[(5, 300.0), (6, 99.0), (7, 250.0)]), {}, [5, 7]),
    ("a side exactly max_blink_amp passes", spike(at=[(5, 400.0)]), spike(at=[(5, 200.0)]), {},
     [5]),
    ("a side above max_blink_amp drops", spike(at=[(5, 400.5)]), spike(at=[(5, 200.0)]), {}, []),
    ("the right side is tested too", spike(at=[(5, 200.0)]), spike(at=[(5, 400.5)]), {}, []),
    ("a large negative side does not drop and a constant side passes the correlation",
     spike(base=-1000.0), spike(at=[(5, 300.0)], base=-1000.0), {"min_blink_amp": -400}, [5]),
    ("correlation exactly at the threshold passes", spike(at=[(5, 150.0), (9, 20.0)]),
     spike(at=[(5, 150.0), (9, 20.0)]), {"lr_correlation_thresh": 1.0}, [5]),
    ("correlation below the threshold drops every candidate",
     spike(at=[(5, 150.0), (12, 150.0)]), spike(at=[(5, 150.0), (12, 150.0), (9, 40.0)]),
     {"lr_correlation_thresh": 1.0}, []),
    ("start_idx is added", spike(at=[(5, 150.0), (12, 200.0)]),
     spike(at=[(5, 150.0), (12, 200.0)]), {"start_idx": 1000}, [1005, 1012]),
]


@pytest.mark.parametrize("name, left, right, kwargs, expected", PEAKS, ids=[p[0] for p in PEAKS])
def test_get_blink_peak_inds_cases(name, left, right, kwargs, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = ref.get_blink_peak_inds(left, right, 125, **kwargs)
        got = bf.get_blink_peak_inds(left, right, 125, **kwargs)
    assert want == expected  # the case is what its name says
    assert got == expected and type(got) is list
    assert all(type(p) is int for p in got)


def test_a_zero_prominence_warns_as_scipy_does():
    from scipy.signal._peak_finding_utils import PeakPropertyWarning

    x = spike(at=[(0, 300.0)])
    with pytest.warns(PeakPropertyWarning, match="some peaks have a prominence of 0"):
        assert bf.get_blink_peak_inds(x, x, 125) == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert bf.get_blink_peak_inds(spike(at=[(5, 300.0)]), spike(at=[(5, 300.0)]), 125) == [5]


def test_get_blink_peak_inds_matches_scipy_on_eog():
    left, right = filtered_pair(seconds=60.0, seed=11)
    margins, found = [], 0
    for start in range(0, len(left) - 124, 9):
        l, r = left[start:start + 124], right[start:start + 124]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = ref.get_blink_peak_inds(l, r, 125, start_idx=start, lr_correlation_thresh=0.5,
                                           margins=margins)
            got = bf.get_blink_peak_inds(l, r, 125, start_idx=start, lr_correlation_thresh=0.5)
            # fs does not enter the search
            assert bf.get_blink_peak_inds(l, r, 250, start, lr_correlation_thresh=0.5) == got
        assert got == want
        found += len(got)
    # Our filtered samples differ from scipy's by rounding only (~1e-13 of the scale), far
    # inside these margins, so every comparison goes the same way on both sides.
    assert min(margins) > 1e-7
    assert found > 50


def test_a_rebound_get_consective_inds_is_used(monkeypatch):
    x = spike(at=[(5, 300.0), (6, 150.0), (7, 280.0)])
    assert bf.get_blink_peak_inds(x, x, 125) == [5]
    # Each threshold sample its own run: sample 7 becomes a candidate of its own, 130 above the
    # dip between it and the higher sample 5 (sample 6, between two higher ones, has none).
    monkeypatch.setattr(bf, "get_consective_inds", lambda inds: [[i] for i in inds])
    with pytest.warns(Warning, match="prominence of 0"):
        assert bf.get_blink_peak_inds(x, x, 125) == [5, 7]


def test_segments_of_unequal_length_are_refused():
    with pytest.raises(ValueError):
        bf.get_blink_peak_inds(np.zeros(10), np.zeros(11), 125)
    with pytest.raises(ValueError):
        bf.candidate_blink_region(np.zeros(10), np.zeros(11))
