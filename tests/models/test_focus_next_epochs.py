"""The epoch cut of the focus models' feature columns (Focus_Calculator_v2.epochs with its
fallback, model_probe.epochs without) against scikit-image's view_as_windows, and the
probe's self-check on import."""
import logging
import os
import subprocess
import sys

import numpy as np
import pytest
from skimage.util import view_as_windows

LOGGER = "zyvratoolkit.STATE.algorithms.focus_next"


def oracle(data, num_epoch=5):
    d1 = data.T
    d1 = d1.reshape((d1.shape[0], 1, d1.shape[1]))
    d1 = np.squeeze(d1)
    return np.squeeze(view_as_windows(d1, (num_epoch, data.shape[0])))


@pytest.fixture
def epochs(focus_next):
    # The method reads nothing of its instance.
    calc = object.__new__(focus_next.Focus_Calculator_v2)
    return calc.epochs


def matrices():
    rng = np.random.default_rng(11)
    base = rng.normal(size=(18, 20))
    return [
        (base, 5, (16, 5, 18)),
        (base[:, :5], 5, (5, 18)),
        (base, 1, (20, 18)),
        (base, 20, (20, 18)),  # one window: no leading axis
        (np.asfortranarray(base), 3, (18, 3, 18)),
        (base[::2, ::3], 2, (6, 2, 9)),  # strided in both axes
        (base[:, ::-1], 4, (17, 4, 18)),  # reversed epochs
        (base.astype(np.float32), 5, (16, 5, 18)),
        (np.arange(40).reshape(2, 20), 5, (16, 5, 2)),
    ]


@pytest.mark.parametrize("data,n,shape", matrices())
def test_windows_are_scikit_images_view(epochs, data, n, shape):
    got = epochs(data, n) if n != 5 else epochs(data)
    want = oracle(data, n)
    assert got.shape == want.shape == shape
    assert got.strides == want.strides and got.dtype == data.dtype
    np.testing.assert_array_equal(got, want)
    assert np.shares_memory(got, data)


def test_sequences_are_epochs_by_features_and_write_through(epochs):
    data = np.random.default_rng(2).normal(size=(18, 20))
    out = epochs(data)
    np.testing.assert_array_equal(out[0], data[:, 0:5].T)
    np.testing.assert_array_equal(out[15], data[:, 15:20].T)
    out[3, 2, 7] = 1234.5  # epoch 5, feature 7
    assert data[7, 5] == 1234.5
    assert out[4, 1, 7] == 1234.5 and out[5, 0, 7] == 1234.5
    frozen = data.copy()
    frozen.flags.writeable = False
    assert not epochs(frozen).flags.writeable


@pytest.mark.parametrize("shape,n,info_shape,fallback", [
    ((18, 4), 5, "(18, 4)", (1, 5, 18)),
    ((18, 1), 5, "(18, 1)", (1, 5, 18)),
    ((1, 20), 5, "(1, 20)", (1, 5, 1)),
    ((20, 18, 1), 5, "(20, 18, 1)", (1, 5, 20)),
    ((18, 20), 0, "(18, 20)", (1, 0, 18)),
    ((18,), 5, "(18,)", (1, 5, 18)),
])
def test_failed_cuts_fall_back_to_zeros(epochs, caplog, shape, n, info_shape, fallback):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    data = np.ones(shape)
    with pytest.raises(Exception) as info:
        oracle(data, n)
    out = epochs(data, num_epoch=n)
    assert out.shape == fallback and out.dtype == np.float64 and not out.any()
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("ERROR", f"Error creating epochs: {info.value}"),
        ("INFO", f"Creating fallback epoch data with shape {info_shape}")]
    assert records[0].exc_info[0] is type(info.value)
    if "window_shape" in str(info.value):  # scikit-image's own error carries its traceback
        assert records[0].exc_info[2] is not None
    assert records[1].exc_info is None


@pytest.mark.parametrize("bad,error", [([[1.0] * 20] * 18, AttributeError),
                                       (np.float64(3.0), IndexError)])
def test_errors_while_building_the_fallback_reach_the_caller(epochs, caplog, bad, error):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(error):
        epochs(bad)
    levels = [r.levelname for r in caplog.records if r.name == LOGGER]
    assert levels[0] == "ERROR" and len(levels) == (2 if error is IndexError else 1)


def test_a_replaced_view_as_windows_is_the_one_called(epochs, focus_next, monkeypatch):
    seen = []

    def spy(arr, window):
        seen.append(window)
        return view_as_windows(arr, window)

    monkeypatch.setattr(focus_next, "view_as_windows", spy)
    data = np.zeros((18, 20))
    assert epochs(data).shape == (16, 5, 18)
    assert seen == [(5, 18)]


def test_documentation(focus_next):
    doc = focus_next.Focus_Calculator_v2.epochs.__doc__.splitlines()
    assert doc[:3] == ["Focus_Calculator_v2.epochs(self, data, num_epoch=5)", "",
                       "Split data into epochs using sliding window approach."]
    assert "    data: Input data array" in doc
    assert "    num_epoch: Number of epochs to create" in doc
    assert doc[-2:] == ["Returns:", "    Numpy array with data split into epochs"]


PROBE = "zyvratoolkit.STATE.algorithms.model_files.focus_scoring.model_probe"
PROBE_SCRIPT = f"""
import numpy as np, importlib, sys
np.random.seed(1234)
m = importlib.import_module("{PROBE}")
print("NAMES", [k for k in vars(m) if not k.startswith("_")])
np.random.seed(1234)
a = [np.random.rand(18, 1) for _ in range(30)]
assert all(np.array_equal(x, y) for x, y in zip(m.a, a))
assert m.b.shape == (20, 18, 1) and np.array_equal(m.b, np.array(a[10:]))
assert m.data_split.shape == (16, 5, 18) and np.shares_memory(m.data_split, m.b)
assert np.array_equal(m.data_split[0], m.b[0:5, :, 0])
assert m.epochs.__doc__.splitlines()[0] == "epochs(data, num_epoch=5)"
from skimage.util import view_as_windows
assert m.view_as_windows is view_as_windows and m.np is np
import tensorflow, os
assert m.tf is tensorflow and m.os is os
for bad in (np.ones((18, 4)), np.ones((20, 18, 1))):
    try:
        m.epochs(bad)
    except ValueError as e:
        print("RAISED", e)
print("DONE")
"""


def test_model_probe_checks_itself_on_import():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TF_CPP_MIN_LOG_LEVEL": "3"}
    proc = subprocess.run([sys.executable, "-c", PROBE_SCRIPT], capture_output=True, text=True,
                          env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    names = [line for line in out.splitlines() if line.startswith("NAMES")]
    assert names == ["NAMES ['np', 'tf', 'os', 'view_as_windows', 'epochs', 'a', 'b', "
                     "'data_split']"]
    # The printed split comes first: sixteen sequences of five rows.
    printed = out[:out.index("NAMES")]
    rng = np.random.RandomState(1234)  # what np.random.seed(1234) gives the global generator
    cols = [rng.rand(18, 1) for _ in range(30)]
    assert printed.strip() == str(oracle(np.array(cols[10:])[:, :, 0].T)).strip()
    assert [line for line in out.splitlines() if line.startswith("RAISED")] == [
        "RAISED `window_shape` is too large",
        "RAISED cannot reshape array of size 360 into shape (1,1,18)"]
    assert out.splitlines()[-1] == "DONE"
