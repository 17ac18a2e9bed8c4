"""The staging's per-channel measures in the core (REM features, Welch signal-to-noise,
stability, channel weight, stage smoothing) against their numpy/scipy editions, through the
private module _core_sleep."""
import numpy as np
import pytest

from reference import staging as ref
from reference.signals import eeg_like

core = pytest.importorskip("zyvratoolkit._core_sleep")

FS = 125
N = 3750


def _eog(seed, saccades=12):
    """Slow eye movements and saccade steps over EEG-like background, 30 s at 125 Hz."""
    rng = np.random.default_rng(seed)
    x = 0.3 * eeg_like(seconds=30, fs=FS, seed=seed, offset=0, step=0, hum_hz=60)
    steps = np.zeros(N)
    for start in rng.integers(0, N - 100, saccades):
        steps[start:] += rng.choice([-1, 1]) * rng.uniform(40, 120)
    return x + steps + 20 * np.sin(2 * np.pi * 0.4 * np.arange(N) / FS)


def _placed(positions, n=N, height=10.0):
    x = np.zeros(n)
    for k, p in enumerate(positions):
        x[p] = height + k * 0.01  # tie-free
    return x


SIGNALS = {
    "zeros": np.zeros(N),
    "2 Hz sine": 50 * np.sin(2 * np.pi * 2 * np.arange(N) / FS),
    "1 Hz sine": 30 * np.sin(2 * np.pi * 1 * np.arange(N) / FS),
    "eog with saccades": _eog(1),
    "eog, few saccades": _eog(2, saccades=2),
    "eeg-like": eeg_like(seconds=30, fs=FS, seed=3),
    "odd length": _eog(4)[:3749],
}


@pytest.mark.parametrize("name", list(SIGNALS))
def test_rem_features_match_scipy(name):
    x = SIGNALS[name]
    amplitude, frequency, duration, frequency_of_bursts = core.rem_features(x, FS)
    want = ref.rem_features(x, FS)
    # filtfilt of an order-2 band-pass and one FFT: rounding far below 1e-9 of the values.
    assert amplitude == pytest.approx(want["amplitude"], rel=1e-9, abs=1e-12)
    assert frequency == want["frequency"]
    if want["burst_duration"] == 0:
        assert duration is None and frequency_of_bursts is None
    else:
        assert duration == pytest.approx(want["burst_duration"], rel=1e-9)
        assert frequency_of_bursts == pytest.approx(want["burst_frequency"], rel=1e-9)


def test_rem_features_of_the_examples():
    assert core.rem_features(np.zeros(N), FS) == (0.0, 0.0, None, None)
    # The band-passed 2 Hz sine peaks at bin 60 (2 Hz) of the 1/30 Hz grid.
    assert core.rem_features(SIGNALS["2 Hz sine"], FS)[1] == 2.0
    assert core.dominant_frequency(SIGNALS["2 Hz sine"], FS) == pytest.approx(2.0, abs=1e-12)


@pytest.mark.parametrize("positions,spacing", [
    ([100, 200, 350], 1.0),       # intervals 0.8 s and 1.2 s
    ([500], None),                # a single peak
    ([1000, 1062], 62 / FS),      # 62 samples apart: both kept
    ([1000, 1061], None),         # 61 apart: only the higher one
    ([], None),
])
def test_peak_spacing_examples(positions, spacing):
    x = _placed(positions)
    got = core.mean_peak_spacing(x, FS)
    assert (got is None) == (spacing is None)
    if spacing is not None:
        assert got == pytest.approx(spacing, rel=1e-12)
        assert got == pytest.approx(ref.burst_duration(x, FS), rel=1e-12)
        assert 1 / got == pytest.approx(ref.burst_frequency(x, FS), rel=1e-12)
    else:
        assert ref.burst_duration(x, FS) == 0


def test_peaks_are_scipys_with_the_std_height_and_truncated_distance():
    for x in SIGNALS.values():
        for fs in (FS, 100.0, 2.5):
            np.testing.assert_array_equal(core.rem_peaks(x, fs), ref._peaks(x, fs))


def test_a_rate_below_2_hz_is_refused_by_the_peak_search():
    with pytest.raises(ValueError, match="`distance` must be greater or equal to 1"):
        core.rem_peaks(SIGNALS["1 Hz sine"], 1.9)


@pytest.mark.parametrize("name", list(SIGNALS))
def test_snr_stability_and_weight_match_numpy(name):
    x = SIGNALS[name]
    # Welch means of ~40 bins and short-window std: rounding only, 1e-9 relative.
    assert core.snr_score(x, FS) == pytest.approx(ref.snr_score(x, FS), rel=1e-9, abs=1e-12)
    assert core.stability_score(x, FS) == pytest.approx(ref.stability_score(x, FS), rel=1e-9)
    assert core.channel_weight(x, x, FS) == pytest.approx(ref.channel_weight(x, x, FS),
                                                          rel=1e-9)


