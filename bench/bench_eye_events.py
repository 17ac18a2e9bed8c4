"""Eye events beside numpy/scipy doing the same work (tests/reference/eye.py and eye_events.py),
in one run:
- eye_gesture's BlinkFinder.get_blink on 31-sample windows of an ear-side stream with blinks,
  against the detector as a numpy/scipy user writes it for speed (both channels through each
  lfilter stage in one call, the histories in a preallocated buffer that doubles) and the
  steps as they read beside it (target 4x);
- the same detector after 8 hours of history against itself after one minute: the history
  must not make a call slower (target: at most 1.5 times the cost, a ratio of 0.67);
- gaze_finder.detect_gaze on successive 4 s windows (500 samples) of a gaze stream, the module
  chains carried from window to window, against scipy lfilter stages carried the same way as
  a numpy/scipy user writes them for speed (both channels demeaned into one preallocated
  two-row buffer, each notch one call over both channels end to end, the band-pass one
  two-row call) and the steps as they read beside it (each stage on each channel; target 7x);
- gaze_tracker's GazeFinder.get_gaze on the same windows against scipy's butter, filtfilt and
  find_peaks (target 10x);
- eye_gesture's GazeFinder.get_gaze on 4 s windows whose channels pass the quality gate by
  their anti-correlation (quality preprocessing, the gate, detect_gaze), the detector built
  from encrypted stand-in resources, against both channels preprocessed in one two-row pass
  and the steps per channel beside it (target 7x).
Time per call in interleaved rounds, judged on the median of the per-round ratios
(bench/compare.py); what the calls print goes to the null device. Exits with status 1 when a
path is below its target; --quick runs every path once on a short stream, checks the results
agree and judges no speed."""
import contextlib
import io
import os
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick, report  # noqa: E402
from private_models import served  # noqa: E402
from reference import eye as ref  # noqa: E402
from reference import eye_events as ev  # noqa: E402

from zyvratoolkit.STATE.algorithms import gaze_finder as gf  # noqa: E402

N = 500
STRIDE = 62
BLINK = 31
CHAINS = ("base_filter_eog", "eogl_filter", "eogr_filter")


def reset_chains():
    for c in CHAINS:
        getattr(gf, c).initialize_filter_params()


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
    reset_chains()
    ours = Stream(windows, gf.detect_gaze)
    strong = Stream(windows, ref.detect_gaze, ref.GazeChainsJoint())
    literal = Stream(windows, ref.detect_gaze, ref.GazeChains())
    # One pass over the stream first: the same codes, so all sides do the same work.
    codes = [ours() for _ in windows]
    assert codes == [strong() for _ in windows] == [literal() for _ in windows]
    assert any(codes)
    # Measured under load (builds and test runs on all 8 cores): detect_gaze 9.8-14.7x, the tracker
    # 22-35x. 7x keeps about 30% under detect_gaze's lowest; the tracker's 10x over half.
    cases = [("detect_gaze 500", 7, ours, strong, literal)]
    from zyvratoolkit.STATE.algorithms import gaze_tracker as gt
    tracker = gt.GazeFinder()
    it = iter(range(10**9))
    assert all(tracker.get_gaze(l, r) == ref.tracker_gaze(l, r)[0] for l, r, _ in windows)

    def pick_window():
        return windows[next(it) % len(windows)]

    cases.append(("tracker get_gaze 500", 10, lambda: tracker.get_gaze(*pick_window()[:2]),
                  lambda: tracker_reference(*pick_window()[:2])))
    return cases


# ---- blinks ----------------------------------------------------------------------------------

class Feeder:
    """Hands a detector the 31-sample windows of a stream, round and round."""

    def __init__(self, windows, detector):
        self.windows, self.detector, self.k = windows, detector, 0

    def __call__(self):
        l, r = self.windows[self.k % len(self.windows)]
        self.k += 1
        self.detector.get_blink(l, r)

    def feed(self, count):
        for _ in range(count):
            self()


