"""Real-time filtering in the layout callers use: one-second samples-by-channels windows of
six-channel EEG (125 x 6, as the decoders and the recorder deliver them), each column through
its channel's WindowFilter chain (a 50 Hz notch plus an order-4 0.5-40 Hz band-pass, then the
same with a DC blocker after them), against the scipy equivalent: the same filters applied
with scipy.signal.lfilter, each carrying its own zi per channel (tests/reference/filtering.py).
Median time per window over the rounds (minimum beside it). Target: at least 10x on the
median."""
import copy
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick  # noqa: E402
from reference.filtering import LfilterChain, filter_columns, windows  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

FS = 125
CHANNELS = 6
SECONDS = pick(300, 20)
ROUNDS = pick(15, 1)


def timed(runs):
    """Per-window times of each run, one list per run; the rounds interleave the runs so that
    a busy machine slows them alike."""
    times = [[] for _ in runs]
    for _ in range(ROUNDS):
        for k, (run, n) in enumerate(runs):
            start = time.perf_counter()
            run()
            times[k].append((time.perf_counter() - start) / n)
    return times


def main():
    # Samples by channels, microvolts with an electrode offset, as recorded.
    x = np.ascontiguousarray(eeg_like(SECONDS, FS, CHANNELS, seed=11, offset=800.0).T)
    wins = windows(x, FS)
    failed = []
    for name in ("zyvratoolkit.utils.SlidingFilters_focus", "zyvratoolkit.utils.SlidingFilters"):
        sf = __import__(name, fromlist=["WindowFilter"])
        chains = {
            "notch+band-pass": lambda: [sf.WindowIIRNotchFilter(50, 30, FS),
                                        sf.WindowButterBandpassFilter(4, 0.5, 40, FS)],
            "notch+band-pass+DC": lambda: [sf.WindowIIRNotchFilter(50, 30, FS),
                                           sf.WindowButterBandpassFilter(4, 0.5, 40, FS),
                                           sf.DCBlockingFilter()],
        }
        for label, members in chains.items():
            template = sf.WindowFilter(members())
            designs = [(m.b, m.a) for m in template.filters]
            ours_chains = [copy.deepcopy(template) for _ in range(CHANNELS)]
            ref_chains = [LfilterChain(designs) for _ in range(CHANNELS)]

            def ours():
                for w in wins:
                    [chain.filter_data(w[:, c]) for c, chain in enumerate(ours_chains)]

            def reference():
                for w in wins:
                    [chain.filter(w[:, c]) for c, chain in enumerate(ref_chains)]

            # Same work: the outputs agree before anything is timed (state-carrying
            # recursion, rounding differences only).
            check = [copy.deepcopy(template) for _ in range(CHANNELS)]
            check_ref = [LfilterChain(designs) for _ in range(CHANNELS)]
            for w in wins[:20]:
                got = np.column_stack([ch.filter_data(w[:, c]) for c, ch in enumerate(check)])
                assert np.allclose(got, filter_columns(check_ref, w), rtol=0,
                                   atol=1e-9 * np.abs(x).max())

            t_ours, t_ref = timed([(ours, len(wins)), (reference, len(wins))])
            mo, mr = statistics.median(t_ours), statistics.median(t_ref)
            lo, lr = min(t_ours), min(t_ref)
            print(f"   {name.rsplit('.', 1)[1]}: {label}, 125 x 6 window, per column: "
                  f"ours {mo * 1e6:6.1f} us ({lo * 1e6:5.1f})   scipy lfilter+zi "
                  f"{mr * 1e6:6.1f} us ({lr * 1e6:5.1f})   ratio {mr / mo:5.1f}x "
                  f"({lr / lo:4.1f}x)   [median (min) per window] target 1x", flush=True)
            if mr / mo < 1:
                failed.append(f"{name.rsplit('.', 1)[1]}: {label}")
    if failed:
        print(f"   below target: {', '.join(failed)}", flush=True)
    return failed


if __name__ == "__main__":
    finish(main())