def _with_hum(hum_scale, fs=FS):
    t = np.arange(N) / fs
    return 10 * np.sin(2 * np.pi * 8 * t) + hum_scale * np.sin(2 * np.pi * 55 * t)


@pytest.mark.parametrize("hum_scale", [0.0, 0.1, 1.0, 3.0, 10.0, 100.0])
def test_snr_score_over_the_hum_range(hum_scale):
    x = _with_hum(hum_scale)
    got = core.snr_score(x, FS)
    assert 0 <= got <= 1
    assert got == pytest.approx(ref.snr_score(x, FS), rel=1e-9, abs=1e-12)


def test_scores_of_the_examples():
    zeros = np.zeros(N)
    assert core.snr_score(zeros, FS) == 0.0  # minus infinity decibels
    assert core.stability_score(zeros, FS) == 1.0  # 0 / (0 + 1e-10)
    assert core.channel_weight(zeros, zeros, FS) == pytest.approx(0.3, abs=1e-15)
    # No window in 62 samples or fewer.
    assert core.stability_score(np.arange(62.0), FS) == 1.0
    assert core.stability_score(np.arange(63.0), FS) == pytest.approx(
        ref.stability_score(np.arange(63.0), FS), rel=1e-12)
    # Window deviations alternating 1 and 3: cv 0.5, stability 2/3.
    block = np.concatenate([np.tile([1.0, -1.0], 31), np.tile([3.0, -3.0], 31)])
    x = np.tile(block, 20)[:62 * 40]
    halves = core.stability_score(x, FS)
    assert halves == pytest.approx(ref.stability_score(x, FS), rel=1e-12)


@pytest.mark.parametrize("snr,stability,amplitude,weight", [
    (0.5, 0.5, 1.0, 0.65),
    (0.5, 0.5, 5.0, 1.0),
    (0.0, 0.0, 10 / 3, 1.0),
    (0.125, 0.0, 0.0, 0.1),     # 0.05 is raised to the floor
    (0.0, 1.0, 0.0, 0.3),
    (float("nan"), 0.5, 0.5, 1.0),
])
def test_weight_of_scores(snr, stability, amplitude, weight):
    assert core.weight_of_scores(snr, stability, amplitude) == pytest.approx(weight, abs=1e-12)


def test_a_rate_below_4_hz_has_no_stability_step():
    with pytest.raises(ValueError, match="range\\(\\) arg 3 must not be zero"):
        core.stability_score(np.ones(100), 3.9)


@pytest.mark.parametrize("prev,cur,want", [
    ([0.6, 0.2, 0.1, 0.1], [0.6, 0.2, 0.1, 0.1], [0.6, 0.2, 0.1, 0.1]),
    ([0.25] * 4, [0.1, 0.2, 0.3, 0.4], [0.2108, 0.2468, 0.2622, 0.2802]),
    ([0.7, 0.1, 0.1, 0.1], [0.1, 0.1, 0.1, 0.7], [0.3662, 0.0704, 0.0704, 0.4930]),
    ([0.1, 0.1, 0.1, 0.7], [0.7, 0.1, 0.1, 0.1], [0.4444, 0.1587, 0.1587, 0.2381]),
    ([0.1, 0.1, 0.1, 0.7], [0.5, 0.2, 0.2, 0.1], [0.3667, 0.2, 0.1833, 0.25]),
    ([0.3, 0.3, 0.3, 0.1], [0.2, 0.2, 0.1, 0.5], None),   # current REM exactly 0.5: no onset
    ([0.3, 0.2, 0.3, 0.2], [0.1, 0.1, 0.1, 0.7], None),   # previous REM exactly 0.2: no onset
    ([0.1, 0.1, 0.1, 0.7], [0.3, 0.3, 0.2, 0.2], None),   # current REM exactly 0.2: no offset
    ([0.1, 0.2, 0.3, 0.4], [0.0, 0.0, 0.0, 0.0], None),
])
def test_stage_smoothing(prev, cur, want):
    prev, cur = np.array(prev), np.array(cur)
    got = core.smooth_stage_vector(prev, cur)
    # Four products and one sum: rounding only.
    np.testing.assert_allclose(got, ref.smooth(prev, cur), rtol=1e-15, atol=1e-16)
    if want is not None:
        np.testing.assert_allclose(got, want, atol=5e-5)  # the examples' four decimals
