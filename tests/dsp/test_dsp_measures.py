"""The core's analytic signal, phase, peak search, entropies and fluctuation analysis
against scipy, numpy and antropy, through the private module _core_measures."""
import antropy
import numpy as np
import pytest
import scipy.signal

from reference.breathing import breathing_imu
from reference.signals import eeg_like

cm = pytest.importorskip("zyvratoolkit._core_measures")

FS = 50


def _butter_band(x):
    b, a = scipy.signal.butter(2, [0.1, 0.4], btype="band", fs=FS)
    return np.ascontiguousarray(scipy.signal.filtfilt(b, a, x))


def _signals():
    imu = breathing_imu(seed=3)
    raw = imu[2].copy()
    return {
        "raw breathing": raw,
        "filtered breathing": _butter_band(raw),
        "noisy bursts": breathing_imu(seed=5, bursts=3, noise=0.03)[0].copy(),
        "eeg-like": eeg_like(seconds=8, fs=125, seed=2),
        "odd length": raw[:1499].copy(),
        "short": raw[:61].copy(),
    }


SIGNALS = _signals()


@pytest.mark.parametrize("name", list(SIGNALS))
def test_hilbert_matches_scipy(name):
    x = SIGNALS[name]
    ref = scipy.signal.hilbert(x)
    # One FFT pair: error a small multiple of eps * log2(n) * ||x||.
    assert np.max(np.abs(cm.hilbert(x) - ref)) <= 1e-13 * np.linalg.norm(x)


@pytest.mark.parametrize("n", [1, 2, 3, 16, 17])
def test_hilbert_of_zeros_is_positive_zero(n):
    for x in (np.zeros(n), -np.zeros(n)):
        z = cm.hilbert(x)
        assert not np.signbit(z.real).any() and not np.signbit(z.imag).any()
        assert np.all(np.angle(z) == 0.0)


def test_hilbert_refuses_empty_like_scipy():
    with pytest.raises(ValueError, match="N must be positive"):
        scipy.signal.hilbert(np.zeros(0))
    with pytest.raises(ValueError, match="N must be positive"):
        cm.hilbert(np.zeros(0))


@pytest.mark.parametrize("name", list(SIGNALS))
def test_angle_and_unwrap_match_numpy(name):
    z = scipy.signal.hilbert(SIGNALS[name])
    phase = np.angle(z)
    # atan2 is within an ulp or two of numpy's (SIMD) one; unwrap only adds multiples of 2 pi.
    np.testing.assert_allclose(cm.angle(z), phase, rtol=0, atol=1e-15 * np.pi)
    unwrapped = np.unwrap(phase)
    ours = cm.unwrap(phase)
    np.testing.assert_allclose(ours, unwrapped, rtol=0, atol=1e-12 * np.max(np.abs(unwrapped)))


@pytest.mark.parametrize("jump", [np.pi, -np.pi, 3 * np.pi, 2 * np.pi, np.pi * (1 + 1e-15),
                                  7.0, -7.0, 0.5])
def test_unwrap_jump_rules_match_numpy(jump):
    p = np.array([0.1, 0.1 + jump, 0.2 + jump, 0.2 + 2 * jump, 0.0])
    np.testing.assert_array_equal(cm.unwrap(p), np.unwrap(p))


def test_unwrap_short_runs():
    for p in (np.zeros(0), np.array([4.0])):
        np.testing.assert_array_equal(cm.unwrap(p), np.unwrap(p))


PEAK_CASES = {
    "plateau odd": [0, 1, 3, 3, 3, 1, 0],
    "plateau even": [0, 1, 3, 3, 3, 3, 1, 0],
    "plateau at the end": [0, 1, 3, 3],
    "edges are not peaks": [5, 1, 2, 1, 5],
    "higher peak kept": [0, 2, 0, 3, 0, 1, 0, 0, 4, 0],
    "flat": [1, 1, 1, 1],
    "shoulder": [0, 2, 2, 3, 0],
    "too short": [1, 2],
}


@pytest.mark.parametrize("distance", [None, 1, 2, 2.5, 4, 100])
@pytest.mark.parametrize("case", list(PEAK_CASES))
def test_find_peaks_cases_match_scipy(case, distance):
    x = np.asarray(PEAK_CASES[case], dtype=float)
    np.testing.assert_array_equal(cm.find_peaks(x, distance),
                                  scipy.signal.find_peaks(x, distance=distance)[0])


