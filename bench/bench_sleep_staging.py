"""SleepBundle.get_prediction per 30-second epoch beside the same staging written in
numpy/scipy as a user writes it for speed (bench/staging_reference.py: every step over the
four staging channels at once, filter designs made once, the stage network's interpreter
driven directly through its native calls), in one run, the two taking turns in interleaved
rounds and judged on the median of the per-round ratios (bench/compare.py). The literal steps
(tests/reference/staging.py: one channel at a time, scipy lfilter chains with carried state,
the feature and spectrogram references, the interpreter's tensors allocated and described on
every call) are timed in the same rounds and shown beside. The network is the tests' stand-in
(tests/fixtures/staging.py), the artefact cleaner returns its blocks as they are and the
quality model answers "usable" at once, so the figure is the staging's own work. Target: at
least 0.8x the strong reference. Epochs per second printed. --quick: a few epochs, with the
check that all three agree."""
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
from compare import HEADER, finish, interleaved, pick, row  # noqa: E402
from fixtures.staging import MODULE, load_resources  # noqa: E402
from private_models import served  # noqa: E402
from reference import staging as ref  # noqa: E402
from staging_reference import StrongStaging, direct_network  # noqa: E402

# Measured under load (builds and test runs on all 8 cores): 1.11-1.19x the staging written
# for speed. Both sides spend an epoch in the same kind of work (four channels' filters,
# spectra and the network), so parity is what ours can promise; 0.8x keeps 28% under the
# lowest. (Against the literal steps it runs 11-12x, which is shown beside.)
TARGET = 0.8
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
    loaded = load_resources(pathlib.Path(tempfile.mkdtemp(prefix="bench_staging_")))
    with served(loaded.resources):
        return importlib.import_module(MODULE)


def sides(sb):
    """Ours, the strong reference and the literal steps, each with a network of its own."""
    ours = sb.SleepBundle(Usable())
    ours.asr = Identity()
    strong = StrongStaging(direct_network(sb.SleepBundle(Usable()).model.model_interpreter),
                           Identity(), lambda row: 1, random.uniform)  # the quality: usable
    literal = ref.StagingReference(
        InterpreterNetwork(sb.SleepBundle(Usable()).model.model_interpreter), Identity(),
        Usable(), random.uniform)
    return ours, strong, literal


def main():
    sb = load_module()
    night = ref.simulated_night([0, 1, 1, 2, 2, 3, 1, 0], FS, seed=3)
    epochs = night.shape[1] // N
    scores = [0.9, 0.9, 0.9, 0.9]

    # All three agree epoch by epoch before anything is timed.
    bundles = sides(sb)
    for e in range(pick(epochs, 3)):
        x = night[:, e * N:(e + 1) * N]
        got = []
        for bundle in bundles:
            random.seed(e)
            got.append(bundle.get_prediction(x, e, scores))
        for other in got[1:]:
            assert got[0][0] == other[0], (e, got[0][0], other[0])
            # The same network on float32 inputs from chains equal to ~1e-10: rounding only.
            np.testing.assert_allclose(got[0][2], other[2], rtol=0, atol=1e-5)
            assert abs(got[0][1] - other[1]) <= 1e-5

    def stepper(bundle):
        count = [0]

        def step():
            e = count[0]
            count[0] += 1
            k = e % epochs
            bundle.get_prediction(night[:, k * N:(k + 1) * N], e, scores)
        return step

    ours, strong, literal = (stepper(b) for b in sides(sb))
    rounds, calls = pick((12, 25), (1, 1))
    t_ours, t_strong, t_literal = interleaved([ours, strong, literal], rounds=rounds, calls=calls)
    print(HEADER)
    row(f"get_prediction, {rounds * calls} epochs", TARGET, t_ours, t_strong, t_literal)
    print(f"epochs per second: ours {1 / statistics.median(t_ours):.0f}, strong reference"
          f" {1 / statistics.median(t_strong):.0f}, literal steps"
          f" {1 / statistics.median(t_literal):.0f}", flush=True)


if __name__ == "__main__":
    main()
    finish()
