"""The model runner family on TensorFlow Lite stand-ins (tests/models/standins.py): every list
position reaches its named tensor, inputs are converted, clipped and reshaped as the models
expect, the two printed lines, errors, construction and the decrypted copies."""
import os

import numpy as np
import pytest
from cryptography.fernet import InvalidToken

from fixtures.model_resources import ModelResources, installed, make_key
from standins import CLIPPED, FAILING_FEATURE, FAILING_SCALE, FAMILY, serving
from zyvratoolkit.utils import model_store

# Linear stand-ins sum at most 4,680 float32 products of inputs in [0, 1) and weights of
# size ~1/n per input; float32 rounding of such sums stays near 1e-6, so 1e-4 is ample.
ATOL = 1e-4

CLASSES = list(FAMILY)


def shapes_of(name):
    return [s for _, s in FAMILY[name][1]]


def random_inputs(name, seed=0):
    """One float64 array per list position, in its input's shape, values in [0, 1)."""
    rng = np.random.default_rng(seed)
    return [rng.random(s) for s in shapes_of(name)]


def input_tensors(wrapper):
    """Tensor name -> current value of every input tensor of the wrapper's interpreter."""
    it = wrapper.interpreter
    return {d["name"]: it.get_tensor(d["index"]) for d in it.get_input_details()}


def expected_tensor(x, shape, clipped):
    v = np.array(x, dtype=np.float32)
    if clipped:
        v = np.clip(v, 0, 1e9)
    return v.reshape(shape)


def numpy_error(fn):
    with pytest.raises(Exception) as info:
        fn()
    return info.type, str(info.value)


# ------------------------------------------------------------------ inputs and results


@pytest.mark.parametrize("name", CLASSES)
def test_every_position_reaches_its_tensor_and_the_output_matches_numpy(name, family,
                                                                        model_runner):
    wrapper = getattr(model_runner, name)()
    inputs = random_inputs(name, seed=len(name))
    out = wrapper.predict(inputs)

    width = FAMILY[name][2]
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.shape == (1, width)
    np.testing.assert_allclose(out, family.params[name].reference(inputs), rtol=0, atol=ATOL)
    tensors = input_tensors(wrapper)
    for (tensor, shape), x in zip(FAMILY[name][1], inputs):
        np.testing.assert_array_equal(tensors[serving(tensor)], x.astype(np.float32).reshape(shape))


@pytest.mark.parametrize("name", ["PPG_IMU_MODEL", "IMU_SLEEP_SCORING_MODEL"])
def test_swapping_equal_shaped_inputs_changes_the_output(name, family, model_runner):
    # The stand-ins weigh every input differently, so a wrapper that fed equal-shaped inputs
    # from each other's positions could not match the reference above.
    wrapper = getattr(model_runner, name)()
    inputs = random_inputs(name, seed=3)
    shapes = shapes_of(name)
    i, j = next((i, j) for i in range(len(shapes)) for j in range(i + 1, len(shapes))
                if shapes[i] == shapes[j])
    swapped = list(inputs)
    swapped[i], swapped[j] = inputs[j], inputs[i]
    assert np.abs(wrapper.predict(inputs) - wrapper.predict(swapped)).max() > 100 * ATOL


SPECIALS = np.array([-3.0, -1e-30, -0.0, 0.0, 0.25, 1e9, 1.5e9, np.inf, -np.inf, np.nan])


@pytest.mark.parametrize("name", ["IMU_MODEL", "PPG_IMU_KOVA_MODEL", "SQC_MODEL"])
def test_clipping_of_the_body_signal_models_and_none_for_the_quality_model(name, family,
                                                                           model_runner):
    wrapper = getattr(model_runner, name)()
    inputs = random_inputs(name, seed=5)
    # Specials at the front of every input (the quality stand-in reads feature 13 as a row).
    for x in inputs:
        flat = x.reshape(-1)
        k = min(len(SPECIALS), flat.size - 1 if name == "SQC_MODEL" else flat.size)
        flat[:k] = SPECIALS[:k]
    wrapper.predict(inputs)
    tensors = input_tensors(wrapper)
    for (tensor, shape), x in zip(FAMILY[name][1], inputs):
        got = tensors[serving(tensor)]
        want = expected_tensor(x, shape, CLIPPED[name])
        np.testing.assert_array_equal(got, want)
        if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
            # -0.0 as numpy 2 clips it (kept: it is not below 0); numpy 1 made it +0.0.
            np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


