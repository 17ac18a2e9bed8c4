"""The onset analyser's eye-movement (REM) measures of one EOG channel, against scipy's
band-pass, zero-phase filtering, FFT and peak finder on realistic EOG."""
import numpy as np
import pytest
from scipy.signal import butter, filtfilt, find_peaks

from reference import staging as literal
from reference.signals import eeg_like

KEYS = ["amplitude", "frequency", "burst_duration", "burst_frequency"]


def scipy_rem(eog, fs):
    b, a = butter(2, [0.5, 5], "bandpass", fs=fs)
    x = filtfilt(b, a, eog)
    peaks, _ = find_peaks(x, height=np.std(x), distance=int(0.5 * fs))
    freqs = np.fft.rfftfreq(len(x), 1 / fs)
    spacing = np.mean(np.diff(peaks) / fs) if len(peaks) >= 2 else None
    return x, peaks, {"amplitude": np.std(x), "frequency": freqs[np.argmax(np.abs(np.fft.rfft(x)))],
                      "burst_duration": 0 if spacing is None else spacing,
                      "burst_frequency": 0 if spacing is None else 1 / spacing}


def saccades(fs=125, seconds=30, seed=0):
    """Eye movements: steps of random size and timing, smoothed, on EEG-like background."""
    rng = np.random.default_rng(seed)
    n = int(fs * seconds)
    steps = np.zeros(n)
    steps[rng.choice(n, 40, replace=False)] = rng.normal(0, 80, 40)
    return np.convolve(np.cumsum(steps), np.ones(10) / 10, "same") + eeg_like(seconds, fs,
                                                                           seed=seed)


@pytest.mark.parametrize("fs, seed", [(125, 0), (125, 1), (250, 2), (100, 3)])
def test_rem_features_match_scipy(scripted, fs, seed):
    a, _ = scripted
    eog = saccades(fs, seed=seed)
    x, peaks, want = scipy_rem(eog, fs)
    got = a.compute_rem_features(eog, fs)
    assert list(got) == KEYS and len(peaks) >= 2
    # filtfilt's rounding differs from scipy's by ~1e-12 of the signal's scale; the peaks,
    # spacing and the FFT's top bin are then the same.
    assert abs(got["amplitude"] - want["amplitude"]) <= 1e-9 * np.abs(eog).max()
    for k in KEYS[1:]:
        assert got[k] == pytest.approx(want[k], rel=1e-12), k
    assert all(type(v) is np.float64 for v in got.values())
    assert a._compute_dominant_frequency(x, fs) == want["frequency"]
    assert a._compute_burst_duration(signal=x, fs=fs) == pytest.approx(want["burst_duration"],
                                                                       rel=1e-12)
    assert a._compute_burst_frequency(x, fs) == pytest.approx(want["burst_frequency"], rel=1e-12)


def test_edge_cases(scripted):
    a, _ = scripted
    zero = a.compute_rem_features(np.zeros(3750), 125)
    assert zero == {"amplitude": 0.0, "frequency": 0.0, "burst_duration": 0, "burst_frequency": 0}
    assert type(zero["burst_duration"]) is int and type(zero["burst_frequency"]) is int
    t = np.arange(3750) / 125
    sine = a.compute_rem_features(np.sin(2 * np.pi * t), 125)
    assert sine["frequency"] == 1.0
    assert sine["burst_duration"] == pytest.approx(1.0, abs=0.01)
    assert sine["burst_frequency"] == pytest.approx(1.0, abs=0.01)
    two = np.zeros(400)
    two[[100, 300]] = 1.0
    assert a._compute_burst_duration(two, 125) == 200 / 125
    assert a._compute_burst_frequency(two, 125) == 125 / 200
    with pytest.raises(ValueError):
        a.compute_rem_features(np.zeros(3750), 10)  # 5 Hz is not below half the rate
    with pytest.raises(ValueError):
        a.compute_rem_features(np.zeros(10), 125)  # too short for the zero-phase filter


# Rates the analyser's literal scipy and numpy steps refuse: scipy's design takes None as
# "no rate" and then finds 5 Hz above Nyquist, refuses a list, and reads text with float(), so
# that the first division by the rate refuses it.
BAD_RATES = [None, "125", [125]]
MEASURES = [("compute_rem_features", literal.rem_features),
            ("_compute_dominant_frequency", literal.dominant_frequency),
            ("_compute_burst_duration", literal.burst_duration),
            ("_compute_burst_frequency", literal.burst_frequency)]


@pytest.mark.parametrize("fs", BAD_RATES, ids=repr)
@pytest.mark.parametrize("method, steps", MEASURES, ids=[m for m, _ in MEASURES])
def test_a_bad_rate_fails_as_the_literal_steps_do(scripted, method, steps, fs):
    a, _ = scripted
    eog = saccades(125, seed=4)
    with pytest.raises(Exception) as want:
        steps(eog, fs)
    with pytest.raises(Exception) as got:
        getattr(a, method)(eog, fs)
    assert type(got.value) is want.type, (got.value, want.value)
    assert "Unable to cast" not in str(got.value)
