"""Body and breathing paths against numpy/scipy editions of the same work, in one run.

preprocess_data_online: one-second windows of four EEG rows (4 x 125 at 125 Hz), each row
through its own DC-blocking chain, then the artefact cleaner on the whole window (one block
of 125 samples), as the stream acquisition runs it once a second. The reference is the same
step written with scipy.signal.lfilter (state carried from window to window) and the numpy
edition of the cleaner's clamp (tests/reference/cleaning.py). Time per window in interleaved
rounds, judged on the median of the per-round ratios (bench/compare.py)."""
import copy
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import HEADER, finish, interleaved, pick, row  # noqa: E402
from reference import cleaning  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.STATE.algorithms import sleep_helpers  # noqa: E402
from zyvratoolkit.utils import SlidingFilters as sf  # noqa: E402
from zyvratoolkit.utils.asr_reduced import ASR  # noqa: E402

FS = 125
ROWS = 4
SECONDS = pick(120, 42)  # the cleaner has work from second 40 on
# Measured under load (builds and test runs on all 8 cores): 8.2-9.5x. 5x keeps 40% under the
# lowest.
TARGET = 5.0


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
    # One run is a stream's worth of windows; the judged ratio compares whole runs.
    t_ours, t_ref = interleaved([ours_run, reference_run], rounds=15, calls=1)
    row("preprocess_data_online 4x125", TARGET, [t / len(windows) for t in t_ours],
        [t / len(windows) for t in t_ref])


if __name__ == "__main__":
    print(HEADER)
    bench_preprocess()
    finish()