def test_time_encoding_reaches_the_models_with_negative_cosines_as_zero(family, model_runner):
    e = 20  # cos(20 pi / 30) = -0.5
    encoding = np.array([e / 1200] + [np.cos(np.pi * e / p) for p in (30, 60, 90, 120, 150)])
    inputs = random_inputs("IMU_MODEL")
    inputs[3] = encoding
    wrapper = model_runner.IMU_MODEL()
    wrapper.predict(inputs)
    np.testing.assert_array_equal(input_tensors(wrapper)["serving_default_input_22:0"],
                                  np.maximum(encoding, 0).astype(np.float32)[None, :])


POSTURE = np.arange(90) % 7 - 3  # negative ids: movement, head dropped, upright


@pytest.mark.parametrize("form", [
    lambda p: p.tolist(),
    lambda p: tuple(p.tolist()),
    lambda p: p.astype(np.float64),
    lambda p: p.reshape(1, 90),
    lambda p: p.reshape(90, 1).astype(np.int32),
    lambda p: np.asfortranarray(p.reshape(9, 10)).astype(np.float32),
    lambda p: np.stack([p, p], axis=1)[:, 0],  # a strided view
    lambda p: p.astype(">f8"),  # byte-swapped
    lambda p: p.astype(np.float16),
], ids=["list", "tuple", "float64", "row", "column-int32", "fortran", "view", "swapped",
        "float16"])
def test_input_forms_of_one_position_give_the_same_tensor(form, family, model_runner):
    wrapper = model_runner.IMU_MODEL()
    inputs = random_inputs("IMU_MODEL")
    reference = wrapper.predict([POSTURE] + inputs[1:])
    inputs[0] = form(POSTURE)
    out = wrapper.predict(inputs)
    np.testing.assert_array_equal(input_tensors(wrapper)["serving_default_input_21:0"],
                                  np.maximum(POSTURE, 0).astype(np.float32)[None, :])
    np.testing.assert_array_equal(out, reference)


@pytest.mark.parametrize("form", [
    lambda f: f, lambda f: tuple(f), lambda f: np.array(f), lambda f: np.array(f)[None, :],
    lambda f: np.array(f, dtype=np.float32).reshape(2, 7),
], ids=["list", "tuple", "array", "row", "2x7"])
def test_quality_features_in_every_form(form, family, model_runner):
    features = (np.linspace(-2.0, 3.0, 14) ** 3).tolist()  # negative values pass unclipped
    wrapper = model_runner.SQC_MODEL()
    out = wrapper.predict([form(features)])
    np.testing.assert_array_equal(input_tensors(wrapper)["serving_default_feature_input:0"],
                                  np.array([features], dtype=np.float32))
    np.testing.assert_allclose(out, family.params["SQC_MODEL"].reference([features]),
                               rtol=0, atol=ATOL)


def test_flat_items_of_the_right_count_are_accepted(family, model_runner):
    inputs = [x.reshape(-1) for x in random_inputs("IMU_SLEEP_SCORING_MODEL", seed=9)]
    inputs[0] = inputs[0].tolist()  # 4,680 numbers as a plain list
    out = model_runner.IMU_SLEEP_SCORING_MODEL().predict(inputs)
    np.testing.assert_allclose(
        out, family.params["IMU_SLEEP_SCORING_MODEL"].reference(inputs), rtol=0, atol=ATOL)


