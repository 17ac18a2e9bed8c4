"""Sleep_Stage_Nets: the stage network wrapper on a TensorFlow Lite stand-in, the Keras
wrappers on tiny .h5 models, the two fixed-output stand-ins and the documentation strings."""
import numpy as np
import pytest

from standins import (KERAS_FEATURES, KERAS_SPECTROGRAM, KERAS_VECTOR, STAGE_FEATURES,
                      STAGE_SPECTROGRAM, RecordingInterpreter, build_keras_models)

# Linear stand-ins: float32 sums of 2,311 products of inputs in [0, 1) (or small integers
# scaled alike) and weights ~1/n; their rounding stays near 1e-6, far inside 1e-4.
ATOL = 1e-4


@pytest.fixture(scope="module")
def nets():
    from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import Sleep_Stage_Nets
    return Sleep_Stage_Nets


@pytest.fixture
def network(nets, standins):
    return nets.Sleep_Stage_TFLite_Self_Norm(str(standins.stage_path))


def epoch(seed=0):
    rng = np.random.default_rng(seed)
    return rng.random(STAGE_SPECTROGRAM[1:]), rng.random(STAGE_FEATURES[1:])


# ------------------------------------------------------------------ the stage network


@pytest.mark.parametrize("form", [
    lambda s, f: (s, f),
    lambda s, f: (s[None], f[None]),
    lambda s, f: (s[:, None, :], f[None, :, None, :]),
    lambda s, f: (s.astype(np.float32), np.asfortranarray(f)),
    lambda s, f: ((s * 10).astype(np.int64), (f * 10).astype(np.int32)),
    lambda s, f: (s.T.copy().T, f[:, ::1]),
], ids=["float64", "batch-axis", "unit-axes", "float32-fortran", "integers", "views"])
def test_scores_match_numpy(form, network, standins):
    spectrogram, features = form(*epoch(1))
    probs, onset = network.predict(spectrogram, features)
    ref_probs, ref_onset = standins.stage.reference(
        np.asarray(features, np.float32).reshape(STAGE_FEATURES),
        np.asarray(spectrogram, np.float32).reshape(STAGE_SPECTROGRAM))
    assert type(probs) is np.ndarray and probs.shape == (4,) and probs.dtype == np.float32
    assert type(onset) is np.ndarray and onset.shape == () and onset.dtype == np.float32
    np.testing.assert_allclose(probs, ref_probs[0], rtol=0, atol=ATOL)
    np.testing.assert_allclose(onset, ref_onset[0, 0], rtol=0, atol=ATOL)


def test_consecutive_calls_depend_only_on_their_own_inputs(network, standins):
    a, b = epoch(2), epoch(3)
    first = network.predict(*a)
    network.predict(*b)
    again = network.predict(*a)
    np.testing.assert_array_equal(first[0], again[0])
    np.testing.assert_array_equal(first[1], again[1])


def test_steps_and_positions(network):
    spectrogram, features = epoch(4)
    it = network.model_interpreter
    spec_index = it.get_input_details()[1]["index"]
    feat_index = it.get_input_details()[0]["index"]
    outputs = [d["index"] for d in it.get_output_details()]
    want_spec, want_feat = spectrogram.astype(np.float32)[None], features.astype(np.float32)[None]

    # What the interpreter holds after each call: the inputs by position, the outputs read.
    for k in range(3):
        probs, onset = network.predict(spectrogram + k, features - k)
        np.testing.assert_array_equal(it.get_tensor(spec_index), (spectrogram + k).astype(
            np.float32)[None])
        np.testing.assert_array_equal(it.get_tensor(feat_index), (features - k).astype(
            np.float32)[None])
        np.testing.assert_array_equal(probs, it.get_tensor(outputs[0]).squeeze())
        np.testing.assert_array_equal(onset, it.get_tensor(outputs[1]).squeeze())

    # Through a stand-in for the interpreter: both inputs set, then one run, then the two
    # outputs read, in that order.
    network.model_interpreter = rec = RecordingInterpreter(it)
    network.predict(spectrogram, features)
    names = [name for name, _ in rec.calls]
    sets = [k for k, name in enumerate(names) if name == "set_tensor"]
    gets = [k for k, name in enumerate(names) if name == "get_tensor"]
    assert len(sets) == 2 and len(gets) == 2 and names.count("invoke") == 1
    assert max(sets) < names.index("invoke") < min(gets)
    (i1, v1), (i2, v2) = rec.calls[sets[0]][1], rec.calls[sets[1]][1]
    assert (i1, i2) == (spec_index, feat_index)
    np.testing.assert_array_equal(np.asarray(v1), want_spec)
    np.testing.assert_array_equal(np.asarray(v2), want_feat)
    assert [rec.calls[k][1] for k in gets] == [(outputs[0],), (outputs[1],)]
    assert vars(network).keys() == {"model_interpreter"}


