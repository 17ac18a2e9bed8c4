"""Stand-ins for the trained networks, built with TensorFlow at test time, and their numpy
references.

Every stand-in is linear, so a numpy reference of it is exact up to float32 rounding:
- the five wrapper models take their named inputs (names and shapes as the model wrappers'
  tables give them) and give out = bias + sum_k flat(x_k) @ W_k, batch first, one weight matrix
  per input, so feeding an input from the wrong list position changes the output;
- the quality model takes its bias from a one-row table at row int(feature 13 / 1e6): any
  feature 13 of 1e6 or more (or -1e6 or less) makes `invoke` fail;
- the sleep stage network takes the feature sequence (1, 8, 37) at input position 0 and the
  spectrogram (1, 31, 65) at position 1, and gives the stage scores (1, 4) at output position 0
  and the onset value (1, 1) at position 1.
Serving names ("serving_default_<name>:0") come from a SavedModel's default signature.
"""
import os
import tempfile
from dataclasses import dataclass

import numpy as np

# class name -> (resource name, [(tensor name, shape) in list-position order], output width)
FAMILY = {
    "PPG_IMU_MODEL": ("kqdl_ppg_imu_model_t1533_d2408_mac0.53.tflite", [
        ("input_1", (1, 36, 1)), ("input_6", (1, 36, 13, 5)), ("input_10", (1, 36, 26, 5)),
        ("input_12", (1, 22)), ("input_4", (1, 6)), ("input_8", (1, 36, 26, 5)),
        ("input_7", (1, 36, 13, 5)), ("input_3", (1, 90)), ("input_2", (1, 36, 1)),
        ("input_9", (1, 36, 26, 5)), ("input_11", (1, 36)), ("input_5", (1, 36))], 4),
    "PPG_IMU_KOVA_MODEL": ("kova_ppg_imu_model_t1727_d2508_mac0.76.tflite", [
        ("time_encoding_input", (1, 6)), ("movement_input", (1, 36)),
        ("posture_input", (1, 90)), ("hr_input", (1, 36, 1)), ("spo2_input", (1, 36, 1)),
        ("breath_rate_input", (1, 36))], 2),
    "IMU_SLEEP_SCORING_MODEL": ("kqdl_imu_model_t1321_d2609_acc0.58.tflite", [
        ("imu_z_spectrogram_input", (1, 36, 26, 5)), ("imu_y_spectrogram_input", (1, 36, 26, 5)),
        ("imu_x_spectrogram_input", (1, 36, 26, 5)), ("expert_feature_input", (1, 10)),
        ("time_encoding_input", (1, 6)), ("movement_input", (1, 36)),
        ("posture_input", (1, 90)), ("breath_rate_input", (1, 36))], 4),
    "IMU_MODEL": ("imu_model_t1351_d2208_C0precision0.94.tflite", [
        ("input_21", (1, 90)), ("input_23", (1, 36)), ("input_24", (1, 36)),
        ("input_22", (1, 6))], 2),
    "SQC_MODEL": ("sqc_model_t1810_d1409_f0.95.tflite", [("feature_input", (1, 14))], 3),
}
CLIPPED = {name: name != "SQC_MODEL" for name in FAMILY}
FAILING_FEATURE = 13  # the quality stand-in's lookup feature
FAILING_SCALE = 1e6

STAGE_FEATURES = (1, 8, 37)
STAGE_SPECTROGRAM = (1, 31, 65)


def serving(name):
    return f"serving_default_{name}:0"


@dataclass
class Linear:
    """out = bias + sum_k flat(x_k) @ weights[k] (float32 parameters)."""
    weights: list
    bias: np.ndarray

    def reference(self, inputs):
        """The output for float32 inputs, summed in float64 (the exact value TFLite rounds)."""
        acc = self.bias.astype(np.float64)[None, :].copy()
        for x, w in zip(inputs, self.weights):
            flat = np.asarray(x, np.float32).reshape(1, -1).astype(np.float64)
            acc += flat @ w.astype(np.float64)
        return acc


def linear_params(shapes, width, seed):
    rng = np.random.default_rng(seed)
    weights = []
    for s in shapes:
        n = int(np.prod(s))
        weights.append((rng.standard_normal((n, width)) / n).astype(np.float32))
    return Linear(weights, rng.uniform(-0.5, 0.5, width).astype(np.float32))


def _tf():
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import tensorflow as tf
    return tf