def test_list_may_be_any_iterable_and_passed_by_name(family, model_runner):
    inputs = random_inputs("IMU_MODEL", seed=2)
    wrapper = model_runner.IMU_MODEL()
    out = wrapper.predict(input_data_list=(x for x in inputs))
    np.testing.assert_array_equal(out, wrapper.predict(inputs))


def test_caller_inputs_are_not_changed(family, model_runner):
    inputs = random_inputs("IMU_MODEL", seed=4)
    inputs[0] = POSTURE.copy()
    before = [x.copy() for x in inputs]
    given = list(inputs)
    model_runner.IMU_MODEL().predict(given)
    assert all(a is b for a, b in zip(given, inputs))
    for a, b in zip(inputs, before):
        np.testing.assert_array_equal(a, b)


def test_a_replaced_clip_function_is_the_one_applied(family, model_runner, monkeypatch):
    seen = []

    def clip(values):
        seen.append(values.dtype)
        return values * 0 + 2

    monkeypatch.setattr(model_runner, "clip_input_data_model", clip)
    wrapper = model_runner.IMU_MODEL()
    wrapper.predict(random_inputs("IMU_MODEL"))
    assert seen == [np.float32] * 4
    assert all((t == 2).all() for t in input_tensors(wrapper).values())


# ------------------------------------------------------------------ item counts and bad items


def numpy_reshape_error(count, shape):
    return numpy_error(lambda: np.zeros(count, np.float32).reshape(shape))


@pytest.mark.parametrize("name,items,error", [
    ("IMU_MODEL", 3, IndexError),
    ("IMU_MODEL", 5, None),
    ("PPG_IMU_KOVA_MODEL", 8, None),
    ("IMU_SLEEP_SCORING_MODEL", 6, IndexError),
    ("PPG_IMU_MODEL", 11, IndexError),
    ("SQC_MODEL", 0, IndexError),
    ("SQC_MODEL", 3, None),
])
def test_item_counts(name, items, error, family, model_runner):
    wrapper = getattr(model_runner, name)()
    inputs = random_inputs(name, seed=6)
    extra = [np.ones(5), "not read", [1, 2]]
    given = (inputs + extra)[:items]
    before = input_tensors(wrapper)
    if error:
        with pytest.raises(error, match="list index out of range"):
            wrapper.predict(given)
        after = input_tensors(wrapper)
        assert all(np.array_equal(before[k], after[k], equal_nan=True) for k in before)
    else:
        np.testing.assert_allclose(wrapper.predict(given),
                                   family.params[name].reference(inputs), rtol=0, atol=ATOL)


@pytest.mark.parametrize("count", [89, 91])
@pytest.mark.parametrize("form", [list, np.array])
def test_a_wrong_number_of_values_raises_numpys_reshape_error(count, form, family,
                                                              model_runner):
    inputs = random_inputs("IMU_MODEL")
    inputs[0] = form(list(range(count)))
    with pytest.raises(ValueError) as info:
        model_runner.IMU_MODEL().predict(inputs)
    assert (ValueError, str(info.value)) == numpy_reshape_error(count, (1, 90))


@pytest.mark.parametrize("bad", [
    "abc", ["0.5", "x"] * 18, [[1.0, 2.0], [3.0]] + [0.0] * 34, np.array(["a"] * 36),
], ids=["text", "text-list", "ragged", "text-array"])
def test_items_that_are_no_numbers_raise_numpys_error(bad, family, model_runner):
    inputs = random_inputs("IMU_MODEL")
    inputs[1] = bad
    want = numpy_error(lambda: np.array(bad, dtype=np.float32))
    with pytest.raises(want[0]) as info:
        model_runner.IMU_MODEL().predict(inputs)
    assert str(info.value) == want[1]


