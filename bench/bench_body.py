"""Body and breathing paths against numpy/scipy editions of the same work, in one run.

preprocess_data_online: one-second windows of four EEG rows (4 x 125 at 125 Hz), each row
through its own DC-blocking chain, then the artefact cleaner on the whole window (one block
of 125 samples), as the stream acquisition runs it once a second. The reference is the same
step written with scipy.signal.lfilter (state carried from window to window) and the numpy
edition of the cleaner's clamp (tests/reference/cleaning.py)."""
import copy
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick  # noqa: E402
from reference import cleaning  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.STATE.algorithms import sleep_helpers  # noqa: E402
from zyvratoolkit.utils import SlidingFilters as sf  # noqa: E402
from zyvratoolkit.utils.asr_reduced import ASR  # noqa: E402

FS = 125
ROWS = 4
SECONDS = pick(120, 42)  # the cleaner has work from second 40 on
ROUNDS = pick(15, 1)
TARGETS = {"preprocess_data_online": 5.0}


def per_call(runs, calls):
    """Median and minimum time per call of each run, the rounds interleaving the runs so
    that a busy machine slows them alike."""
    times = [[] for _ in runs]
    for _ in range(ROUNDS):
        for k, run in enumerate(runs):
            t0 = time.perf_counter()
            run()
            times[k].append((time.perf_counter() - t0) / calls)
    return [(statistics.median(t), min(t)) for t in times]


def bench_preprocess():
    ref = eeg_like(80.0, FS, channels=ROWS, seed=1, offset=0.0, step=0.0)
    ref = ref * np.array([1.0, 2.0, 4.0, 8.0])[:, None]
    stream = eeg_like(SECONDS, FS, channels=ROWS, seed=2) * np.array([1.0, 2.0, 4.0, 8.0])[:, None]
    stream[:2, 40 * FS:41 * FS] += 500.0  # some windows get cleaned
    windows = [stream[:, i:i + FS] for i in range(0, stream.shape[1], FS)]

    asr = ASR(fs=FS, window_len_s=0.5)
    asr.fit(ref)
    asr.zi_ = None
    clamp = cleaning.ClampReference().fit(ref)
    template = sf.WindowFilter([sf.DCBlockingFilter()])

    def ours_run(out=None):
        chains = [copy.deepcopy(template) for _ in range(ROWS)]
        for w in windows:
            y = sleep_helpers.preprocess_data_online(w, FS, filters=chains, asr=asr,
                                                     asr_window_len_s=1)
            if out is not None:
                out.append(y)

    def reference_run(out=None):
        chains = [cleaning.LfilterChain([cleaning.dc_design()]) for _ in range(ROWS)]
        for w in windows:
            y = cleaning.preprocess_data_online(w, FS, filters=chains, asr=clamp,
                                                asr_window_len_s=1)
            if out is not None:
                out.append(y)

    # Same work: the outputs agree before anything is timed.
    got, want = [], []
    ours_run(got)
    reference_run(want)
    np.testing.assert_allclose(np.hstack(got), np.hstack(want), rtol=0,
                               atol=1e-9 * np.abs(stream).max())
    return per_call([ours_run, reference_run], len(windows))


def main():
    failed = []
    for name, bench in [("preprocess_data_online", bench_preprocess)]:
        (mo, lo), (mr, lr) = bench()
        target = TARGETS[name]
        verdict = "ok" if mr / mo >= target else "BELOW TARGET"
        if mr / mo < target:
            failed.append(name)
        print(f"   {name} (4 x 125, four DC chains + cleaner): ours {mo * 1e6:7.1f} us "
              f"({lo * 1e6:.1f})   numpy/scipy {mr * 1e6:7.1f} us ({lr * 1e6:.1f})   "
              f"ratio {mr / mo:5.1f}x ({lr / lo:.1f}x)   target {target:.0f}x {verdict}",
              flush=True)
    if failed:
        print(f"   below target: {', '.join(failed)}", flush=True)
    return failed


if __name__ == "__main__":
    finish(main())
