"""The model-based focus calculator beside Python editions of the same work, in one run:
- calculate_focus_score per window, the feature extraction stubbed and the three TensorFlow
  Lite stand-ins of the tests run for real: at least 2x a numpy/scipy edition driving the same
  interpreters directly (indices and shapes read once; the score steps with numpy.nanmean,
  scipy.signal.lfilter carrying its state and numpy.mean);
- TensorFlowLiteModelHandler.predict: at least 0.9x the interpreter driven from Python
  the strongest way (index and shape read once, reshape, astype, set_tensor, invoke,
  get_tensor), though the handler reads its descriptions per call and checks that neither it
  nor the interpreter has replaced a method; it writes the input into the interpreter's own
  tensor and runs the interpreter's native wrapper where that cannot be told from the public
  methods. The handler's own steps in Python (descriptions read per call, reshape to the
  described shape) beside;
- Focus_Calculator_v2.epochs: at least 3x the literal steps (transpose, reshape, squeeze,
  scikit-image's view_as_windows, squeeze), and no slower than numpy's own strided view of
  the same windows.
Time per call in interleaved rounds, judged on the median of the per-round ratios
(bench/compare.py).

    python bench/bench_focus_next.py           # exits 1 when a path is below its target
    python bench/bench_focus_next.py --quick   # each path once: agreement only, no targets
"""
import itertools
import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "models"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import numpy as np  # noqa: E402
from compare import finish, pick, report  # noqa: E402
from reference.focus_models import ModelFocusReference  # noqa: E402
from skimage.util import view_as_windows  # noqa: E402
from standins import FOCUS_TFLITE_MODELS, build_focus_tflite_model  # noqa: E402

from zyvratoolkit.STATE.algorithms import focus_next  # noqa: E402
from zyvratoolkit.utils.params import BETA_PERCENTILE_VALUES  # noqa: E402


class StubFeatures:
    """Feature extraction replaced by a cycle of ready windows (18 x 1 and 6 x 1 columns,
    ratios, low beta, movement flag), so the timing is the scoring's own."""

    def __init__(self, windows):
        self.cycle = itertools.cycle(windows)
        self.current = None

    def feature_calc(self, eeg):
        self.current = next(self.cycle)
        return self.current[:3]

    def imu_feature_calc(self, imu):
        return self.current[3:]


def stub_windows(count=16, seed=0):
    rng = np.random.default_rng(seed)
    t = BETA_PERCENTILE_VALUES
    return [(rng.normal(0, 1.5, (18, 1)), rng.uniform(0.5, 2.0, 3),
             np.float64(rng.uniform(t[0], t[100])), rng.normal(0, 1.5, (6, 1)),
             np.bool_(k % 5 == 0)) for k in range(count)]


class CopyingLoader:
    """Hands out a fresh copy of a plain model file per request, as decryption would."""

    def __init__(self, folder):
        self.folder = folder
        self.tmp_paths = []

    def load_encrypted_file(self, model_name, subdirectory):
        fd, path = tempfile.mkstemp(suffix=".tflite")
        os.close(fd)
        shutil.copyfile(self.folder / model_name, path)
        self.tmp_paths.append(path)
        return path


def calculator(folder, windows):
    """A Focus_Calculator_v2 built by its constructor on the plain stand-ins and the stub."""
    saved = focus_next.enc_loader, focus_next.FocusFeatureCalc
    focus_next.enc_loader = CopyingLoader(folder)
    focus_next.FocusFeatureCalc = lambda: StubFeatures(windows)
    try:
        return focus_next.Focus_Calculator_v2()
    finally:
        focus_next.enc_loader, focus_next.FocusFeatureCalc = saved


