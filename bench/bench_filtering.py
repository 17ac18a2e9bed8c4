"""signal_tools against the scipy/numpy code it replaces, in one run:
  1. one hour of six-channel EEG (125 Hz) through the zero-phase band-pass
     (butter_bandpass_filter) and the causal EEG chain (preprocess_eeg), one call each,
     against scipy.signal.filtfilt / lfilter on the same array (target: no slower);
  2. compute_band_powers on 2-second windows against numpy-style scipy.fft + simpson
     (target: at least 5x faster)."""
import time

import numpy as np
from scipy import signal
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson

from zyvratoolkit.utils import signal_tools as st

FS = 125
CHANNELS = 6
REPEATS = 3


def eeg(seconds, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * FS)) / FS
    rows = []
    for ch in range(CHANNELS):
        pink = signal.lfilter([1.0], [1.0, -0.97], rng.standard_normal(t.size)) * 8
        rows.append(pink + 15 * np.sin(2 * np.pi * 10 * t + ch) + 30 * np.sin(2 * np.pi * 50 * t)
                    + 120.0)
    return np.array(rows)


def best(run, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def report(label, ours, ref, target):
    ratio = ref / ours
    print(f"   {label}: ours {ours * 1e3:9.3f} ms   scipy {ref * 1e3:9.3f} ms   "
          f"speed-up {ratio:6.2f}x (target >= {target}x)", flush=True)


def scipy_band_powers(datum, fs, bands=(0.5, 4, 8, 13), normalize=True):
    mag = np.abs(fft(datum))
    freqs = fftfreq(len(datum), 1 / fs)
    keep = (freqs <= fs / 2.0) & (freqs >= 0)
    mag, freqs = mag[keep], freqs[keep]
    total = simpson(mag, x=freqs)
    out = []
    for i in range(1, len(bands)):
        sel = (freqs <= bands[i]) & (freqs >= bands[i - 1])
        value = simpson(mag[sel], x=freqs[sel])
        out.append(value / total if normalize else value)
    return out


def main():
    hour = eeg(3600)
    b, a = signal.butter(4, [0.5, 40], btype="band", fs=FS)
    ours = best(lambda: st.butter_bandpass_filter(hour, 0.5, 40, FS, 4))
    ref = best(lambda: signal.filtfilt(b, a, hour))
    assert np.allclose(st.butter_bandpass_filter(hour, 0.5, 40, FS, 4), signal.filtfilt(b, a, hour),
                       rtol=0, atol=1e-9 * np.abs(hour).max())
    report("1 h x 6 ch zero-phase band-pass (order 4)", ours, ref, 1)

    def scipy_eeg_chain(x):
        for f0, q in ((60, 12), (50, 10), (25, 5)):
            x = signal.filtfilt(*signal.iirnotch(f0, q, FS), x)
        return signal.lfilter(*signal.iirfilter(2, [2.0 / FS, 40.0 / FS], btype="bandpass",
                                                ftype="butter"), x)

    ours = best(lambda: st.preprocess_eeg(hour, FS))
    ref = best(lambda: scipy_eeg_chain(hour))
    report("1 h x 6 ch preprocess_eeg (3 notches + causal band-pass)", ours, ref, 1)

    windows = [w for w in eeg(600, seed=3)[0].reshape(-1, 2 * FS)]
    assert np.allclose(st.compute_band_powers(windows[0], FS), scipy_band_powers(windows[0], FS),
                       rtol=1e-12)
    ours = best(lambda: [st.compute_band_powers(w, FS) for w in windows]) / len(windows)
    ref = best(lambda: [scipy_band_powers(w, FS) for w in windows]) / len(windows)
    report("compute_band_powers per 2 s window", ours, ref, 5)


if __name__ == "__main__":
    main()
