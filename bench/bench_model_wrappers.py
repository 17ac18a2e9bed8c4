"""Model wrappers against the same TensorFlow Lite interpreter driven directly from Python, in
one run: PPG_IMU_MODEL.predict (12 named inputs), IMU_SLEEP_SCORING_MODEL.predict (8 inputs),
SQC_MODEL.predict on a list of 14 features and the stage network's predict, each at least 0.85x
the interpreter driven the strongest way (tensor indices and shapes read once, each
input converted, limited and written into the interpreter's own input tensor in one numpy
call, one run, the outputs read). The Python edition of the wrapper's own steps (descriptions
read per call, names looked up, set_tensor) is timed beside. The networks are the linear
TensorFlow Lite stand-ins of the tests (tests/models/standins.py), built here with TensorFlow,
so the model's own run is small and the ratio shows the wrapper's work. Time per call in
interleaved rounds, judged on the median of the per-round ratios (bench/compare.py)."""
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "models"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import numpy as np  # noqa: E402
from compare import finish, report  # noqa: E402
from standins import FAMILY, build_family_model, build_stage_network, serving  # noqa: E402

from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import (  # noqa: E402
    Sleep_Stage_Nets as nets,
    model_runner as mr,
)


# Measured under load (builds and test runs on all 8 cores), against the interpreter driven
# directly: PPG_IMU 1.15-1.46x, IMU_SLEEP 1.25-1.60x, SQC 1.42-1.53x, the stage network 1.11-1.91x.
# A wrapper does the direct driver's work plus its own checks, so parity is what it can promise;
# 0.85x keeps 23% under the lowest.
TARGET = 0.85


def interpreter(path):
    try:
        from ai_edge_litert.interpreter import Interpreter
    except ImportError:
        Interpreter = mr.tf.lite.Interpreter
    return Interpreter(model_path=str(path))


def wrapper(name, path):
    """An instance set up as the constructor does, on a model file given directly."""
    w = getattr(mr, name).__new__(getattr(mr, name))
    w.interpreter = interpreter(path)
    w.interpreter.allocate_tensors()
    w.input_details = w.interpreter.get_input_details()
    w.output_details = w.interpreter.get_output_details()
    return w


def python_predict(w, name, input_data_list):
    """The family's predict step by step in Python with numpy."""
    sqc = name == "SQC_MODEL"
    input_data_list = [
        np.array(x, dtype=np.float32)
        if hasattr(x, "dtype") or (sqc and isinstance(x, (list, tuple))) else x
        for x in input_data_list]
    feed = {}
    for position, (tensor, shape) in enumerate(FAMILY[name][1]):
        v = np.array(input_data_list[position], dtype=np.float32)
        if not sqc:
            v = np.clip(v, 0, 1e9)
        feed[serving(tensor)] = v.reshape(shape)
    for key, v in feed.items():
        index = None
        for d in w.input_details:
            if d["name"] == key:
                index = d["index"]
                break
        if index is None:
            print(f"Error: Could not find input tensor for {key}")
            continue
        w.interpreter.set_tensor(index, v)
    try:
        w.interpreter.invoke()
    except Exception as e:
        print(f"Error during inference: {e}")
        return None
    return w.interpreter.get_tensor(w.output_details[0]["index"])


def python_stage_predict(net, spectrogram, concat_feature_vector):
    spectrogram_input = spectrogram.squeeze().astype(np.float32)
    features_input = concat_feature_vector.squeeze().astype(np.float32)
    it = net.model_interpreter
    it.allocate_tensors()
    detail = it.get_input_details()[1]
    feat = it.get_input_details()[0]
    out = it.get_output_details()[0]
    kova = it.get_output_details()[1]
    it.set_tensor(detail["index"], [spectrogram_input])
    it.set_tensor(feat["index"], [features_input])
    it.invoke()
    return it.get_tensor(out["index"]).squeeze(), it.get_tensor(kova["index"]).squeeze()


class Direct:
    """An interpreter driven directly: indices, shapes and input positions read once; per call
    each input goes into the interpreter's input tensor in one numpy call (converted to
    float32, limited where the model wants it), then one run and the outputs read."""

    def __init__(self, it, positions, limits=None):
        self.it = it
        details = it.get_input_details()
        # (list position, tensor view function) in the order the inputs are set
        self.inputs = [(p, it.tensor(details[k]["index"])) for k, p in positions]
        self.limits = limits
        self.outputs = [d["index"] for d in it.get_output_details()]

    def run(self, items, outputs=1):
        for position, tensor in self.inputs:
            view = tensor()
            x = np.asarray(items[position])
            if self.limits is None:
                view[...] = x.reshape(view.shape)
            else:
                np.clip(x.reshape(view.shape), *self.limits, out=view, casting="same_kind")
            del view  # the interpreter runs only when nobody holds its memory
        self.it.invoke()
        return [self.it.get_tensor(i) for i in self.outputs[:outputs]]


def direct_for_family(w, name):
    """Direct driving of a family model: each description's list position from its name."""
    positions = []
    names = [serving(t) for t, _ in FAMILY[name][1]]
    for k, d in enumerate(w.input_details):
        positions.append((k, names.index(d["name"])))
    limits = None if name == "SQC_MODEL" else (0, 1e9)
    return Direct(w.interpreter, positions, limits)


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench_models_"))
    rng = np.random.default_rng(0)
    cases = []
    for seed, name in enumerate(["PPG_IMU_MODEL", "IMU_SLEEP_SCORING_MODEL", "SQC_MODEL"]):
        path = folder / FAMILY[name][0]
        path.write_bytes(build_family_model(name, seed)[0])
        w = wrapper(name, path)
        if name == "SQC_MODEL":
            inputs = [rng.random(14).tolist()]
        else:
            inputs = [rng.random(s) * 2 - 0.5 for _, s in FAMILY[name][1]]
        direct = direct_for_family(w, name)
        ours = w.predict(inputs)
        assert np.array_equal(ours, python_predict(w, name, inputs))
        assert np.array_equal(ours, direct.run(inputs)[0])
        cases.append((f"{name}.predict", TARGET, lambda w=w, x=inputs: w.predict(x),
                      lambda d=direct, x=inputs: d.run(x),
                      lambda w=w, n=name, x=inputs: python_predict(w, n, x)))

    path = folder / "stage.tflite"
    path.write_bytes(build_stage_network(seed=7)[0])
    net = nets.Sleep_Stage_TFLite_Self_Norm(str(path))
    spectrogram, features = rng.random((31, 65)), rng.random((8, 37))
    # The direct driver has its own interpreter on the same file, so each side keeps its own.
    direct = Direct(nets.Sleep_Stage_TFLite_Self_Norm(str(path)).model_interpreter,
                    [(1, 0), (0, 1)])

    def stage_direct():
        probs, onset = direct.run((spectrogram, features), outputs=2)
        return probs.squeeze(), onset.squeeze()

    ours, theirs = net.predict(spectrogram, features), python_stage_predict(net, spectrogram,
                                                                            features)
    assert np.array_equal(ours[0], theirs[0]) and np.array_equal(ours[1], theirs[1])
    again = stage_direct()
    assert np.array_equal(ours[0], again[0]) and np.array_equal(ours[1], again[1])
    cases.append(("stage network predict", TARGET, lambda: net.predict(spectrogram, features),
                  stage_direct, lambda: python_stage_predict(net, spectrogram, features)))
    report(cases, rounds=15, calls=50)


if __name__ == "__main__":
    main()
    finish()