def test_a_view_held_on_the_interpreter_stops_the_run(network):
    """The interpreter refuses to run while someone holds a view of its memory; the wrapper
    keeps that rule (it writes its inputs where they lie only between the runs)."""
    spectrogram, features = epoch(6)
    network.predict(spectrogram, features)
    it = network.model_interpreter
    view = it.tensor(it.get_output_details()[0]["index"])()
    with pytest.raises(RuntimeError, match="reference to internal data"):
        network.predict(spectrogram, features)
    del view
    np.testing.assert_array_equal(network.predict(spectrogram, features)[0],
                                  network.predict(spectrogram, features)[0])


@pytest.mark.parametrize("case,error", [
    ("swapped", ValueError),
    ("short sequence", ValueError),
    ("list", AttributeError),
    ("one input", IndexError),
])
def test_errors_propagate(case, error, nets, network, standins, capsys):
    spectrogram, features = epoch(5)
    if case == "swapped":
        args = (features, spectrogram)
    elif case == "short sequence":
        args = (spectrogram, features[:1])  # one row loses its row axis
    elif case == "list":
        args = (spectrogram.tolist(), features)
    else:
        network = nets.Sleep_Stage_TFLite_Self_Norm(str(standins.plain["SQC_MODEL"]))
        args = (spectrogram, features)
    with pytest.raises(error):
        network.predict(*args)
    assert capsys.readouterr().out == ""


def test_construction_keeps_the_file_and_fails_on_a_bad_one(nets, standins, tmp_path):
    nets.Sleep_Stage_TFLite_Self_Norm(str(standins.stage_path))
    assert standins.stage_path.exists()
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"not a model at all")
    for path in (bad, tmp_path / "missing.tflite"):
        with pytest.raises(ValueError):
            nets.Sleep_Stage_TFLite_Self_Norm(str(path))
    assert bad.exists()


# ------------------------------------------------------------------ Keras and fixed models


@pytest.fixture(scope="module")
def keras_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keras")
    params = build_keras_models(str(folder), seed=31)
    rng = np.random.default_rng(32)
    means = rng.random(KERAS_FEATURES)
    stds = 0.5 + rng.random(KERAS_FEATURES[1])  # broadcast over the rows
    np.save(folder / "means.npy", means)
    np.save(folder / "stds.npy", stds)
    return folder, params, means, stds


def test_stage_model_standardises_its_features(nets, keras_files, capsys):
    folder, params, means, stds = keras_files
    model = nets.Sleep_Stage_Model(str(folder / "stage.h5"), str(folder / "means.npy"),
                                   str(folder / "stds.npy"))
    assert list(vars(model)) == ["feature_means", "feature_stds", "model"]
    rng = np.random.default_rng(33)
    spectrogram, features = rng.random(KERAS_SPECTROGRAM), rng.random(KERAS_FEATURES) * 3
    out = model.predict(spectrogram, features)
    ref = params["stage.h5"].reference([spectrogram, (features - means) / stds])
    assert out.shape == (4,)
    np.testing.assert_allclose(out, ref[0], rtol=0, atol=ATOL)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("cls", ["IMU_Sleep_Stage_Model", "IMU_PPG_Sleep_Stage_Model"])
def test_vector_models_take_their_vector_as_it_is(cls, nets, keras_files, capsys):
    folder, params, _, _ = keras_files
    model = getattr(nets, cls)(str(folder / "vector.h5"))
    assert list(vars(model)) == ["model"]
    vector = np.linspace(-1, 2, KERAS_VECTOR[0])
    np.testing.assert_allclose(model.predict(vector), params["vector.h5"].reference([vector])[0],
                               rtol=0, atol=ATOL)
    assert capsys.readouterr().out == ""


