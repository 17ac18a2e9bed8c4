"""The noise tree on filtered segments and the segment status with its run of noisy
segments and its count of crossings of 100."""
import numpy as np
import pytest

from reference import quality as ref
from zyvratoolkit.utils import channel_pick as cp

# Segment lengths and rates the callers use: 2-s focus windows, 5-s quality windows.
SHAPES = [(625, 125), (250, 125), (1250, 250), (626, 125.5)]


@pytest.mark.parametrize("n,fs", SHAPES)
@pytest.mark.parametrize("outcome", list(ref.TREE_OUTCOMES))
def test_each_outcome_of_the_tree(outcome, n, fs):
    x = ref.tree_segment(outcome, n, fs)
    branch, f, m = ref.noise_branch(x, fs)
    assert branch == outcome
    # Every value the branch compares is at least 5 % away from its threshold, so no
    # rounding of the features can move the segment to another branch.
    for index, threshold in ref.THRESHOLDS[outcome]:
        value = m if index is None else f[index]
        assert abs(value / threshold - 1) > 0.05, (index, value, threshold)
    got = cp.is_signal_noisy(x, fs)
    assert got is ref.TREE_OUTCOMES[outcome]


def with_peak(x, value):
    """x scaled to a largest magnitude of 0.9 `value`, then that sample set to `value`."""
    y = x * (0.9 * value / np.max(np.abs(x)))
    i = np.argmax(np.abs(y))
    y[i] = np.copysign(value, y[i])
    return y


SLOW = 300 * np.sin(2 * np.pi * 0.2 * np.arange(625) / 125)  # on a bin below every band


@pytest.mark.parametrize(
    "peak,noisy",
    [(5.0, False), (np.nextafter(5.0, 0), True), (350.0, True), (np.nextafter(350.0, 0), False)],
    ids=["exactly_5", "below_5", "exactly_350", "below_350"])
def test_amplitude_limits_are_inclusive_below_and_exclusive_above(peak, noisy):
    # A slow wave between the bands: without the amplitude rules the tree says "clean".
    x = with_peak(SLOW + ref.lowpassed_noise(625, 125, 0.5, 4), peak)
    assert np.max(np.abs(x)) == peak
    f = ref.quality_features(x, 125)
    assert f[7] < 0.1 and f[0] < 1000 and f[1] < 1000
    assert cp.is_signal_noisy(x, 125) is noisy


@pytest.mark.parametrize(
    "features,noisy",
    [([22076.72, 6033.41, 0, 0, 0, 0, 0.5, 0.1], False),
     ([22076.72, np.nextafter(6033.41, 1e9), 0, 0, 0, 0, 0.5, 0.1], True),
     ([np.nextafter(22076.72, 1e9), 6033.41, 0, 0, 0, 0, 0.5, 0.1], False),
     ([24951.07, 0, 0, 0, 0, 0, 0.13, 0.1], True),
     ([24951.07, 0, 0, 0, 0, 0, np.nextafter(0.13, 1), 0.1], False),
     ([24951.08, 0, 0, 0, 0, 0, 0.9, 0.0], True),
     ([0, 0, 0, 0, 0, 0, 0.9, 0.2], True),
     ([0, 0, 0, 0, 0, 0, 0.9, np.nextafter(0.2, 0)], False),
     ([np.nan, 0, 0, 0, 0, 0, 0.5, 0.1], True),
     ([0, np.nan, 0, 0, 0, 0, 0.5, 0.1], True),
     ([23000, 0, 0, 0, 0, 0, np.nan, 0.1], False)],
    ids=["delta_and_alpha_at_limits", "alpha_above", "delta_above_low", "beta_share_at_limit",
         "beta_share_above", "delta_above_high", "high_share_at_limit", "high_share_below",
         "nan_delta", "nan_alpha", "nan_beta_share"])
def test_tree_thresholds_on_given_features(monkeypatch, features, noisy):
    # The tree reads the features through the module's current binding of the feature
    # function, so given values reach it exactly.
    calls = []

    def features_of(segment, fs):
        calls.append((segment, fs))
        return np.array(features)

    monkeypatch.setattr(cp, "compute_signal_quality_features", features_of)
    x = np.full(250, 20.0)
    assert cp.is_signal_noisy(x, 125) is noisy
    assert len(calls) == 1 and calls[0][0] is x and calls[0][1] == 125


def test_nan_segment_is_noisy_and_features_come_first():
    x = ref.tree_segment("low_delta_calm")
    x[10] = np.nan
    assert cp.is_signal_noisy(x, 125) is True
    # An empty segment fails in the transform, before any amplitude is taken.
    with pytest.raises(ValueError, match="invalid number of data points"):
        cp.is_signal_noisy(np.array([]), 125)


