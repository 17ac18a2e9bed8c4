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
# Ours ran at 24-30x scipy on the 2-s window with the machine loaded: 5x keeps a wide margin
# and still says that the short window, the one a stream computes every second, is where the
# native path pays. At the other lengths the spectrum itself dominates both sides (1.2-1.3x
# at 37501 under load), so the promise there is no slower than scipy, held with about 20%
# to spare at the longest.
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
