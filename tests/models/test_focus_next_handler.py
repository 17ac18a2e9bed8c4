"""The TensorFlow Lite model handler of the model-based focus calculator: loading, prediction
from arrays and mappings against the interpreter driven directly, its errors and their log
lines, and the abstract base class."""
import logging
import pathlib
import types

import numpy as np
import pytest

from reference.focus_models import make_interpreter, run_interpreter
from standins import FOCUS_TFLITE_MODELS, RecordingInterpreter

LOGGER = "zyvratoolkit.STATE.algorithms.focus_next"
EEG_MODEL, _, IMU_MODEL = FOCUS_TFLITE_MODELS


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def lines():
        return [(r.name, r.levelname, r.getMessage(), r.exc_info) for r in caplog.records
                if r.name == LOGGER]
    return lines


@pytest.fixture
def loaded(focus_next_standins, focus_next):
    def make(name=EEG_MODEL):
        h = focus_next.TensorFlowLiteModelHandler(str(focus_next_standins.plain[name]))
        assert h.load() is True
        return h
    return make


def features(shape, seed):
    return np.random.default_rng(seed).normal(0.0, 2.0, shape)


def test_load_reads_the_model_and_logs_one_info_line(focus_next_standins, focus_next, records):
    path = str(focus_next_standins.plain[EEG_MODEL])
    h = focus_next.TensorFlowLiteModelHandler(path)
    assert (h.model_path, h.model, h.interpreter, h.input_details, h.output_details) == (
        path, None, None, None, None)
    assert h.get_input_shape() is None
    assert h.load() is True
    assert records() == [(LOGGER, "INFO", f"Successfully loaded TFLite model from {path}", None)]
    shape = h.get_input_shape()
    np.testing.assert_array_equal(shape, [1, 5, 18])
    assert h.get_input_shape() is shape is h.input_details[0]["shape"]
    assert h.output_details[0]["index"] == h.interpreter.get_output_details()[0]["index"]
    assert h.model is None


@pytest.mark.parametrize("name,shape", [(EEG_MODEL, (5, 18)), (IMU_MODEL, (5, 24)),
                                        (EEG_MODEL, (1, 5, 18)), (EEG_MODEL, (90,))])
def test_predict_equals_the_interpreter_driven_directly(focus_next_standins, loaded, name, shape):
    h = loaded(name)
    direct = make_interpreter(focus_next_standins.plain[name])
    for seed in range(3):
        x = features(shape, seed)
        out = h.predict(x)
        assert out.shape == (1, 2) and out.dtype == np.float32
        np.testing.assert_array_equal(out, run_interpreter(direct, x))
        # The stand-in reads one position of the row-major sequence; float32 sigmoid within
        # a few float32 ulps of the float64 one.
        np.testing.assert_allclose(out, focus_next_standins.models[name].reference(x), atol=1e-6)


INPUT_FORMS = {
    "float64": lambda x: x,
    "fortran": np.asfortranarray,
    "reversed-view": lambda x: x[::-1, ::-1].copy()[::-1, ::-1],
    "strided": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "float32": lambda x: x.astype(np.float32),
    "integers": lambda x: (x * 10).astype(np.int64),
    "booleans": lambda x: x > 0,
    "flat": np.ravel,
    "column": lambda x: x.reshape(90, 1),
    "big-endian": lambda x: x.astype(">f8"),
    "float16": lambda x: x.astype(np.float16),
}


@pytest.mark.parametrize("form", INPUT_FORMS.values(), ids=INPUT_FORMS.keys())
def test_the_interpreter_receives_the_input_reshaped_as_float32(focus_next_standins, loaded,
                                                                form):
    h = loaded()
    x = form(features((5, 18), 11))
    out = h.predict(x)
    received = h.interpreter.get_tensor(h.input_details[0]["index"])
    want = np.asarray(x).reshape(1, 5, 18).astype(np.float32)
    assert received.tobytes() == want.tobytes()
    np.testing.assert_array_equal(out, run_interpreter(make_interpreter(
        focus_next_standins.plain[EEG_MODEL]), x))