def python_predict(h, features):
    """TensorFlowLiteModelHandler.predict step by step in Python."""
    if h.interpreter is None:
        raise ValueError("Model not loaded")
    input_array = features if isinstance(features, np.ndarray) else np.array(
        [list(features.values())])
    input_shape = None if h.input_details is None else h.input_details[0]["shape"]
    if input_shape is None:
        raise ValueError("Could not determine model input shape")
    input_data = input_array.reshape(input_shape)
    h.interpreter.set_tensor(h.input_details[0]["index"], input_data.astype(np.float32))
    h.interpreter.invoke()
    return h.interpreter.get_tensor(h.output_details[0]["index"])


def direct(interpreter):
    """The interpreter driven directly: its input's index and shape and its output's index
    read once; per call the sequence reshaped, cast to float32, set, run and read."""
    detail = interpreter.get_input_details()[0]
    index, shape = detail["index"], tuple(int(d) for d in detail["shape"])
    out = interpreter.get_output_details()[0]["index"]
    set_tensor, invoke, get_tensor = interpreter.set_tensor, interpreter.invoke, \
        interpreter.get_tensor

    def run(x):
        set_tensor(index, x.reshape(shape).astype(np.float32))
        invoke()
        return get_tensor(out)
    return run


def python_epochs(data, num_epoch=5):
    d1 = data.T
    d1 = d1.reshape((d1.shape[0], 1, d1.shape[1]))
    n_feature = data.shape[0]
    d1 = np.squeeze(d1)
    return np.squeeze(view_as_windows(d1, (num_epoch, n_feature)))


def numpy_epochs(data, num_epoch=5):
    """The same windows as numpy's strided view of the transposed matrix."""
    t = data.T
    return np.lib.stride_tricks.as_strided(
        t, (t.shape[0] - num_epoch + 1, num_epoch, t.shape[1]),
        (t.strides[0], t.strides[0], t.strides[1]), writeable=True)


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench_focus_next_"))
    try:
        for name in FOCUS_TFLITE_MODELS:
            (folder / name).write_bytes(build_focus_tflite_model(name)[0])
        windows = stub_windows()
        calc = calculator(folder, windows)
        handlers = [calc.model_handler_1, calc.model_handler_2, calc.model_handler_3]
        ref = ModelFocusReference([direct(h.interpreter) for h in handlers],
                                  StubFeatures(windows), BETA_PERCENTILE_VALUES)
        eeg, imu = np.zeros((6, 250)), np.zeros((100, 3))
        for k in range(pick(40, 12)):  # past the warm-up; the two agree window by window
            ours, theirs = calc.calculate_focus_score(eeg, imu), ref.score(eeg, imu)
            assert np.isclose(ours, theirs, rtol=1e-9, atol=0), (k, ours, theirs)

        x = np.random.default_rng(1).normal(size=(5, 18))
        h = calc.model_handler_1
        drive = direct(h.interpreter)
        assert np.array_equal(h.predict(x), python_predict(h, x))
        assert np.array_equal(h.predict(x), drive(x))

        data = np.random.default_rng(2).normal(size=(18, 40))
        assert np.array_equal(calc.epochs(data), python_epochs(data))
        assert np.array_equal(calc.epochs(data), numpy_epochs(data))

        # Measured under load (builds and test runs on all 8 cores): calculate_focus_score
        # 2.9-3.7x, predict 1.17-1.22x the interpreter driven directly, epochs 42-47x and 7.5-9.0x.
        # predict's target is 0.9x, 23% under its lowest: it does the direct driver's work plus its
        # checks, so parity is what it can promise, less a margin for load. The others keep 30% or
        # more.
        cases = [
            ("calculate_focus_score", 2.0, lambda: calc.calculate_focus_score(eeg, imu),
             lambda: ref.score(eeg, imu)),
            ("handler predict (5 x 18)", 0.9, lambda: h.predict(x), lambda: drive(x),
             lambda: python_predict(h, x)),
            ("epochs vs view_as_windows", 3.0, lambda: calc.epochs(data),
             lambda: python_epochs(data)),
            ("epochs vs numpy strided view", 1.0, lambda: calc.epochs(data),
             lambda: numpy_epochs(data), lambda: python_epochs(data)),
        ]
        report(cases, rounds=15, calls=100)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
    finish()
