"""Eye events beside numpy/scipy doing the same work (tests/reference/eye.py), in one run:
gaze_finder.detect_gaze on successive 4 s windows (500 samples) of a gaze stream, the module
chains carried from window to window against scipy lfilter stages carried the same way
(target 10x), and gaze_tracker's GazeFinder.get_gaze on the same windows against scipy's
butter, filtfilt and find_peaks (target 10x). Median time per call over interleaved rounds
(minimum beside it); what the calls print goes to the null device. Exits with status 1 when a
path is below its target; --quick runs every path once on a short stream, checks the results
agree and judges no speed."""
import contextlib
import os
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import pick, report  # noqa: E402
from reference import eye as ref  # noqa: E402

from zyvratoolkit.STATE.algorithms import gaze_finder as gf  # noqa: E402

N = 500
STRIDE = 62


def gaze_windows(seconds=60, seed=41):
    lf5, rf6 = ref.eog_pair(seconds, ref.looks(seconds, seed), seed=seed)
    return [(lf5[e - N:e].copy(), rf6[e - N:e].copy(), e / 125)
            for e in range(N, len(lf5) + 1, STRIDE)]


class Stream:
    """Feeds successive windows to one detector, round and round; the grouping state is
    carried as a detector carries it."""

    def __init__(self, windows, detect, chains=None):
        self.windows, self.detect, self.chains = windows, detect, chains
        self.k = 0
        self.lap = 0.0
        self.state = ([], [], -0.75)
        self.params = dict(gf.lf5_rf6_gaze_params)
        self.min_dist = self.params.pop("min_dist_from_prev")

    def __call__(self):
        l, r, end = self.windows[self.k]
        offset = end + self.lap
        self.k += 1
        if self.k == len(self.windows):
            self.k, self.lap = 0, self.lap + 1000.0
        args = (l, r, 125, *self.state, offset, self.min_dist)
        out = (self.detect(self.chains, *args, **self.params) if self.chains
               else self.detect(*args, **self.params))
        self.state = out[1:]
        return out[0]


def tracker_reference(l, r):
    """The tracker's get_gaze as numpy/scipy, printing its lines."""
    code, k, wl, wr = ref.tracker_gaze(l, r)
    if k is None:
        print("Unknown Gaze")
        return code
    print("eogl_deflection: ", wl, " ;eogr_deflection: ", wr)
    if code == 1:
        print("Leftward Gaze")
    elif code == -1:
        print("Rightward Gaze")
    return code


def gaze_cases(windows):
    for c in ("base_filter_eog", "eogl_filter", "eogr_filter"):
        getattr(gf, c).initialize_filter_params()
    ours, theirs = Stream(windows, gf.detect_gaze), Stream(windows, ref.detect_gaze,
                                                          ref.GazeChains())
    # One pass over the stream first: the same codes, so both sides do the same work.
    assert [ours() for _ in windows] == [theirs() for _ in windows]
    cases = [("detect_gaze 500", 10, ours, theirs)]
    from zyvratoolkit.STATE.algorithms import gaze_tracker as gt
    tracker = gt.GazeFinder()
    it = iter(range(10**9))
    assert all(tracker.get_gaze(l, r) == ref.tracker_gaze(l, r)[0] for l, r, _ in windows)

    def pick():
        return windows[next(it) % len(windows)]

    cases.append(("tracker get_gaze 500", 10, lambda: tracker.get_gaze(*pick()[:2]),
                  lambda: tracker_reference(*pick()[:2])))
    return cases


def main():
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        cases = gaze_cases(gaze_windows(pick(60, 12)))
    failed = report(cases, quiet=True, rounds=15, calls=20)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
