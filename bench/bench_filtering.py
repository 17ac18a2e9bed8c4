"""signal_tools' offline filters against the scipy code they replace, in one run: one hour
of six-channel EEG (125 Hz) through the zero-phase band-pass (butter_bandpass_filter) and
the causal EEG chain (preprocess_eeg), one call each, against scipy.signal.filtfilt /
lfilter on the same array (target: no slower; interleaved rounds, judged on the median of the
per-round ratios: bench/compare.py). Band powers: bench_band_powers.py."""
import pathlib
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import HEADER, finish, interleaved, pick, row  # noqa: E402

from zyvratoolkit.utils import signal_tools as st  # noqa: E402

FS = 125
CHANNELS = 6
SECONDS = pick(3600, 60)
# Measured under load (builds and test runs on all 8 cores): the band-pass 2.4-2.7x, the chain
# 2.2-3.7x; no slower than scipy keeps over half under the lowest of each.
BANDPASS_TARGET = 1.0
CHAIN_TARGET = 1.0


def eeg(seconds, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * FS)) / FS
    rows = []
    for ch in range(CHANNELS):
        pink = signal.lfilter([1.0], [1.0, -0.97], rng.standard_normal(t.size)) * 8
        rows.append(pink + 15 * np.sin(2 * np.pi * 10 * t + ch) + 30 * np.sin(2 * np.pi * 50 * t)
                    + 120.0)
    return np.array(rows)


def main():
    hour = eeg(SECONDS)
    b, a = signal.butter(4, [0.5, 40], btype="band", fs=FS)
    assert np.allclose(st.butter_bandpass_filter(hour, 0.5, 40, FS, 4), signal.filtfilt(b, a, hour),
                       rtol=0, atol=1e-9 * np.abs(hour).max())
    print(HEADER)
    row("zero-phase band-pass 1h x 6", BANDPASS_TARGET,
        *interleaved([lambda: st.butter_bandpass_filter(hour, 0.5, 40, FS, 4),
                      lambda: signal.filtfilt(b, a, hour)], rounds=9, calls=1))

    def scipy_eeg_chain(x):
        for f0, q in ((60, 12), (50, 10), (25, 5)):
            x = signal.filtfilt(*signal.iirnotch(f0, q, FS), x)
        return signal.lfilter(*signal.iirfilter(2, [2.0 / FS, 40.0 / FS], btype="bandpass",
                                                ftype="butter"), x)

    row("preprocess_eeg 1h x 6", CHAIN_TARGET,
        *interleaved([lambda: st.preprocess_eeg(hour, FS), lambda: scipy_eeg_chain(hour)],
                     rounds=9, calls=1))


if __name__ == "__main__":
    main()
    finish()