def test_replaced_steps_are_the_ones_that_run(focus_next, loaded):
    h = loaded()
    x = features((5, 18), 12)
    plain = h.predict(x)
    turned = h.predict(x[::-1].copy())
    assert not np.array_equal(plain, turned)  # the stand-in reads one position

    # An owner's own input preparation, on the instance or in a subclass.
    h._prepare_input = lambda f: np.asarray(f)[::-1].reshape(1, 5, 18)
    np.testing.assert_array_equal(h.predict(x), turned)
    del h._prepare_input

    class Turned(focus_next.TensorFlowLiteModelHandler):
        def get_input_shape(self):
            self.asked = getattr(self, "asked", 0) + 1
            return super().get_input_shape()

        def _prepare_input(self, features):
            return super()._prepare_input(features[::-1])

    t = Turned(h.model_path)
    t.load()
    np.testing.assert_array_equal(t.predict(x), turned)
    assert t.asked == 1

    # Another interpreter in its place is driven through its own methods.
    h.interpreter = rec = RecordingInterpreter(h.interpreter)
    np.testing.assert_array_equal(h.predict(x), plain)
    assert [name for name, _ in rec.calls] == ["set_tensor", "invoke", "get_tensor"]
    index, value = rec.calls[0][1]
    assert index == h.input_details[0]["index"]
    assert value.dtype == np.float32 and value.shape == (1, 5, 18)
    np.testing.assert_array_equal(value, x.reshape(1, 5, 18).astype(np.float32))


HELD = {
    "input view": lambda it: it.tensor(it.get_input_details()[0]["index"])(),
    "output view": lambda it: it.tensor(it.get_output_details()[0]["index"])(),
    "native wrapper": lambda it: it._interpreter,
}


@pytest.mark.parametrize("hold", HELD.values(), ids=HELD.keys())
def test_a_reference_into_the_interpreter_stops_the_run_as_invoke_does(
        focus_next_standins, loaded, records, hold):
    h = loaded()
    x = features((5, 18), 13)
    want = run_interpreter(make_interpreter(focus_next_standins.plain[EEG_MODEL]), x)
    held = hold(h.interpreter)
    with pytest.raises(RuntimeError) as own:
        h.interpreter.invoke()
    before = len(records())
    with pytest.raises(RuntimeError) as info:
        h.predict(x)
    assert str(info.value) == str(own.value) and "reference to internal data" in str(own.value)
    assert records()[before:] == [
        (LOGGER, "ERROR", f"Error during TFLite prediction: {info.value}", None)]
    del held
    np.testing.assert_array_equal(h.predict(x), want)


@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("name", ["set_tensor", "invoke", "get_tensor", "_ensure_safe"])
def test_a_replaced_interpreter_method_is_the_one_called(loaded, monkeypatch, where, name):
    h = loaded()
    x = features((5, 18), 14)
    plain = h.predict(x)
    it = h.interpreter
    original = getattr(type(it), name)
    calls = []

    def replacement(self, *args):
        calls.append(args)
        return original(self, *args)
    if where == "instance":
        monkeypatch.setattr(it, name, types.MethodType(replacement, it), raising=False)
    else:
        monkeypatch.setattr(type(it), name, replacement)
    np.testing.assert_array_equal(h.predict(x), plain)
    assert len(calls) == 1
    if name == "set_tensor":
        index, value = calls[0]
        assert index == h.input_details[0]["index"]
        assert value.dtype == np.float32 and value.shape == (1, 5, 18)
        np.testing.assert_array_equal(value, x.reshape(1, 5, 18).astype(np.float32))
    monkeypatch.undo()
    calls.clear()
    np.testing.assert_array_equal(h.predict(x[::-1].copy()), h.predict(x[::-1].copy()))
    np.testing.assert_array_equal(h.predict(x), plain)
    assert calls == []


def test_an_interpreter_subclass_runs_its_own_methods(focus_next_standins, loaded):
    h = loaded()
    x = features((5, 18), 15)
    plain = h.predict(x)

    class Counting(type(h.interpreter)):
        def invoke(self):
            self.runs = getattr(self, "runs", 0) + 1
            super().invoke()

        def get_tensor(self, tensor_index, subgraph_index=0):
            return super().get_tensor(tensor_index, subgraph_index) * 2

    h.interpreter = Counting(model_path=str(focus_next_standins.plain[EEG_MODEL]))
    h.interpreter.allocate_tensors()
    np.testing.assert_array_equal(h.predict(x), plain * 2)
    assert h.interpreter.runs == 1


