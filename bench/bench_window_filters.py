"""Real-time filtering in the layout callers use: one-second samples-by-channels windows of
six-channel EEG (125 x 6, as the decoders and the recorder deliver them), each column through
its channel's WindowFilter chain (a 50 Hz notch plus an order-4 0.5-40 Hz band-pass, then the
same with a DC blocker after them), against the scipy equivalent: the same filters applied
with scipy.signal.lfilter, each carrying its own zi per channel (tests/reference/filtering.py).
Time per window in interleaved rounds, judged on the median of the per-round ratios
(bench/compare.py). Target: at least 5x."""
import copy
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import HEADER, finish, interleaved, pick, row  # noqa: E402
from reference.filtering import LfilterChain, filter_columns, windows  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

FS = 125
CHANNELS = 6
SECONDS = pick(300, 20)
# Measured under load (builds and test runs on all 8 cores): 6.8-10x scipy's lfilter with its zi
# per channel, every output and state a new array of the caller's own. 5x keeps 26% under the
# lowest and says what the windowed chains are for, where no slower than scipy said nothing.
TARGET = 5.0


def main():
    # Samples by channels, microvolts with an electrode offset, as recorded.
    x = np.ascontiguousarray(eeg_like(SECONDS, FS, CHANNELS, seed=11, offset=800.0).T)
    wins = windows(x, FS)
    print(HEADER)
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

            # A run is the whole stream; the row shows time per window.
            t_ours, t_ref = interleaved([ours, reference], rounds=15, calls=1)
            row(f"{name.rsplit('.', 1)[1]}: {label}", TARGET, [t / len(wins) for t in t_ours],
                [t / len(wins) for t in t_ref])


if __name__ == "__main__":
    main()
    finish()
