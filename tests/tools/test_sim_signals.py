"""What the simulated headband measures in its realistic modes (tools/sim_headband/signals.py),
judged with scipy's Welch spectrum: EEG in microvolts with alpha when the eyes are closed and
the stages of the scripted night, an accelerometer with gravity and breathing, a PPG pulse at a
heart's rate, nothing near the EDF export's limit; the test patterns unchanged."""
import numpy as np
import pytest
import scipy.signal

from reference.spectra import peak_frequency
from sim_headband import protocol, signals

EEG_FS, IMU_FS, PPG_FS = protocol.RATES["eeg"], protocol.RATES["imu"], protocol.RATES["ppg"]
EDF_LIMIT = 32767


def band_power(x, fs, low, high):
    f, p = scipy.signal.welch(x, fs, nperseg=int(4 * fs), axis=0)
    keep = (f >= low) & (f <= high)
    return p[keep].sum(axis=0)


@pytest.fixture(scope="module")
def minute():
    """One minute of each realistic mode (the night from its first deep sleep on)."""
    deep = 60.0 * (8 + 6 + 20) + 60.0  # a minute into the first N3
    out = {}
    for mode, start in (("eyes_closed", 0.0), ("eyes_open", 0.0), ("night", deep)):
        out[mode] = {s: signals.block(mode, s, 0, int(60 * protocol.RATES[s]), start)
                     for s in ("eeg", "imu", "ppg")}
    return out


@pytest.mark.parametrize("mode", ["eyes_closed", "eyes_open", "night"])
def test_values_are_in_the_units_and_ranges_of_a_head(minute, mode):
    eeg, imu, ppg = (minute[mode][s] for s in ("eeg", "imu", "ppg"))
    assert eeg.dtype == np.int64 and eeg.shape == (int(60 * EEG_FS), 6)
    rms = eeg.std(axis=0)
    # scalp EEG: tens of microvolts (deep sleep's slow waves up to about a hundred)
    assert np.all(rms > 4) and np.all(rms < 60), rms
    assert np.abs(eeg).max() < 400
    # the accelerometer holds gravity: 256 counts per g
    magnitude = np.linalg.norm(imu, axis=1)
    assert abs(magnitude.mean() - 256) < 8
    # PPG: a large steady level with a small pulse, below the EDF limit
    assert np.all(ppg > 5000) and np.all(ppg < EDF_LIMIT)
    assert np.all(ppg.std(axis=0) < 0.03 * ppg.mean(axis=0))


def test_alpha_with_the_eyes_closed_blocked_with_them_open(minute):
    closed, opened = minute["eyes_closed"]["eeg"], minute["eyes_open"]["eeg"]
    alpha_closed = band_power(closed, EEG_FS, 8, 12)
    alpha_open = band_power(opened, EEG_FS, 8, 12)
    # behind the ears (ch3, ch6) most clearly
    assert np.all(alpha_closed[[2, 5]] > 4 * alpha_open[[2, 5]])
    for ch in range(6):
        f = peak_frequency(closed[:, ch], EEG_FS, 2, 30, seconds=8)
        assert 8.5 <= f <= 11.5, (ch, f)
    # the rest of the spectrum falls with frequency (a 1/f background)
    low, high = band_power(opened, EEG_FS, 1, 3), band_power(opened, EEG_FS, 30, 40)
    assert np.all(low > 3 * high)


def test_the_night_follows_its_script():
    assert [signals.stage_at(60.0 * m) for m in (1, 10, 20, 40, 75, 88)] == \
        ["W", "N1", "N2", "N3", "N2", "REM"]
    total = 60.0 * sum(m for m, _ in signals.NIGHT)
    assert 7 * 3600 <= total <= 9 * 3600
    assert {s for _, s in signals.NIGHT} == set(signals.STAGES)

    def epoch(stage):
        """The middle 30 s of the first stretch of `stage`."""
        start = 0.0
        for minutes, s in signals.NIGHT:
            if s == stage:
                return signals.block("night", "eeg", 0, int(30 * EEG_FS),
                                     start + 30.0 * minutes - 15.0)[:, 2]
            start += 60.0 * minutes

    shares = {}
    for stage in signals.STAGES:
        x = epoch(stage)
        total_power = band_power(x, EEG_FS, 0.5, 40)
        shares[stage] = {name: band_power(x, EEG_FS, lo, hi) / total_power
                         for name, (lo, hi) in {"delta": (0.5, 4), "theta": (4, 8),
                                                "alpha": (8, 12), "sigma": (12, 15)}.items()}
    assert shares["N3"]["delta"] > 0.6 and shares["N3"]["delta"] > shares["N2"]["delta"]
    assert shares["N2"]["delta"] > shares["W"]["delta"]
    assert shares["W"]["alpha"] > 2 * max(shares[s]["alpha"] for s in ("N2", "N3"))
    assert shares["N2"]["sigma"] > 2 * shares["REM"]["sigma"]     # spindles
    assert shares["REM"]["theta"] > shares["W"]["theta"]


@pytest.mark.parametrize("mode,bpm", [("eyes_closed", 64), ("night", 56)])
def test_ppg_pulse_and_heart_rate(minute, mode, bpm):
    ppg = minute[mode]["ppg"].astype(float)
    for col in range(3):
        f = peak_frequency(ppg[:, col], PPG_FS, 0.5, 3.0)
        # Welch bins of 0.05 Hz: 3 beats a minute
        assert abs(60 * f - bpm) <= 3.5, (col, 60 * f)
    rates = [signals.vital(mode, "hr", i) for i in range(60)]
    assert abs(np.mean(rates) - bpm) < 2 and max(rates) - min(rates) >= 2  # swings with breath
    assert {signals.vital(mode, "spo2", i) for i in range(60)} <= {97, 98}


@pytest.mark.parametrize("mode", ["eyes_closed", "night"])
def test_accelerometer_breathing(minute, mode):
    imu = minute[mode]["imu"].astype(float)
    f = peak_frequency(imu[:, 1], IMU_FS, 0.1, 1.0)
    assert 0.15 <= f <= 0.35  # 9 to 21 breaths a minute


def test_posture_upright_awake_on_the_back_at_night(minute):
    awake, night = minute["eyes_closed"]["imu"].mean(axis=0), minute["night"]["imu"].mean(axis=0)
    assert awake[1] > 240          # +y up
    assert night[2] < -240         # on the back


def test_samples_are_a_function_of_their_index():
    whole = signals.block("night", "eeg", 100, 90, 5000.0)
    parts = np.vstack([signals.block("night", "eeg", 100 + 9 * i, 9, 5000.0) for i in range(10)])
    # packet by packet as the simulator sends them, or in one go: elementwise numpy and row
    # sums of a fixed length, so the same values to the bit
    np.testing.assert_array_equal(whole, parts)


def test_the_test_patterns_are_unchanged():
    for stream, sample in (("eeg", protocol.eeg_sample), ("imu", protocol.imu_sample),
                           ("ppg", protocol.ppg_sample)):
        got = signals.block("pattern", stream, 7, 30)
        np.testing.assert_array_equal(got, [sample(7 + j) for j in range(30)])
    assert signals.vital("pattern", "hr", 3) == protocol.hr_value(3)
    assert signals.vital("pattern", "spo2", 3) == protocol.spo2_value(3)


def test_an_unknown_mode_is_refused():
    with pytest.raises(ValueError, match="unknown signals 'noise'"):
        signals.block("noise", "eeg", 0, 9)