@pytest.mark.parametrize("name,extra,error", [
    ("IMU_MODEL", np.array(["a", "b"]), ValueError),  # arrays are converted even unread
    ("IMU_MODEL", ["a", [1, 2]], None),  # lists are not
    ("SQC_MODEL", [[1.0, 2.0], [3.0]], ValueError),  # but the quality model converts lists
    ("SQC_MODEL", ("x",), ValueError),
    ("SQC_MODEL", "text is not a list", None),
])
def test_the_first_pass_converts_unread_items(name, extra, error, family, model_runner):
    inputs = random_inputs(name, seed=8)
    wrapper = getattr(model_runner, name)()
    if error:
        want = numpy_error(lambda: np.array(extra, dtype=np.float32))
        with pytest.raises(error) as info:
            wrapper.predict(inputs + [extra])
        assert str(info.value) == want[1]
    else:
        np.testing.assert_allclose(wrapper.predict(inputs + [extra]),
                                   family.params[name].reference(inputs), rtol=0, atol=ATOL)


def test_a_bad_last_item_leaves_every_input_tensor_as_it_was(family, model_runner, capsys):
    wrapper = model_runner.PPG_IMU_MODEL()
    wrapper.predict(random_inputs("PPG_IMU_MODEL", seed=1))
    before = input_tensors(wrapper)
    inputs = random_inputs("PPG_IMU_MODEL", seed=2)
    inputs[11] = inputs[11][:, :35]
    with pytest.raises(ValueError):
        wrapper.predict(inputs)
    after = input_tensors(wrapper)
    assert before.keys() == after.keys()
    for k in before:
        np.testing.assert_array_equal(after[k], before[k])
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------ printed lines


def test_a_name_missing_from_the_details_is_reported_and_keeps_its_last_value(
        family, model_runner, capsys):
    wrapper = model_runner.IMU_MODEL()
    first = random_inputs("IMU_MODEL", seed=11)
    wrapper.predict(first)
    # The instance's details as they are at the call: without input_23's description.
    wrapper.input_details = [d for d in wrapper.input_details
                             if d["name"] != "serving_default_input_23:0"]
    second = random_inputs("IMU_MODEL", seed=12)
    out = wrapper.predict(second)
    assert capsys.readouterr().out == (
        "Error: Could not find input tensor for serving_default_input_23:0\n")
    effective = [second[0], first[1], second[2], second[3]]
    np.testing.assert_allclose(out, family.params["IMU_MODEL"].reference(effective),
                               rtol=0, atol=ATOL)


def test_a_model_with_other_names_prints_a_line_per_name_and_still_runs(
        standins, model_runner, monkeypatch, private_tmp, capsys):
    # The onset stand-in installed as the IMU model: none of the IMU names exists.
    res = ModelResources(private_tmp.parent / "renamed")
    res.add(FAMILY["IMU_MODEL"][0], standins.plain["PPG_IMU_KOVA_MODEL"], "auto_sleep_scoring")
    monkeypatch.setattr(model_store, "key", res.key)
    with installed(res):
        wrapper = model_runner.IMU_MODEL()
    out = wrapper.predict(random_inputs("IMU_MODEL"))
    assert capsys.readouterr().out.splitlines() == [
        "Error: Could not find input tensor for " + serving(n)
        for n in ("input_21", "input_23", "input_24", "input_22")]
    assert out.shape == (1, FAMILY["PPG_IMU_KOVA_MODEL"][2]) and out.dtype == np.float32


def test_a_failing_run_prints_its_error_and_returns_none_and_the_wrapper_goes_on(
        family, model_runner, capsys):
    wrapper = model_runner.SQC_MODEL()
    bad = [0.5] * 14
    bad[FAILING_FEATURE] = 5 * FAILING_SCALE  # the stand-in's lookup row 5 does not exist
    assert wrapper.predict([bad]) is None
    printed = capsys.readouterr().out

    # The interpreter's own message for the same run, on a fresh interpreter (an interpreter's
    # later messages repeat its earlier ones).
    it = model_runner.SQC_MODEL().interpreter
    it.set_tensor(it.get_input_details()[0]["index"], np.array([bad], dtype=np.float32))
    with pytest.raises(Exception) as info:
        it.invoke()
    assert printed == f"Error during inference: {info.value}\n"

    good = [0.25] * 14
    np.testing.assert_allclose(wrapper.predict([good]),
                               family.params["SQC_MODEL"].reference([good]), rtol=0, atol=ATOL)
    assert capsys.readouterr().out == ""