def test_keras_loading_goes_through_the_module_load_model(nets, keras_files, monkeypatch,
                                                          tmp_path):
    folder = keras_files[0]
    missing = str(tmp_path / "missing.h5")
    with pytest.raises(Exception) as theirs:
        nets.load_model(missing)
    with pytest.raises(theirs.type):
        nets.IMU_Sleep_Stage_Model(missing)
    seen = []
    monkeypatch.setattr(nets, "load_model", lambda p: seen.append(p) or "model")
    model = nets.Sleep_Stage_Model("m.h5", str(folder / "means.npy"), str(folder / "stds.npy"))
    assert (seen, model.model) == (["m.h5"], "model")


@pytest.mark.parametrize("cls", ["Sleep_Stage_Model_TFLite", "Sleep_Stage_KoVa_Model_TFLite"])
def test_fixed_models(cls, nets, keras_files, tmp_path):
    folder, _, means, stds = keras_files
    mock = getattr(nets, cls)(str(tmp_path / "no model here.tflite"), str(folder / "means.npy"),
                              str(folder / "stds.npy"))
    assert list(vars(mock)) == ["feature_means", "feature_stds"]
    np.testing.assert_array_equal(mock.feature_means, means)
    np.testing.assert_array_equal(mock.feature_stds, stds)
    first = mock.predict(None, np.ones(KERAS_FEATURES))
    second = mock.predict("anything", np.zeros(KERAS_FEATURES))
    if cls == "Sleep_Stage_KoVa_Model_TFLite":
        assert type(first) is tuple and len(first) == 2
        assert type(first[1]) is float and first[1] == 0.7
        first, second = first[0], second[0]
    assert first.dtype == np.float64 and first.tolist() == [0.6, 0.2, 0.1, 0.1]
    assert first is not second
    with pytest.raises(ValueError):
        mock.predict(None, np.ones((8, 36)))  # does not broadcast against the means
    with pytest.raises(FileNotFoundError):
        getattr(nets, cls)("m", str(tmp_path / "none.npy"), str(folder / "stds.npy"))


def test_class_layout(nets):
    assert nets.Sleep_Stage_KoVa_Model_TFLite.__bases__ == (nets.Sleep_Stage_Model_TFLite,)
    for name in ("Sleep_Stage_Model", "IMU_Sleep_Stage_Model", "IMU_PPG_Sleep_Stage_Model",
                 "Sleep_Stage_Model_TFLite", "Sleep_Stage_TFLite_Self_Norm"):
        assert getattr(nets, name).__bases__ == (object,)
    methods = {name: [k for k in vars(getattr(nets, name)) if not k.startswith("__")
                      or k == "__init__"]
               for name in ("Sleep_Stage_Model", "IMU_Sleep_Stage_Model",
                            "Sleep_Stage_Model_TFLite", "Sleep_Stage_KoVa_Model_TFLite",
                            "Sleep_Stage_TFLite_Self_Norm")}
    assert methods == {
        "Sleep_Stage_Model": ["__init__", "build_model", "predict"],
        "IMU_Sleep_Stage_Model": ["__init__", "build_model", "predict"],
        "Sleep_Stage_Model_TFLite": ["__init__", "predict"],
        "Sleep_Stage_KoVa_Model_TFLite": ["predict"],
        "Sleep_Stage_TFLite_Self_Norm": ["__init__", "predict"],
    }


def test_tensorflows_own_interpreter_serves_where_litert_is_missing(network, standins):
    from ai_edge_litert.interpreter import Interpreter
    from fixtures.child import run_python

    assert type(network.model_interpreter) is Interpreter

    code = """
import sys, warnings
sys.modules["ai_edge_litert"] = None  # as if the package were not installed
import numpy as np
import tensorflow as tf
from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import Sleep_Stage_Nets as n
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # tf.lite's interpreter announces its deprecation
    net = n.Sleep_Stage_TFLite_Self_Norm(sys.argv[1])
    probs, onset = net.predict(np.zeros((31, 65)), np.zeros((8, 37)))
assert type(net.model_interpreter) is tf.lite.Interpreter, type(net.model_interpreter)
print(probs.shape, onset.shape)
"""
    proc = run_python(code, str(standins.stage_path), timeout=300)
    assert proc.stdout.splitlines()[-1] == "(4,) ()"
