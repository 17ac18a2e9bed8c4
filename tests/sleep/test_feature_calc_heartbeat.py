"""feature_calc's heartbeat helpers: get_hr_peak_indices (samples where the sign of the first
difference falls, integer indices or an empty float array) and rmssd (beat times differenced
twice), against their numpy editions and the worked cases."""
import warnings

import numpy as np
import pytest

from reference import sleep_features as ref
from zyvratoolkit.utils import feature_calc as fc

PEAK_CASES = [
    ([0, 1, 0], [1]),
    ([0, 1, 1, 0], [1, 2]),
    ([0, 1, 1, 1, 0], [1, 3]),
    ([0, 1, 1, 2, 1], [1, 3]),
    ([0, 1, 1, 2], [1]),
    ([2, 1, 1, 0], [2]),
    ([0, 0, 1, 0, 0], [2]),
    ([0, 1, 0, 1, 0, 1, 0], [1, 3, 5]),
    ([0, np.inf, 0], [1]),
]
NO_PEAK_CASES = [[0, 1, 2, 3], [2, 1, 0], [1, 1, 1], [3, 1, 3], [1, 0, 0, 1], [0, 1], [5], [],
                 [0, np.nan, 0], [0, 1, np.nan, 1, 0]]


@pytest.mark.parametrize("signal,peaks", PEAK_CASES, ids=str)
@pytest.mark.parametrize("as_array", [True, False])
def test_peaks_of_the_worked_cases(signal, peaks, as_array):
    x = np.asarray(signal, dtype=float) if as_array else list(signal)
    got = fc.get_hr_peak_indices(x)
    assert got.dtype == np.intp and got.tolist() == peaks
    assert ref.get_hr_peak_indices(np.asarray(signal, dtype=float)).tolist() == peaks
    # Integer results index the signal they came from.
    np.testing.assert_array_equal(np.asarray(signal, dtype=float)[got],
                                  np.asarray(signal, dtype=float)[peaks])


@pytest.mark.parametrize("signal", NO_PEAK_CASES, ids=str)
def test_no_peak_gives_an_empty_float_array(signal):
    got = fc.get_hr_peak_indices(np.asarray(signal, dtype=float))
    want = ref.get_hr_peak_indices(np.asarray(signal, dtype=float))
    assert got.shape == want.shape == (0,)
    assert got.dtype == want.dtype == np.float64


def test_nan_sample_and_its_neighbours_are_never_peaks():
    x = np.array([0, 1, 2, 1, 0, 1, 3, np.nan, 2, 1, 0, 2, 0], dtype=float)
    got = fc.get_hr_peak_indices(x)
    np.testing.assert_array_equal(got, ref.get_hr_peak_indices(x))
    assert not set(got) & {6, 7, 8}


def _pulse(seconds=20, fs=25, seed=0):
    """A PPG-like trace: a beat train with varying intervals, its dicrotic notch, breathing
    drift, noise and flat clipped stretches."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * fs)) / fs
    phase = 2 * np.pi * np.cumsum(1.1 + 0.1 * np.sin(2 * np.pi * 0.25 * t)) / fs
    x = np.sin(phase) + 0.3 * np.sin(2 * phase + 0.5) + 0.2 * np.sin(2 * np.pi * 0.25 * t)
    x = x + 0.02 * rng.standard_normal(t.size)
    return np.round(np.clip(x, -1.0, 1.1), 2)  # rounding makes flat steps and ties


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_peaks_of_a_pulse_trace_match_numpy(seed):
    x = _pulse(seed=seed)
    got = fc.get_hr_peak_indices(x)
    want = ref.get_hr_peak_indices(x)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)  # exact: differences and signs of the samples


@pytest.mark.parametrize("times,want", [
    ([0, 1, 2, 3], 0.0), ([0, 1, 3], 1.0), ([0, 0.8, 1.7, 2.5], 0.1),
    ([0.0, 0.5, 1.2, 1.6, 2.5], np.sqrt((0.2 ** 2 + 0.3 ** 2 + 0.5 ** 2) / 3)),
])
def test_rmssd_of_beat_times(times, want):
    for given in (times, np.asarray(times, dtype=float)):
        got = fc.rmssd(given)
        assert type(got) is np.float64
        # Differences of times of order 1: rounding ~1e-16 absolute.
        assert got == pytest.approx(want, abs=1e-12)
    assert fc.rmssd(times) == fc.rmssd(np.asarray(times, dtype=float))


@pytest.mark.parametrize("times", [[0, 1], [0], [], [0, np.nan, 2, 3]], ids=str)
def test_rmssd_undefined_is_nan_without_error(times):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(ref.rmssd(times))
    assert np.isnan(fc.rmssd(times))


def test_rmssd_of_detected_beats_matches_numpy():
    x = _pulse(seconds=60, seed=4)
    beats = fc.get_hr_peak_indices(x) / 25
    # A sum of m squared second differences: relative rounding ~ m eps.
    assert fc.rmssd(beats) == pytest.approx(ref.rmssd(beats), rel=1e-12)


@pytest.mark.parametrize("call,error", [
    (lambda: fc.get_hr_peak_indices(np.float64(3.0)), ValueError),
    # Text is refused by the first difference (numpy's subtraction), as None is.
    (lambda: fc.get_hr_peak_indices(["a", "b", "c"]), TypeError),
    (lambda: fc.rmssd(["a", "b", "c"]), TypeError),
    (lambda: fc.rmssd([0.5, None, 1.5]), TypeError),
    (lambda: fc.rmssd(), TypeError),
    (lambda: fc.get_hr_peak_indices([1, 2, 1], 3), TypeError),
])
def test_heartbeat_errors(call, error):
    with pytest.raises(error):
        call()