def test_an_error_while_setting_a_tensor_propagates(family, model_runner, capsys):
    wrapper = model_runner.IMU_MODEL()
    details = [dict(d) for d in wrapper.input_details]
    by_name = {d["name"]: d for d in details}
    # input_21 (1, 90) pointed at input_23's (1, 36) tensor.
    by_name["serving_default_input_21:0"]["index"] = by_name["serving_default_input_23:0"]["index"]
    wrapper.input_details = details
    with pytest.raises(ValueError):
        wrapper.predict(random_inputs("IMU_MODEL"))
    assert capsys.readouterr().out == ""


def test_a_run_on_a_replaced_interpreter(family, model_runner):
    a, b = model_runner.IMU_MODEL(), model_runner.IMU_MODEL()
    inputs = random_inputs("IMU_MODEL", seed=21)
    a.interpreter = b.interpreter
    a.predict(inputs)
    np.testing.assert_array_equal(input_tensors(b)["serving_default_input_24:0"],
                                  inputs[2].astype(np.float32))


# ------------------------------------------------------------------ construction


def test_instances_own_interpreters_and_no_decrypted_copy_stays(family, model_runner,
                                                                private_tmp):
    a, b = model_runner.SQC_MODEL(), model_runner.SQC_MODEL()
    assert a.interpreter is not b.interpreter
    assert list(vars(a)) == ["interpreter", "input_details", "output_details"]
    assert [d["name"] for d in a.input_details] == ["serving_default_feature_input:0"]
    assert os.listdir(private_tmp) == []
    assert model_runner.enc_loader.tmp_paths == []
    features = [0.1 * k for k in range(14)]
    np.testing.assert_array_equal(a.predict([features]), b.predict([features]))


@pytest.mark.parametrize("name", CLASSES)
def test_each_class_decrypts_its_own_resource(name, standins, model_runner, monkeypatch,
                                              private_tmp):
    res = ModelResources(private_tmp.parent / "one")
    res.add(FAMILY[name][0], standins.plain[name], "auto_sleep_scoring")
    monkeypatch.setattr(model_store, "key", res.key)
    monkeypatch.setattr(model_runner.enc_loader, "tmp_paths", [])
    with installed(res):
        wrapper = getattr(model_runner, name)()
    assert sorted(d["name"] for d in wrapper.input_details) == sorted(
        serving(n) for n, _ in FAMILY[name][1])
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("case", ["wrong key", "missing", "not a model"])
def test_failed_construction_leaves_no_copy(case, standins, model_runner, monkeypatch,
                                            private_tmp):
    res = ModelResources(private_tmp.parent / "bad")
    name = FAMILY["IMU_MODEL"][0]
    if case == "not a model":
        res.add(name, b"\x00" * 64 + b"no flatbuffer here", "auto_sleep_scoring")
    elif case == "wrong key":
        res.add(name, standins.plain["IMU_MODEL"], "auto_sleep_scoring", key=make_key())
    else:
        res.add("some_other_model.tflite", standins.plain["IMU_MODEL"], "auto_sleep_scoring")
    monkeypatch.setattr(model_store, "key", res.key)
    paths = ["/earlier/decrypted.npy"]
    monkeypatch.setattr(model_runner.enc_loader, "tmp_paths", paths)
    error = {"wrong key": InvalidToken, "missing": FileNotFoundError, "not a model": ValueError}
    with installed(res), pytest.raises(error[case]):
        model_runner.IMU_MODEL()
    assert os.listdir(private_tmp) == []
    assert model_runner.enc_loader.tmp_paths == ["/earlier/decrypted.npy"]


def test_construction_without_a_key_names_the_setting(model_runner, monkeypatch):
    monkeypatch.setattr(model_store, "key", None)
    with pytest.raises(Exception, match="ZYVRA_MODEL_KEY"):
        model_runner.SQC_MODEL()
