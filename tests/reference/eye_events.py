"""numpy/scipy transcriptions of the blink detection and the gaze quality stand-in's features,
and ear-side EOG signals with blinks, shared by the eye-event tests and
bench/bench_eye_events.py."""
import numpy as np

FS = 125


def sqc_features(x, fs):
    """The gaze quality stand-in's six features of a window, in numpy."""
    x = np.asarray(x, dtype=np.float64)
    power = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(len(x), 1 / fs)
    total = power[(f >= 0.5) & (f <= 35)].sum()
    low = power[(f >= 0.5) & (f <= 4)].sum()
    high = power[(f >= 15) & (f <= 35)].sum()
    return np.array([
        np.std(x),
        np.max(np.abs(x)),
        np.mean(np.abs(np.diff(x))),
        np.sum(x[:-1] * x[1:] < 0) / (len(x) / fs),
        low / total if total != 0 else 0.0,
        high / total if total != 0 else 0.0,
    ])