def test_predict_takes_its_argument_as_a_python_method_does(focus_next, loaded):
    h = loaded()
    x = features((5, 18), 16)
    plain = h.predict(x)
    np.testing.assert_array_equal(h.predict(features=x), plain)
    np.testing.assert_array_equal(focus_next.TensorFlowLiteModelHandler.predict(h, x), plain)
    for call in (lambda: h.predict(), lambda: h.predict(x, x), lambda: h.predict(x, features=x),
                 lambda: h.predict(feature=x)):
        with pytest.raises(TypeError, match="predict"):
            call()


def test_predict_leaves_a_float64_input_unchanged(loaded):
    h = loaded()
    x = features((5, 18), 4)
    kept = x.copy()
    h.predict(x)
    np.testing.assert_array_equal(x, kept)
    assert h._prepare_input(x).base is x  # a view, not a copy


def test_a_mapping_of_90_values_is_read_in_its_order(focus_next_standins, loaded):
    h = loaded()
    x = features((5, 18), 7)
    mapping = {f"f{k}": v for k, v in enumerate(x.ravel())}
    np.testing.assert_array_equal(h.predict(mapping), h.predict(x))
    # Reversed insertion order feeds the values reversed.
    backwards = dict(reversed(list(mapping.items())))
    np.testing.assert_array_equal(h.predict(backwards), h.predict(x.ravel()[::-1].copy()))
    assert h._prepare_input(mapping).shape == (1, 5, 18)


def test_a_wrong_element_count_logs_three_lines_and_raises_the_mismatch(loaded, records):
    h = loaded()
    records()  # the load's line
    before = len(records())
    with pytest.raises(ValueError) as info:
        h.predict(np.zeros((5, 24)))
    err = info.value
    assert str(err) == "Input shape mismatch: (5, 24) vs [ 1  5 18]"
    assert err.__cause__ is None
    assert isinstance(err.__context__, ValueError)
    reshape_text = str(err.__context__)
    assert "120" in reshape_text
    assert records()[before:] == [
        (LOGGER, "ERROR", f"Error reshaping input: {reshape_text}", None),
        (LOGGER, "ERROR", "Input array shape: (5, 24), expected shape: [ 1  5 18]", None),
        (LOGGER, "ERROR",
         "Error during TFLite prediction: Input shape mismatch: (5, 24) vs [ 1  5 18]", None),
    ]


@pytest.mark.parametrize("bad,error,text", [
    ([0.0] * 90, AttributeError, "'list' object has no attribute 'values'"),
    ((0.0,) * 90, AttributeError, "'tuple' object has no attribute 'values'"),
    ({f"k{i}": "x" for i in range(90)}, ValueError, None),  # numpy's cast error
])
def test_predict_logs_and_reraises_the_very_error(loaded, records, bad, error, text):
    h = loaded()
    before = len(records())
    with pytest.raises(error) as info:
        h.predict(bad)
    if text is None:
        with pytest.raises(error) as numpy_error:
            np.array([list(bad.values())]).astype(np.float32)
        text = str(numpy_error.value)
    assert str(info.value) == text
    logged = records()[before:]
    assert logged[-1] == (LOGGER, "ERROR", f"Error during TFLite prediction: {info.value}",
                          None)


def test_predict_before_load_logs_nothing(focus_next_standins, focus_next, records):
    h = focus_next.TensorFlowLiteModelHandler(str(focus_next_standins.plain[EEG_MODEL]))
    with pytest.raises(ValueError, match="^Model not loaded$"):
        h.predict(np.zeros((5, 18)))
    assert records() == []


@pytest.mark.parametrize("content", [None, b"not a flatbuffer at all" * 40, b""])
def test_a_missing_or_broken_file_fails_the_load(tmp_path, focus_next, records, content):
    path = tmp_path / "model.tflite"
    if content is not None:
        path.write_bytes(content)
    h = focus_next.TensorFlowLiteModelHandler(str(path))
    assert h.load() is False
    (line,) = records()
    assert line[:2] == (LOGGER, "ERROR")
    assert line[2].startswith("Failed to load TFLite model: ") and len(line[2]) > 29
    assert line[3] is None
    assert h.interpreter is None and h.get_input_shape() is None
    with pytest.raises(ValueError, match="^Model not loaded$"):
        h.predict(np.zeros((5, 18)))