def blink_cases(seconds, history_h):
    from zyvratoolkit.STATE.algorithms import eye_gesture as eg

    left, right = ev.blink_pair(seconds, ev.blink_train(seconds, seed=8), seed=8)
    windows = [(left[s:s + BLINK].copy(), right[s:s + BLINK].copy())
               for s in range(0, len(left) - BLINK + 1, BLINK)]
    ours, strong, literal = (Feeder(windows, d) for d in
                             (eg.BlinkFinder(), ev.BlinkStream(), ev.BlinkFinder()))
    # A minute of stream first on every side: the same regions and blinks, so both sides do
    # the same work from here on.
    minute = 125 * 60 // BLINK
    for f in (ours, strong, literal):
        f.feed(minute)
    assert ours.detector.detected_blink_indices == strong.detector.detected
    assert ours.detector.detected_blink_indices == literal.detector.detected
    assert ours.detector.candidate_blink_regions == literal.detector.regions
    assert len(literal.detector.detected) >= 5
    # Measured under load (builds and test runs on all 8 cores): 5.9-9.0x; 4x keeps 30% under the
    # lowest.
    cases = [("get_blink 31", 4, ours, strong, literal)]

    # The same detector with hours of history behind it against one with a minute.
    long = Feeder(windows, eg.BlinkFinder())
    long.feed(int(history_h * 3600 * 125) // BLINK)
    assert long.detector.detected_blink_indices[:len(literal.detector.detected)] == \
        literal.detector.detected
    note = (f"   history: {len(long.detector.blink_eogl_hist):,} samples a channel against "
            f"{len(ours.detector.blink_eogl_hist):,}; its ratio is the cost at one minute "
            f"over the cost after {history_h:g} h (at least 1/1.5)")
    # Measured 1.00-1.05: the history costs nothing; at most 1.5 times the cost allows a third for
    # load.
    cases.append((f"get_blink after {history_h:g} h", 1 / 1.5, long, ours))
    return cases, note


# ---- the gaze detector behind its quality gate ----------------------------------------------

MEANS = np.array([40.0, 120.0, 3.0, 8.0, 0.6, 0.1])
STDS = np.array([15.0, 60.0, 1.5, 4.0, 0.2, 0.05])


def gaze_finder(folder, quality):
    """eye_gesture's GazeFinder built from stand-in resources encrypted with a key made here."""
    from fixtures.model_resources import ModelResources
    from models.standins import build_gaze_sqc_model

    from zyvratoolkit.STATE.algorithms import eye_gesture as eg

    data, _ = build_gaze_sqc_model(quality.weights, quality.bias)
    res = ModelResources(pathlib.Path(folder) / "model_files")
    sub = "utils/gaze_sqc_model"
    res.add("gaze_sqc_model.tflite", data, sub)
    res.add("gaze_sqc_model_feature_means.npy", MEANS, sub)
    res.add("gaze_sqc_model_feature_stds.npy", STDS, sub)
    with served(res):
        return eg.GazeFinder()


class GateFeeder:
    """Hands a gaze detector the windows of a stream with i_segment at each window's end,
    round and round, the stream's time line going on (1000 s further each lap)."""

    def __init__(self, windows, detector):
        self.windows, self.detector, self.k = windows, detector, 0

    def __call__(self):
        l, r, end = self.windows[self.k % len(self.windows)]
        self.detector.i_segment = end + 125_000 * (self.k // len(self.windows))
        self.k += 1
        self.detector.get_gaze(l, r)


def gate_cases(seconds):
    from models.standins import GazeQuality

    quality = GazeQuality(np.array([0, 0, 0, 0, 0, 1.0], np.float32), np.float32(-4.0))
    with tempfile.TemporaryDirectory() as folder:
        ours = gaze_finder(folder, quality)
    lf5, rf6 = ev.gaze_session(seconds, seed=1, quiet=(), burst=(0.0, 0.0))
    windows = ev.gaze_windows(lf5, rf6)
    reset_chains()
    sides = [GateFeeder(windows, d) for d in (
        ours, ev.GazeFinder(quality, MEANS, STDS, gf.lf5_rf6_gaze_params, record=False),
        ev.GazeFinder(quality, MEANS, STDS, gf.lf5_rf6_gaze_params, record=False,
                      two_rows=False))]
    # One pass first: every window passes by correlation, and all three find the same gaze.
    for _ in windows:
        for side in sides:
            side()
    outcomes = sides[1].detector.outcomes
    assert outcomes["correlation"] == len(windows), outcomes
    assert ours.detections == sides[1].detector.detections == sides[2].detector.detections
    assert len(ours.detections) >= pick(3, 1)
    # Measured under load (builds and test runs on all 8 cores): 9.4-12x; 7x keeps 25% under the
    # lowest.
    return [("eye_gesture get_gaze gate 500", 7, *sides)]


def main():
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        cases = gaze_cases(gaze_windows(pick(60, 12)))
    report(cases, quiet=True, rounds=15, calls=20)
    with contextlib.redirect_stdout(io.StringIO()):
        cases = gate_cases(pick(60.0, 20.0))
    report(cases, quiet=True, rounds=15, calls=20)
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        cases, note = blink_cases(pick(600.0, 90.0), pick(8.0, 0.05))
    print(note, flush=True)
    report(cases, quiet=True, rounds=15, calls=50)


if __name__ == "__main__":
    main()
    finish()
