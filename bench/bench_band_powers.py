"""compute_band_powers against scipy's band powers (scipy.fft, fftfreq mask and
scipy.integrate.simpson: tests/reference/spectra.py), per window, in one run, at the window
lengths callers use: 2 s and 30 s at 125 Hz (250, 3750), the same plus one sample (251,
3761), and lengths with a large prime factor (1009, 10007, 37501 = 5 min). Median time per
window over the rounds (minimum beside it). Targets: no slower than scipy at every length,
at least 5x on the 2-s window (N = 250)."""
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick  # noqa: E402
from reference.signals import eeg_like  # noqa: E402
from reference.spectra import band_powers as scipy_band_powers  # noqa: E402

from zyvratoolkit.utils import signal_tools as st  # noqa: E402

FS = 125
LENGTHS = pick([250, 251, 1009, 3750, 3761, 10007, 37501], [250, 1009])
TARGETS = {250: 5.0}  # others: 1.0
ROUNDS = pick(15, 1)
BATCH_SECONDS = 0.02  # work per round and function, so short windows are timed in batches


def per_window(fns, windows):
    """Times per window of each function, one list per function; the rounds interleave the
    functions so that a busy machine slows them alike."""
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            for w in windows:
                fn(w)
            times[k].append((time.perf_counter() - t0) / len(windows))
    return times


def main():
    print(f"{'N':>6} {'ours ms/window med (min)':>25} {'scipy ms/window med (min)':>26}"
          f" {'ratio med (min)':>16} {'target':>7}")
    failed = []
    for n in LENGTHS:
        signal = eeg_like(seconds=max(60.0, 2 * n / FS), fs=FS, seed=n)
        # Enough distinct windows for a round to take about BATCH_SECONDS in scipy.
        t0 = time.perf_counter()
        scipy_band_powers(signal[:n], FS)
        count = pick(int(min(200, max(1, BATCH_SECONDS / (time.perf_counter() - t0)))), 2)
        starts = np.linspace(0, signal.size - n, count).astype(int)
        windows = [signal[s:s + n].copy() for s in starts]
        for w in windows[:5]:
            np.testing.assert_allclose(st.compute_band_powers(w, FS), scipy_band_powers(w, FS),
                                       rtol=1e-12)
        t_ours, t_ref = per_window([lambda w: st.compute_band_powers(w, FS),
                                    lambda w: scipy_band_powers(w, FS)], windows)
        mo, mr = statistics.median(t_ours), statistics.median(t_ref)
        lo, lr = min(t_ours), min(t_ref)
        target = TARGETS.get(n, 1.0)
        if mr / mo < target:
            failed.append(n)
        print(f"{n:6} {mo * 1e3:15.4f} ({lo * 1e3:7.4f}) {mr * 1e3:16.4f} ({lr * 1e3:7.4f})"
              f" {mr / mo:8.2f}x ({lr / lo:5.2f}x) {target:6.0f}x", flush=True)
    if failed:
        print(f"   below target at N = {', '.join(map(str, failed))}", flush=True)
    return failed


if __name__ == "__main__":
    finish(main())