def test_without_input_descriptions_predict_logs_the_missing_shape(loaded, records):
    h = loaded()
    h.input_details = None
    before = len(records())
    with pytest.raises(ValueError, match="^Could not determine model input shape$"):
        h.predict(np.zeros((5, 18)))
    assert records()[before:] == [
        (LOGGER, "ERROR", "Error during TFLite prediction: Could not determine model input shape",
         None)]


def test_a_later_load_replaces_the_interpreter(focus_next_standins, loaded):
    h = loaded()
    first = h.interpreter
    h.model_path = str(focus_next_standins.plain[IMU_MODEL])
    assert h.load() is True
    assert h.interpreter is not first
    np.testing.assert_array_equal(h.get_input_shape(), [1, 5, 24])


@pytest.mark.parametrize("path", [pathlib.Path("m.tflite"), type("S", (str,), {})("m.tflite"),
                                  b"m.tflite", 3])
def test_model_path_must_be_a_str_or_none(focus_next, path):
    for cls in (focus_next.ModelHandler, focus_next.TensorFlowLiteModelHandler):
        with pytest.raises(TypeError, match="model_path") as info:
            cls(path)
        assert "str" in str(info.value) and type(path).__name__ in str(info.value)
    h = focus_next.TensorFlowLiteModelHandler(None)
    assert h.model_path is None and h.interpreter is None


def test_the_base_class_is_abstract(focus_next):
    base = focus_next.ModelHandler("m.tflite")
    assert vars(base) == {"model_path": "m.tflite", "model": None}
    cases = [(base.load, (), "load"), (base.predict, (np.zeros(3),), "predict"),
             (base.get_input_shape, (), "get_input_shape")]
    for method, args, name in cases:
        with pytest.raises(NotImplementedError, match=rf"^Subclasses must implement {name}\(\)$"):
            method(*args)

    class Partial(focus_next.ModelHandler):
        def predict(self, features):
            return features

    with pytest.raises(NotImplementedError, match=r"^Subclasses must implement load\(\)$"):
        Partial(None).load()
    assert issubclass(focus_next.TensorFlowLiteModelHandler, focus_next.ModelHandler)


# The methods documented beyond their signature line with an argument or return section; the
# documentation strings compared whole are in the surface table.
@pytest.mark.parametrize("cls,method,first", [
    ("ModelHandler", "__init__", "ModelHandler.__init__(self, model_path: str)"),
    ("ModelHandler", "load", "ModelHandler.load(self) -> bool"),
    ("ModelHandler", "predict", "ModelHandler.predict(self, features) -> Any"),
    ("ModelHandler", "get_input_shape", "ModelHandler.get_input_shape(self) -> Any"),
    ("TensorFlowLiteModelHandler", "_prepare_input",
     "TensorFlowLiteModelHandler._prepare_input(self, features) -> np.ndarray"),
])
def test_documentation_strings(focus_next, cls, method, first):
    lines = getattr(getattr(focus_next, cls), method).__doc__.splitlines()
    assert lines[0] == first
    assert len(lines) > 2 and lines[1] == ""
    assert "Args:" in lines or "Returns:" in lines


def test_the_module_logs_through_its_own_unconfigured_logger(focus_next):
    assert focus_next.logger is logging.getLogger(LOGGER)
    assert focus_next.logger.handlers == [] and focus_next.logger.level == logging.NOTSET


def test_importing_reads_prints_and_logs_nothing(tmp_path):
    import os
    import subprocess
    import sys

    script = (
        "import logging, sys, tempfile\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)\n"
        "tempfile.tempdir = sys.argv[1]\n"
        "from zyvratoolkit.STATE.algorithms import focus_next\n"
        "assert focus_next.enc_loader.tmp_paths == []\n"
        "print('imported')\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TF_CPP_MIN_LOG_LEVEL": "3"}
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert [line for line in proc.stdout.splitlines() if "focus_next" in line] == []
    assert proc.stdout.splitlines()[-1] == "imported"
    assert os.listdir(tmp_path) == []