def test_all_zero_segment_is_noisy():
    assert cp.compute_signal_quality_features(np.zeros(625), 125).tolist() == [0] * 8
    assert cp.is_signal_noisy(np.zeros(625), 125) is True


# ---- segment status ---------------------------------------------------------------------

def spikes(count, height=200.0, n=625, last=False):
    """Zeros with `count` isolated samples at `height` (two crossings of 100 each); with
    `last`, one more spike on the final sample, which crosses only once."""
    x = np.zeros(n)
    x[np.arange(count) * 12 + 5] = height
    if last:
        x[-1] = height
    return x


OK = ref.tree_segment("low_delta_calm")
QUIET = ref.tree_segment("quiet")

STATUS_CASES = [
    # segment, counter in, (status, counter) out
    (OK, 0, (0, 0)),
    (OK, 7, (0, 0)),
    (QUIET, 0, (1, 1)),
    (spikes(25), 1, (1, 2)),          # 50 crossings but only the second noisy one in a row
    (spikes(25), 2, (2, 3)),          # 50 crossings on the third: no contact
    (spikes(24, last=True), 2, (1, 3)),  # 49 crossings
    (spikes(25, height=100.0), 2, (2, 3)),  # touching 100 exactly counts in and out
    (spikes(24, height=100.0, last=True), 2, (1, 3)),
    (np.full(625, 500.0), 5, (1, 6)),  # entirely above 100: no crossing
]


@pytest.mark.parametrize("segment,counter,expected", STATUS_CASES,
                         ids=["ok", "ok_after_run", "noisy_first", "second_50", "third_50",
                              "third_49", "touch_50", "touch_49", "above_100"])
def test_signal_status_table(segment, counter, expected):
    if expected[0]:
        assert ref.is_signal_noisy(segment, 125)
    assert ref.signal_status(segment, 125, counter) == expected
    got = cp.get_signal_status(segment, 125, counter)
    assert type(got) is tuple and got == expected
    assert all(type(v) is int for v in got)


def test_crossing_rule_against_numpy_on_random_segments():
    # Random runs around 100 whose crossing counts straddle ten per second (50 in 5 s).
    rng = np.random.default_rng(11)
    seen = set()
    for _ in range(200):
        x = np.where(rng.random(625) < rng.uniform(0.01, 0.07), 180.0, 20.0)
        x[rng.random(625) < 0.01] = 100.0
        expected = ref.signal_status(x, 125, 2)
        assert cp.get_signal_status(x, 125, 2) == expected
        seen.add(expected[0])
    assert seen == {1, 2}


def test_status_rate_and_counter_follow_the_arguments():
    # At 250 Hz the same 625 samples last 2.5 s: 25 crossings suffice.
    x = spikes(13)
    assert ref.crossings(x) == 26
    assert cp.get_signal_status(x, 250, 2) == (2, 3)
    assert cp.get_signal_status(x, 125, 2) == (1, 3)
    assert cp.get_signal_status(x, 125) == (1, 1)
    assert cp.get_signal_status(x, fs=250, bad_signal_counter=10) == (2, 11)


def test_status_needs_an_array():
    # A list passes the noise test but cannot be shifted by 100.
    with pytest.raises(TypeError):
        cp.get_signal_status(list(QUIET), 125)
    assert cp.get_signal_status(list(OK), 125) == (0, 0)


def test_nan_segment_counts_crossings_around_the_nan():
    x = np.zeros(625)
    x[np.arange(24) * 20 + 5] = 200.0   # 48 crossings
    x[600] = np.nan                      # and two more
    assert ref.crossings(x) == 50
    assert cp.get_signal_status(x, 125, 2) == (2, 3)


def test_each_step_looks_the_next_up_in_the_module(monkeypatch):
    # A replaced band information reaches the noise test through the feature function...
    monkeypatch.setattr(cp, "compute_band_power_information",
                        lambda datum, fs: ([0, 0, 0, 0], [0, 0, 0, 0.5]))
    assert cp.is_signal_noisy(OK, 125) is True
    assert cp.get_signal_status(OK, 125, 4) == (1, 5)
    monkeypatch.undo()
    # ...and a replaced noise test reaches the status, which still counts crossings itself.
    monkeypatch.setattr(cp, "is_signal_noisy", lambda segment, fs: np.bool_(True))
    assert cp.get_signal_status(OK, 125) == (1, 1)
    assert cp.get_signal_status(spikes(25), 125, 2) == (2, 3)
    monkeypatch.setattr(cp, "is_signal_noisy", lambda segment, fs: [])
    assert cp.get_signal_status(QUIET, 125, 3) == (0, 0)