def _linear_graph(tf, params, bias=True):
    def body(*xs):
        acc = tf.constant(params.bias[None, :] if bias else np.zeros_like(params.bias[None, :]))
        for x, w in zip(xs, params.weights):
            acc = acc + tf.matmul(tf.reshape(x, (1, -1)), tf.constant(w))
        return acc
    return body


def build_family_model(class_name, seed, names=None, params=None):
    """TFLite bytes of the class's stand-in and its Linear parameters; `names` replaces the
    tensor names (a model version that lacks some), `params` the random parameters (a model
    that answers by a rule of the test's own)."""
    tf = _tf()
    _, inputs, width = FAMILY[class_name]
    names = names or [n for n, _ in inputs]
    shapes = [s for _, s in inputs]
    params = params or linear_params(shapes, width, seed)
    if class_name == "SQC_MODEL":
        # The bias is the lookup table's one row, so the lookup cannot be folded away.
        linear = _linear_graph(tf, params, bias=False)

        def body(x):
            row = tf.cast(x[0, FAILING_FEATURE] / FAILING_SCALE, tf.int32)
            return linear(x) + tf.gather(tf.constant(params.bias[None, :]), row)[None, :]
    else:
        body = _linear_graph(tf, params)

    module = tf.Module()
    module.f = tf.function(body, input_signature=[
        tf.TensorSpec(s, tf.float32, name=n) for n, s in zip(names, shapes)])
    with tempfile.TemporaryDirectory() as d:
        tf.saved_model.save(module, d, signatures=module.f.get_concrete_function())
        data = tf.lite.TFLiteConverter.from_saved_model(d).convert()
    return data, params


@dataclass
class StageNetwork:
    stages: Linear  # (1, 4) from [features, spectrogram]
    onset: Linear  # (1, 1)

    def reference(self, features, spectrogram):
        return self.stages.reference([features, spectrogram]), self.onset.reference(
            [features, spectrogram])


def build_stage_network(seed):
    """TFLite bytes of the stage network stand-in (positions as the staging reads them)."""
    tf = _tf()
    shapes = [STAGE_FEATURES, STAGE_SPECTROGRAM]
    net = StageNetwork(linear_params(shapes, 4, seed), linear_params(shapes, 1, seed + 1))
    stages, onset = _linear_graph(tf, net.stages), _linear_graph(tf, net.onset)

    @tf.function(input_signature=[tf.TensorSpec(STAGE_FEATURES, tf.float32, name="features"),
                                  tf.TensorSpec(STAGE_SPECTROGRAM, tf.float32,
                                                name="spectrogram")])
    def f(features, spectrogram):
        return stages(features, spectrogram), onset(features, spectrogram)

    data = tf.lite.TFLiteConverter.from_concrete_functions([f.get_concrete_function()], f).convert()
    return data, net


# Keras stand-ins of the older staging models: a spectrogram + feature-sequence model and a
# vector model, each a sum of per-input dense maps without bias.
KERAS_SPECTROGRAM = (31, 65)
KERAS_FEATURES = (8, 37)
KERAS_VECTOR = (10,)


# The focus calculator's sequence models: seven band-power rows of 13 values in; the focus
# model gives one probability, the eye model a row of three values.
FOCUS_SEQUENCE = (7, 13)
FOCUS_KERAS = {"lstm_model_v0.h5": ([FOCUS_SEQUENCE], 1, "sigmoid"),
               "eye_model_v0.h5": ([FOCUS_SEQUENCE], 3, None)}


def build_keras_models(folder, seed, shapes_by_file=None):
    """Writes one Keras model per entry of `shapes_by_file` {file name: (input shapes, output
    width, activation or None)} into folder, by default stage.h5 (inputs spectrogram, features -> 4)
    and vector.h5 (10 -> 4); returns {file name: Linear}. Each model is a sum of per-input
    dense maps without bias, then the activation."""
    import warnings
    _tf()
    import keras

    if shapes_by_file is None:
        shapes_by_file = {"stage.h5": ([KERAS_SPECTROGRAM, KERAS_FEATURES], 4, None),
                 "vector.h5": ([KERAS_VECTOR], 4, None)}
    made = {}
    for k, (file_name, (shapes, width, activation)) in enumerate(shapes_by_file.items()):
        params = linear_params(shapes, width, seed + k)
        params.bias[:] = 0
        inputs = [keras.Input(shape=s) for s in shapes]
        parts = []
        for x, w in zip(inputs, params.weights):
            dense = keras.layers.Dense(width, use_bias=False)
            parts.append(dense(keras.layers.Flatten()(x)))
            dense.set_weights([w])
        out = parts[0] if len(parts) == 1 else keras.layers.Add()(parts)
        if activation is not None:
            out = keras.layers.Activation(activation)(out)
        model = keras.Model(inputs, out)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.save(os.path.join(folder, file_name))
        made[file_name] = params
    return made


