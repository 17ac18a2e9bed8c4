"""compute_band_powers against scipy's band powers (scipy.fft, fftfreq mask and
scipy.integrate.simpson: tests/reference/spectra.py), per window, in one run, at the window
lengths callers use: 2 s and 30 s at 125 Hz (250, 3750), the same plus one sample (251,
3761), and lengths with a large prime factor (1009, 10007, 37501 = 5 min). Time per window
in interleaved rounds, judged on the median of the per-round ratios (bench/compare.py).
Targets: no slower than scipy at every length, at least 5x on the 2-s window (N = 250)."""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import HEADER, Cycle, finish, interleaved, pick, row  # noqa: E402
from reference.signals import eeg_like  # noqa: E402
from reference.spectra import band_powers as scipy_band_powers  # noqa: E402

from zyvratoolkit.utils import signal_tools as st  # noqa: E402

FS = 125
LENGTHS = pick([250, 251, 1009, 3750, 3761, 10007, 37501], [250, 1009])
# Measured under load (builds and test runs on all 8 cores): 30-43x on the 2-s window, the one a
# stream computes every second, where the native path pays most; 5x keeps a wide margin and still
# says so. At the other lengths the transform itself dominates both sides (1.26-1.48x at 10007 and
# 37501), so the promise there is no slower than scipy, 20% under the lowest.
TARGETS = {250: 5.0}  # others: 1.0
BATCH_SECONDS = 0.02  # work per round and side, so short windows are timed in batches


def main():
    print(HEADER)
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
        ours, theirs = Cycle(windows), Cycle(windows)
        t_ours, t_ref = interleaved([lambda: st.compute_band_powers(ours(), FS),
                                     lambda: scipy_band_powers(theirs(), FS)],
                                    rounds=15, calls=count)
        row(f"N = {n}", TARGETS.get(n, 1.0), t_ours, t_ref)


if __name__ == "__main__":
    main()
    finish()