@pytest.mark.parametrize("distance", [1, 3, 50, 100.0, 137.5])
@pytest.mark.parametrize("name", list(SIGNALS))
def test_find_peaks_on_signals_match_scipy(name, distance):
    x = SIGNALS[name]
    np.testing.assert_array_equal(cm.find_peaks(x, distance),
                                  scipy.signal.find_peaks(x, distance=distance)[0])


@pytest.mark.parametrize("distance", [0.5, 0, -3, float("nan")])
def test_find_peaks_refuses_small_distance(distance):
    with pytest.raises(ValueError, match="`distance` must be greater or equal to 1"):
        cm.find_peaks(SIGNALS["short"], distance)


@pytest.mark.parametrize("height", [-1, 1, 2, 3, 3.5, 5, (1, 2.5), (2, 2), float("nan")])
@pytest.mark.parametrize("distance", [None, 2, 4])
@pytest.mark.parametrize("case", list(PEAK_CASES))
def test_find_peaks_height_cases_match_scipy(case, distance, height):
    x = np.asarray(PEAK_CASES[case], dtype=float)
    low, high = height if isinstance(height, tuple) else (height, None)
    np.testing.assert_array_equal(cm.find_peaks(x, distance, low, high),
                                  scipy.signal.find_peaks(x, height=height, distance=distance)[0])


def test_find_peaks_height_is_applied_before_the_distance_thinning():
    # The tall peak at 3 would remove the one at 5 by distance, but it is below no height;
    # the middle one at 5 is dropped by a height above it only when the tall one is gone.
    x = np.array([0, 1, 0, 9, 0, 4, 0, 0, 0, 0.0])
    for height, distance in [(5, 3), (10, 3), (2, 3)]:
        np.testing.assert_array_equal(
            cm.find_peaks(x, distance, height),
            scipy.signal.find_peaks(x, height=height, distance=distance)[0])
    assert list(cm.find_peaks(x, 3, 2)) == [3]


@pytest.mark.parametrize("distance", [None, 1, 31, 62])
@pytest.mark.parametrize("name", list(SIGNALS))
def test_find_peaks_height_on_signals_match_scipy(name, distance):
    x = SIGNALS[name]
    # The staging's condition: the run's own population standard deviation as the height.
    for height in (np.std(x), np.mean(x), -np.inf):
        np.testing.assert_array_equal(
            cm.find_peaks(x, distance, height),
            scipy.signal.find_peaks(x, height=height, distance=distance)[0])


def _product_of_swings(seed):
    """Minus the product of two band-passed, differenced channels that swing against each
    other now and then: the opposite-swing signal a peak search with height and prominence
    runs on."""
    rng = np.random.default_rng(seed)
    left = eeg_like(seconds=8, fs=125, seed=seed)
    right = eeg_like(seconds=8, fs=125, seed=seed + 100)
    for start in rng.integers(50, 900, size=4):
        ramp = np.clip((np.arange(1000) - start) / 30.0, 0, 1) * 80.0
        left = left + ramp
        right = right - ramp
    b, a = scipy.signal.butter(2, [0.5, 4], btype="bandpass", fs=125)
    dl = scipy.signal.filtfilt(b, a, np.diff(left))
    dr = scipy.signal.filtfilt(b, a, np.diff(right))
    return np.ascontiguousarray(-dl * dr)


CONDITION_SIGNALS = dict(SIGNALS, **{"opposite swings": _product_of_swings(7),
                                     "opposite swings 2": _product_of_swings(8)})

# (height, distance, prominence) as multiples of the signal's standard deviation, the distance
# in samples; None leaves the condition out.
CONDITIONS = [(0.0, None, None), (2.0, None, None), (None, None, 2.0), (2.0, 37, 2.0),
              (1.0, 10, None), (None, 20, 0.5), (-1.0, 3, 0.0), (2.0, None, 2.0)]


