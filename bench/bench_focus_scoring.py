"""The band-power focus score against the same steps in numpy/scipy
(tests/reference/focus_score.py), in one run: Focus_Calculator.get_focus on consecutive 2-s
six-channel windows (target 10x; the cleaner is the package's stand-in on our side and its
numpy clamp on the reference side, both fitted on the same reference; the Keras model is a
constant stub on both sides) and power_calculation on one 250-sample row, judged against the
band vector as a competent numpy user writes it for rows of one length (the filter designed
once, rfft, Simpson's rule as one product with weights made once: BandVector), with the
literal steps (a design and scipy's filtfilt and simpson on every call) beside. Time per call
in interleaved rounds, judged on the median of the per-round ratios (bench/compare.py); exits
with status 1 when a path is below its target. `--quick` (bench/compare.py) times each path
once and judges no ratio; the check that both sides agree runs in both modes."""
import contextlib
import io
import os
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import Cycle, finish, pick, report  # noqa: E402
from fixtures.model_resources import ModelResources  # noqa: E402
from models.standins import FOCUS_KERAS, build_keras_models  # noqa: E402
from private_models import served  # noqa: E402
from reference.cleaning import ClampReference, mixed_reference  # noqa: E402
from reference.focus_score import BandVector, FocusReference, band_vector  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

FOLDERS = {"lstm_model_v0.h5": "focus/focus v1.4", "eye_model_v0.h5": "eye_stage"}
FS = 125


class ConstantModel:
    output = np.array([[0.62]], dtype=np.float32)

    def predict(self, x, verbose="auto"):
        return self.output


def calculator(folder):
    """A Focus_Calculator built from stand-in resources, encrypted with a key made here."""
    from zyvratoolkit.STATE.algorithms import focus
    from zyvratoolkit.utils.params import BETA_PERCENTILE_VALUES

    build_keras_models(folder, seed=51, shapes_by_file=FOCUS_KERAS)
    res = ModelResources(pathlib.Path(folder) / "model_files")
    for name, sub in FOLDERS.items():
        res.add(name, pathlib.Path(folder) / name, sub)
    reference = mixed_reference()
    table = np.array(BETA_PERCENTILE_VALUES)
    res.add("asr_ref_data_P100025005_600_680s.npy", reference, "focus/release_0.4")
    res.add("beta_percentile_vals.npy", table, "focus/release_0.4")
    with served(res):
        calc = focus.Focus_Calculator()
    calc.lstm_model = ConstantModel()
    return calc, reference, table


def windows(count):
    """Consecutive 2-s windows of six channels, a few of them with artefacts on the forehead
    rows (noisy by amplitude)."""
    x = eeg_like(2.0 * count, channels=6, seed=4, offset=0.0, step=0.0, gain=0.5)
    out = [x[:, 250 * k:250 * (k + 1)].copy() for k in range(count)]
    for k in range(2, count, 5):
        out[k][0 if k % 2 else 3, 100:104] += 400.0
    return out


def main():
    with tempfile.TemporaryDirectory() as folder:
        calc, reference, table = calculator(folder)
    ref = FocusReference(ClampReference().fit(reference).transform, ConstantModel().predict,
                         table)
    stream = windows(pick(40, 10))
    # Both sides agree on the stream before they are timed (float32 model output: 1e-6); the
    # model joins from the seventh window on.
    with contextlib.redirect_stdout(io.StringIO()):  # the score lines get_focus prints
        for w in stream[:pick(12, 8)]:
            ours, theirs = calc.get_focus(w), ref.get_focus(w)
            assert abs(ours - theirs) <= 1e-6 * abs(theirs), (ours, theirs)
    row = stream[0][0]
    strongest = BandVector(len(row), FS)
    np.testing.assert_allclose(calc.power_calculation(row, FS), band_vector(row), rtol=1e-9)
    np.testing.assert_allclose(strongest(row), band_vector(row), rtol=1e-12)

    ours_w, ref_w = Cycle(stream), Cycle(stream)
    # Measured under load (builds and test runs on all 8 cores): get_focus 18-22x,
    # power_calculation 4.0-7.2x; each target keeps over 40% under the lowest.
    cases = [
        ("get_focus 2-s window", 10.0, lambda: calc.get_focus(ours_w()),
         lambda: ref.get_focus(ref_w())),
        ("power_calculation 250 samples", 1.0, lambda: calc.power_calculation(row, FS),
         lambda: strongest(row), lambda: band_vector(row)),
    ]
    report(cases, quiet=True)


if __name__ == "__main__":
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    main()
    finish()
