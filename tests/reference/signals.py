"""EEG-like test signals shared by the tests and the benchmarks: broadband noise with a 1/f
tilt, alpha and beta rhythms, mains hum, a slow drift, a DC offset and an electrode step."""
import numpy as np
from scipy.signal import lfilter


def eeg_like(seconds=10.0, fs=125, channels=None, seed=0, hum_hz=50.0, offset=120.0,
             step=40.0, channel_offset=0.0, gain=1.0):
    """Microvolt-scale by default; `gain` scales everything but the offsets (counts of a
    converter), `channel_offset` shifts channel k by k times that value. One channel gives
    shape (n,), several give (channels, n)."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * fs))
    shape = (n,) if channels is None else (channels, n)
    t = np.arange(n) / fs
    white = rng.standard_normal(shape)
    # 1/f-like background: white noise through a leaky integrator.
    pink = lfilter([1.0], [1.0, -0.97], white, axis=-1)
    x = 8.0 * pink + 4.0 * rng.standard_normal(shape)
    x = x + 15.0 * np.sin(2 * np.pi * 10.0 * t + 0.3)  # alpha
    x = x + 5.0 * np.sin(2 * np.pi * 21.0 * t)  # beta
    x = x + 30.0 * np.sin(2 * np.pi * hum_hz * t)  # mains hum
    x = x + 50.0 * np.sin(2 * np.pi * 0.2 * t)  # drift
    jump = np.zeros(n)
    jump[n // 3:] = step  # electrode pop
    x = gain * x + offset + gain * jump
    if channels is not None and channel_offset:
        x = x + channel_offset * np.arange(channels)[:, None]
    return x


def scale(x):
    """The signal's scale for tolerances: its largest magnitude."""
    return float(np.max(np.abs(x)))