@pytest.mark.parametrize("height,distance,prominence", CONDITIONS)
@pytest.mark.parametrize("name", list(CONDITION_SIGNALS))
def test_find_peaks_with_height_and_prominence_matches_scipy(name, height, distance, prominence):
    x = CONDITION_SIGNALS[name]
    sd = np.std(x)
    h = None if height is None else height * sd
    p = None if prominence is None else prominence * sd
    ours = cm.find_peaks(x, height=h, distance=distance, prominence=p)
    np.testing.assert_array_equal(ours, scipy.signal.find_peaks(x, height=h, distance=distance,
                                                                prominence=p)[0])


# Conditions on small runs where the order of the conditions decides: a peak dropped by height
# no longer hides its lower neighbour from the distance rule; prominence is judged after the
# distance rule has thinned the peaks; bounds are inclusive.
ORDER_CASES = [
    ([0, 5, 0, 4, 0, 0, 0], dict(height=4.5, distance=3)),
    ([0, 5, 0, 4, 0, 0, 0], dict(height=3.5, distance=3)),
    ([0, 3, 1, 5, 0, 2, 1.5, 4, 0], dict(distance=2, prominence=2)),
    ([0, 3, 1, 5, 0, 2, 1.5, 4, 0], dict(prominence=2)),
    ([0, 3, 1, 5, 0], dict(height=3, prominence=2)),
    ([0, 3, 1, 5, 0], dict(height=3.0000001, prominence=5)),
    ([1, 2, 2, 2, 1, 3, 3, 1], dict(prominence=1)),
    ([0, np.nan, 0, 2, 0, 1, 0], dict(height=0.5, prominence=0.5)),
    ([0, 2, np.nan, 3, 0, 1, 0], dict(prominence=1)),
]


@pytest.mark.parametrize("x,kwargs", ORDER_CASES)
def test_find_peaks_condition_order_matches_scipy(x, kwargs):
    x = np.asarray(x, dtype=float)
    np.testing.assert_array_equal(cm.find_peaks(x, **kwargs),
                                  scipy.signal.find_peaks(x, **kwargs)[0])


# Indices that are no peak have a prominence of 0, for which scipy warns.
@pytest.mark.filterwarnings("ignore:some peaks have a prominence of 0")
@pytest.mark.parametrize("name", list(CONDITION_SIGNALS))
def test_peak_prominences_match_scipy(name):
    x = CONDITION_SIGNALS[name]
    peaks = scipy.signal.find_peaks(x)[0]
    # Every index once besides the peaks: bases of non-peaks and of edges follow the same scan.
    at = np.concatenate([peaks, np.arange(0, len(x), 7), [len(x) - 1]])
    prom, left, right = cm.peak_prominences(x, at)
    ref = scipy.signal.peak_prominences(x, at)
    # Differences of two samples of x: exact.
    np.testing.assert_array_equal(prom, ref[0])
    np.testing.assert_array_equal(left, ref[1])
    np.testing.assert_array_equal(right, ref[2])


@pytest.mark.filterwarnings("ignore:some peaks have a prominence of 0")
def test_peak_prominences_plateaus_and_nan_match_scipy():
    x = np.array([1, 3, 3, 2, 4, 4, 0, np.nan, 5, 1, 1, 2])
    at = np.arange(len(x))
    ref = scipy.signal.peak_prominences(x, at)
    prom, left, right = cm.peak_prominences(x, at)
    np.testing.assert_array_equal(prom, ref[0])
    np.testing.assert_array_equal(left, ref[1])
    np.testing.assert_array_equal(right, ref[2])


@pytest.mark.parametrize("index", [10, 11, -1])
def test_peak_prominences_refuse_an_index_outside_x(index):
    x = np.arange(10.0)
    with pytest.raises(ValueError, match=f"peak {index} is not a valid index for `x`"):
        scipy.signal.peak_prominences(x, [index])
    with pytest.raises(ValueError, match=f"peak {index} is not a valid index for `x`"):
        cm.peak_prominences(x, [index])


ANTROPY_0_2 = tuple(int(p) for p in antropy.__version__.split(".")[:2]) >= (0, 2)


def _rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


@pytest.mark.parametrize("name", list(SIGNALS))
def test_app_entropy_matches_antropy(name):
    x = SIGNALS[name]
    # The tolerance is numpy's std to the bit, so the neighbour counts are identical and
    # only the logarithms' and the mean's rounding remain.
    assert _rel(cm.app_entropy(x), antropy.app_entropy(x)) <= 1e-12


