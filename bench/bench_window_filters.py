"""One-second chunks of six-channel EEG (125 Hz) through a 50 Hz notch plus a 0.5-40 Hz
band-pass, one WindowFilter chain per channel, against the scipy equivalent: the same
filters applied with scipy.signal.lfilter, each carrying its own zi from chunk to chunk."""
import copy
import time

import numpy as np
from scipy import signal

FS = 125
CHANNELS = 6
SECONDS = 600
REPEATS = 7


def eeg(seconds=SECONDS, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(seconds * FS) / FS
    rows = []
    for ch in range(CHANNELS):
        pink = signal.lfilter([1.0], [1.0, -0.95], rng.standard_normal(t.size)) * 4
        rows.append(pink + 20 * np.sin(2 * np.pi * 10 * t) + 15 * np.sin(2 * np.pi * 50 * t + ch)
                    + 800.0)
    return np.array(rows)


def best_per_chunk(runs, chunks):
    """Best time per chunk of each run, the runs interleaved so that a busy machine slows
    them alike."""
    best = [float("inf")] * len(runs)
    for _ in range(REPEATS):
        for k, run in enumerate(runs):
            start = time.perf_counter()
            run(chunks)
            best[k] = min(best[k], (time.perf_counter() - start) / len(chunks))
    return best


def main():
    x = eeg()
    chunks = [x[:, i:i + FS] for i in range(0, x.shape[1], FS)]
    designs = [signal.iirnotch(50, 30, FS), signal.butter(4, [0.5, 40], "band", fs=FS)]

    for name in ("zyvratoolkit.utils.SlidingFilters_focus", "zyvratoolkit.utils.SlidingFilters"):
        sf = __import__(name, fromlist=["WindowFilter"])

        def ours(chunks):
            template = sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, FS),
                                        sf.WindowButterBandpassFilter(4, 0.5, 40, FS)])
            chains = [copy.deepcopy(template) for _ in range(CHANNELS)]
            out = []
            for c in chunks:
                out.append([chains[ch].filter_data(c[ch]) for ch in range(CHANNELS)])
            return out

        def reference(chunks):
            zs = [[signal.lfilter_zi(b, a) for b, a in designs] for _ in range(CHANNELS)]
            out = []
            for c in chunks:
                rows = []
                for ch in range(CHANNELS):
                    y = c[ch]
                    for k, (b, a) in enumerate(designs):
                        y, zs[ch][k] = signal.lfilter(b, a, y, zi=zs[ch][k])
                    rows.append(y)
                out.append(rows)
            return out

        # Same work: the outputs agree before anything is timed (state-carrying recursion,
        # rounding differences only).
        got = np.array(ours(chunks[:20]))
        want = np.array(reference(chunks[:20]))
        assert np.allclose(got, want, rtol=0, atol=1e-9 * np.abs(x).max())

        t_ours, t_ref = best_per_chunk([ours, reference], chunks)
        print(f"   {name.rsplit('.', 1)[1]}: notch+band-pass chains, 6 ch x 1 s chunk: "
              f"ours {t_ours * 1e6:8.1f} us/chunk   scipy lfilter+zi {t_ref * 1e6:8.1f} us/chunk"
              f"   ratio {t_ref / t_ours:5.1f}x", flush=True)


if __name__ == "__main__":
    main()