# The gaze signal-quality stand-in: one float32 input (1, 6) of standardised features, one
# output value, the probability that the channel is unusable.
GAZE_SQC_FEATURES = 6


@dataclass
class GazeQuality:
    """out = sigmoid(z @ weights + bias) of the standardised features z, or the linear value
    itself when `squash` is false (float32 parameters)."""
    weights: np.ndarray
    bias: np.float32
    squash: bool = True

    def reference(self, z):
        """The output for float32 features z, summed in float64."""
        acc = np.asarray(z, np.float32).reshape(-1).astype(np.float64) @ self.weights.astype(
            np.float64) + np.float64(self.bias)
        return 1.0 / (1.0 + np.exp(-acc)) if self.squash else acc


def build_gaze_sqc_model(weights, bias, squash=True, input_shape=(1, GAZE_SQC_FEATURES),
                         output_widths=(1,)):
    """TFLite bytes of the gaze quality stand-in and its GazeQuality parameters. `input_shape`
    and `output_widths` (one output of that width per entry, each the same value repeated)
    make networks that the model must refuse."""
    tf = _tf()
    params = GazeQuality(np.asarray(weights, np.float32), np.float32(bias), squash)
    width = int(np.prod(input_shape))
    w = np.resize(params.weights, width).astype(np.float32)[:, None]

    @tf.function(input_signature=[tf.TensorSpec(input_shape, tf.float32, name="features")])
    def f(x):
        acc = tf.matmul(tf.reshape(x, (1, -1)), tf.constant(w)) + tf.constant(params.bias)
        out = tf.sigmoid(acc) if squash else acc
        outs = tuple(tf.tile(out, (1, k)) for k in output_widths)
        return outs if len(outs) > 1 else outs[0]

    data = tf.lite.TFLiteConverter.from_concrete_functions([f.get_concrete_function()], f).convert()
    return data, params


class RecordingInterpreter:
    """An interpreter stand-in that passes every method call on to the interpreter it wraps
    and records it as (method name, positional arguments), in call order. Being of another
    class than the interpreter, it is driven through its public methods, never written into
    directly."""

    def __init__(self, interpreter):
        self._it = interpreter
        self.calls = []

    def __getattr__(self, name):
        fn = getattr(self._it, name)

        def call(*args):
            self.calls.append((name, args))
            return fn(*args)
        return call


# The focus models: (1, 5, F) float32 sequences in, (1, 2) out. Each stand-in answers
# [1 - s, s] with s = sigmoid(scale * x[0, row, column] + offset), so which position of the
# row-major input it reads shows in its answer.
FOCUS_SUBDIRECTORY = "focus_scoring"
FOCUS_TFLITE_MODELS = {
    "lstm_focus_2024_1209_imu0_ppg0_f18_c2.tflite": ((1, 5, 18), (4, 2)),
    "lstm_focus_2024_1209_imu0_ppg0_f18_c2_1.tflite": ((1, 5, 18), (0, 17)),
    "lstm_focus_2024_1209_imu1_ppg0_f24_c2.tflite": ((1, 5, 24), (2, 20)),
}


@dataclass
class FocusTFLiteStandin:
    shape: tuple
    position: tuple  # (row, column) of the sequence the answer depends on
    scale: float
    offset: float

    def reference(self, sequence):
        """The answer for a (5, F) sequence, in float64 from the float32 input (TFLite's
        float32 sigmoid agrees within a few float32 ulps)."""
        x = float(np.float32(np.asarray(sequence).reshape(self.shape)[(0,) + self.position]))
        s = 1.0 / (1.0 + np.exp(-(self.scale * x + self.offset)))
        return np.array([[1.0 - s, s]])


def build_focus_tflite_model(resource_name, scale=1.0, offset=0.0):
    """TFLite bytes of a focus model stand-in and its description."""
    tf = _tf()
    shape, (row, column) = FOCUS_TFLITE_MODELS[resource_name]
    standin = FocusTFLiteStandin(shape, (row, column), scale, offset)

    @tf.function(input_signature=[tf.TensorSpec(shape, tf.float32, name="sequence")])
    def f(x):
        s = tf.sigmoid(x[:, row, column] * np.float32(scale) + np.float32(offset))
        return tf.stack([1.0 - s, s], axis=1)

    data = tf.lite.TFLiteConverter.from_concrete_functions([f.get_concrete_function()], f).convert()
    return data, standin