def test_app_entropy_edge_runs_match_antropy():
    for x in (np.ones(50), np.arange(40.0), np.array([1.0, 2.0, 4.0])):
        assert cm.app_entropy(x) == pytest.approx(antropy.app_entropy(x), rel=1e-12, abs=1e-15)
    for x in (np.ones(2), np.ones(1)):
        with pytest.raises(ValueError):
            antropy.app_entropy(x)
        with pytest.raises(ValueError, match="order \\* delay"):
            cm.app_entropy(x)


@pytest.mark.parametrize("sf", [50, 125.0, 1.0])
@pytest.mark.parametrize("name", list(SIGNALS))
def test_spectral_entropy_matches_antropy(name, sf):
    x = SIGNALS[name]
    # Shares of one real FFT summed with numpy's pairwise order: rounding only.
    assert _rel(cm.spectral_entropy(x, sf), antropy.spectral_entropy(x, sf)) <= 1e-12


def test_spectral_entropy_of_constant_is_negative_zero_like_antropy():
    with np.errstate(invalid="ignore"):
        ref = antropy.spectral_entropy(np.full(32, 2.0), 50)
    ours = cm.spectral_entropy(np.full(32, 2.0), 50)
    assert ours == ref == 0.0 and np.signbit(ours) == np.signbit(ref)


@pytest.mark.parametrize("name", list(SIGNALS))
def test_detrended_fluctuation_matches_antropy(name):
    x = SIGNALS[name]
    # A least-squares slope of log fluctuations; the walk's running sums set the rounding.
    # The conventions are antropy 0.2's: antropy 0.1.9 (the newest for Python 3.9), on numpy
    # 1.26, gives 0.2's results to 4e-11 on these runs but for the 61-sample one, 1.8e-7 away.
    tolerance = 1e-10 if ANTROPY_0_2 else 1e-6
    assert _rel(cm.detrended_fluctuation(x), antropy.detrended_fluctuation(x)) <= tolerance


@pytest.mark.parametrize("x", [np.ones(100), np.arange(30.0), np.arange(12.0) ** 2,
                               np.r_[np.zeros(50), 1.0]], ids=["constant", "ramp", "square",
                                                                "step"])
def test_detrended_fluctuation_edge_runs_match_antropy(x):
    ref = antropy.detrended_fluctuation(x)
    ours = cm.detrended_fluctuation(x)
    if np.isnan(ref):
        assert np.isnan(ours)
    else:
        assert ours == pytest.approx(ref, rel=1e-10, abs=1e-12)


def _order_statistic_inputs():
    rng = np.random.default_rng(9)
    return {
        "eeg-like": eeg_like(seconds=30, fs=125, seed=6),
        "odd with ties": np.round(rng.standard_normal(1001), 1),
        "two values": np.array([3.0, -1.0]),
        "one value": np.array([2.5]),
        "even sorted": np.arange(10.0),
        "signed zeros": np.array([0.0, -0.0, 1.0, -1.0]),
    }


ORDER_INPUTS = _order_statistic_inputs()


@pytest.mark.parametrize("name", list(ORDER_INPUTS))
@pytest.mark.parametrize("q", [0, 25, 50, 60, 90, 99.9, 100])
def test_percentile_matches_numpy(name, q):
    x = ORDER_INPUTS[name]
    # Same order statistics and numpy's interpolation from the nearer end: exact.
    assert cm.percentile(x, q) == np.percentile(x, q)


@pytest.mark.parametrize("name", list(ORDER_INPUTS))
def test_percentiles_from_one_copy_and_median_match_numpy(name):
    x = ORDER_INPUTS[name]
    np.testing.assert_array_equal(cm.percentiles_60_90(x), np.percentile(x, [60, 90]))
    assert cm.median(x) == np.median(x)


def test_order_statistics_with_nan_and_without_values():
    x = ORDER_INPUTS["eeg-like"].copy()
    x[100] = np.nan
    assert np.isnan(cm.percentile(x, 60)) and np.isnan(np.percentile(x, 60))
    assert np.isnan(cm.median(x)) and np.isnan(np.median(x))
    with pytest.raises(IndexError):
        cm.percentile(np.zeros(0), 50)
    assert np.isnan(cm.median(np.zeros(0)))
