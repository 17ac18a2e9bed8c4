"""signal_tools' offline filters against the scipy code they replace, in one run: one hour
of six-channel EEG (125 Hz) through the zero-phase band-pass (butter_bandpass_filter) and
the causal EEG chain (preprocess_eeg), one call each, against scipy.signal.filtfilt /
lfilter on the same array (target: no slower; median over interleaved rounds, minimum beside
it). Band powers: bench_band_powers.py."""
import pathlib
import statistics
import sys
import time

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick  # noqa: E402

from zyvratoolkit.utils import signal_tools as st  # noqa: E402

FS = 125
CHANNELS = 6
REPEATS = pick(7, 1)
SECONDS = pick(3600, 60)


def eeg(seconds, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * FS)) / FS
    rows = []
    for ch in range(CHANNELS):
        pink = signal.lfilter([1.0], [1.0, -0.97], rng.standard_normal(t.size)) * 8
        rows.append(pink + 15 * np.sin(2 * np.pi * 10 * t + ch) + 30 * np.sin(2 * np.pi * 50 * t)
                    + 120.0)
    return np.array(rows)


def medians(runs, repeats=REPEATS):
    """Median and minimum seconds of each run over `repeats` rounds that take turns, so that a
    busy machine slows them alike."""
    times = [[] for _ in runs]
    for _ in range(repeats):
        for k, run in enumerate(runs):
            start = time.perf_counter()
            run()
            times[k].append(time.perf_counter() - start)
    return [(statistics.median(t), min(t)) for t in times]


def report(label, ours, ref, target):
    (mo, lo), (mr, lr) = ours, ref
    ratio = mr / mo
    print(f"   {label}: ours {mo * 1e3:9.3f} ms ({lo * 1e3:.3f})   scipy {mr * 1e3:9.3f} ms"
          f" ({lr * 1e3:.3f})   speed-up {ratio:6.2f}x (target >= {target}x) [median (min)]",
          flush=True)
    return [label] if ratio < target else []


def main():
    hour = eeg(SECONDS)
    b, a = signal.butter(4, [0.5, 40], btype="band", fs=FS)
    ours, ref = medians([lambda: st.butter_bandpass_filter(hour, 0.5, 40, FS, 4),
                         lambda: signal.filtfilt(b, a, hour)])
    assert np.allclose(st.butter_bandpass_filter(hour, 0.5, 40, FS, 4), signal.filtfilt(b, a, hour),
                       rtol=0, atol=1e-9 * np.abs(hour).max())
    failed = report("1 h x 6 ch zero-phase band-pass (order 4)", ours, ref, 1)

    def scipy_eeg_chain(x):
        for f0, q in ((60, 12), (50, 10), (25, 5)):
            x = signal.filtfilt(*signal.iirnotch(f0, q, FS), x)
        return signal.lfilter(*signal.iirfilter(2, [2.0 / FS, 40.0 / FS], btype="bandpass",
                                                ftype="butter"), x)

    ours, ref = medians([lambda: st.preprocess_eeg(hour, FS), lambda: scipy_eeg_chain(hour)])
    failed += report("1 h x 6 ch preprocess_eeg (3 notches + causal band-pass)", ours, ref, 1)
    return failed


if __name__ == "__main__":
    finish(main())
