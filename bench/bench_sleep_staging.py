"""SleepBundle.get_prediction per 30-second epoch beside the numpy/scipy edition of the same
steps (tests/reference/staging.py: scipy lfilter chains with carried state, the feature and
spectrogram references, Welch, filtfilt, find_peaks) that runs the same TensorFlow Lite
interpreter step by step, in one run: 1,200 epochs on each side, interleaved in rounds. The
network is the tests' stand-in (tests/fixtures/staging.py), the artefact cleaner returns its
blocks as they are and the quality model answers "usable" at once, so the figure is the
staging's own work. Target 3x (exits 1 below it); epochs per second printed.
--quick: a few epochs, with the check that both sides agree."""
import os
import pathlib
import random
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import importlib  # noqa: E402

import numpy as np  # noqa: E402
from compare import QUICK, pick, timed  # noqa: E402
from fixtures.model_resources import installed  # noqa: E402
from fixtures.staging import MODULE, load_resources  # noqa: E402
from reference import staging as ref  # noqa: E402

TARGET = 3.0
FS = 125
N = 3750
USABLE = np.array([[0.1, 0.9]], dtype=np.float32)


class Identity:
    def transform(self, block):
        return block


class Usable:
    def predict(self, rows):
        return USABLE


class InterpreterNetwork:
    """The stage network's predict written out on the interpreter the bundle holds."""

    def __init__(self, interpreter):
        self.interpreter = interpreter

    def predict(self, spectrogram, features):
        it = self.interpreter
        it.allocate_tensors()
        spectrogram_detail = it.get_input_details()[1]
        features_detail = it.get_input_details()[0]
        stages_detail, onset_detail = it.get_output_details()[:2]
        it.set_tensor(spectrogram_detail["index"], [spectrogram.squeeze().astype(np.float32)])
        it.set_tensor(features_detail["index"], [features.squeeze().astype(np.float32)])
        it.invoke()
        return (it.get_tensor(stages_detail["index"]).squeeze(),
                it.get_tensor(onset_detail["index"]).squeeze())


def load_module():
    from zyvratoolkit.utils import model_store
    loaded = load_resources(pathlib.Path(tempfile.mkdtemp(prefix="bench_staging_")))
    saved = model_store.key
    model_store.key = loaded.resources.key
    try:
        with installed(loaded.resources):
            return importlib.import_module(MODULE)
    finally:
        model_store.key = saved


def pair(sb):
    ours = sb.SleepBundle(Usable())
    ours.asr = Identity()
    theirs = ref.StagingReference(InterpreterNetwork(ours.model.model_interpreter), Identity(),
                                  Usable(), random.uniform)
    return ours, theirs


def main():
    sb = load_module()
    night = ref.simulated_night([0, 1, 1, 2, 2, 3, 1, 0], FS, seed=3)
    epochs = night.shape[1] // N
    scores = [0.9, 0.9, 0.9, 0.9]

    # Both sides agree epoch by epoch before anything is timed.
    ours, theirs = pair(sb)
    for e in range(pick(epochs, 3)):
        x = night[:, e * N:(e + 1) * N]
        random.seed(e)
        got = ours.get_prediction(x, e, scores)
        random.seed(e)
        want = theirs.get_prediction(x, e, scores)
        assert got[0] == want[0], (e, got[0], want[0])
        # The same interpreter on float32 inputs from chains equal to ~1e-10: rounding only.
        np.testing.assert_allclose(got[2], want[2], rtol=0, atol=1e-5)
        assert abs(got[1] - want[1]) <= 1e-5

    ours, theirs = pair(sb)
    count = {"ours": 0, "theirs": 0}

    def step(side, bundle):
        e = count[side]
        count[side] += 1
        k = e % epochs
        bundle.get_prediction(night[:, k * N:(k + 1) * N], e, scores)

    rounds, calls = pick((12, 100), (1, 3))
    t_ours, t_ref = timed([lambda: step("ours", ours), lambda: step("theirs", theirs)],
                          rounds=rounds, calls=calls)
    mo, mr = statistics.median(t_ours), statistics.median(t_ref)
    ratio = mr / mo
    print(f"{'path':<34} {'ours ms (epochs/s)':>20} {'reference ms (epochs/s)':>25}"
          f" {'ratio':>7} {'target':>7}")
    print(f"{'get_prediction, ' + str(rounds * calls) + ' epochs':<34} {mo * 1e3:>8.2f} "
          f"({1 / mo:>7.1f}) {mr * 1e3:>14.2f} ({1 / mr:>7.1f}) {ratio:>6.1f}x {TARGET:>6g}x",
          flush=True)
    if ratio < TARGET and not QUICK:
        print("   below target: get_prediction", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
