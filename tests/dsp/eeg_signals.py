"""EEG-like test signals: broadband noise with a 1/f tilt, alpha and beta rhythms, mains
hum, a slow drift, a DC offset and an electrode step, in microvolts."""
import numpy as np
from scipy.signal import lfilter


def eeg_like(seconds=10.0, fs=125, channels=None, seed=0, hum_hz=50.0):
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
    x = x + 120.0  # electrode offset
    step = np.zeros(n)
    step[n // 3 :] = 40.0  # electrode pop
    return x + step


def scale(x):
    """The signal's scale for tolerances: its largest magnitude."""
    return float(np.max(np.abs(x)))
