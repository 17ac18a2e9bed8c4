"""clip_signal and clip_input_data_model against numpy.clip."""
import numpy as np
import pytest

from reference.signals import eeg_like
from zyvratoolkit.utils import signal_tools as st


@pytest.mark.parametrize(
    "values,amplitude,expected",
    [
        ([600.0, -700.0, 499.5, 0.0, -500.0, 500.0], None, [500, -500, 499.5, 0, -500, 500]),
        ([600.0, -700.0, 99.0], 100, [100, -100, 99]),
        ([1e9, -1e9, 2.5], 2.5, [2.5, -2.5, 2.5]),
        ([np.nan, np.inf, -np.inf], None, [np.nan, 500, -500]),
    ],
)
def test_clip_signal_values(values, amplitude, expected):
    x = np.array(values)
    out = st.clip_signal(x) if amplitude is None else st.clip_signal(x, amplitude)
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int16, np.int64])
@pytest.mark.parametrize("amplitude", [500, 100.5, np.float32(20)])
def test_clip_signal_dtypes_and_shapes_follow_numpy(dtype, amplitude):
    rng = np.random.default_rng(1)
    x = (rng.standard_normal((3, 40)) * 600).astype(dtype)
    before = x.copy()
    out = st.clip_signal(x, amplitude)
    ref = np.clip(x, -1 * amplitude, amplitude)
    assert out.dtype == ref.dtype and out.shape == ref.shape
    np.testing.assert_array_equal(out, ref)
    np.testing.assert_array_equal(x, before)


def test_clip_signal_on_views_and_lists():
    x = np.linspace(-900, 900, 60).reshape(6, 10)
    np.testing.assert_array_equal(st.clip_signal(x[:, ::3].T), np.clip(x[:, ::3].T, -500, 500))
    np.testing.assert_array_equal(st.clip_signal([700, -20]), np.clip([700, -20], -500, 500))


@pytest.mark.parametrize(
    "values,dtype",
    [([-3.0, 2e9, 0.5, 1e9], np.float32), ([-3.0, 2e9, 0.5, np.nan], np.float64),
     ([-3, 5, 2_000_000_000], np.int64)],
)
def test_clip_input_data_model(values, dtype):
    x = np.array(values, dtype=dtype)
    out = st.clip_input_data_model(x)
    ref = np.clip(x, 0, 1e9)
    assert out.dtype == ref.dtype
    np.testing.assert_array_equal(out, ref)
    if dtype is np.float32:
        assert out.dtype == np.float32
        np.testing.assert_array_equal(out[:3], np.array([0, 1e9, 0.5], dtype=np.float32))


def assert_same_as_numpy(out, ref):
    """Equal values, dtype and shape, NaN where numpy has NaN and the same sign on zeros
    (assert_array_equal alone takes -0.0 for 0.0)."""
    assert out.dtype == ref.dtype and out.shape == ref.shape
    np.testing.assert_array_equal(out, ref)
    np.testing.assert_array_equal(np.signbit(out), np.signbit(ref))


# The edges follow numpy 2's clip: bounds cast by NEP 50's rules, -0.0 kept where it is not
# below the lower bound, NaN bounds. numpy 1 (the numpy of TensorFlow 2.16) differs on each.
follows_numpy_2 = pytest.mark.skipif(np.lib.NumpyVersion(np.__version__) < "2.0.0",
                                     reason="numpy 1 clips edge values otherwise")

EDGES = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 1e308,
                  -1e308, 499.99999999999994, 500.00000000000006, 500.0, -500.0, 3.0, -3.0])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("amplitude", [
    500, 3, 0, 0.0, -0.0,
    -4,  # reversed bounds (lo = 4 > hi = -4): numpy gives the upper bound everywhere
    float("nan"), -float("nan"), float("inf"), float("-inf"), 2.5, 2**53, 1e300,
])
@follows_numpy_2
def test_clip_signal_edge_values_follow_numpy(dtype, amplitude):
    # float32 with bounds beyond its range goes to numpy, which warns about the cast.
    with np.errstate(over="ignore"):
        x = EDGES.astype(dtype)
        out = st.clip_signal(x, amplitude)
        ref = np.clip(x, -1 * amplitude, amplitude)
    assert_same_as_numpy(out, ref)


def test_clip_signal_of_an_eeg_like_recording_follows_numpy():
    # Converter counts with artefacts beyond the EDF range, a dropout of NaN, and views.
    x = eeg_like(seconds=30, channels=6, seed=4, gain=900.0, offset=-2000.0, step=40000.0)
    x[2, 1000:1100] = np.nan
    x[4, ::97] = -0.0
    for data in (x, x[:, ::3], x.T, x.astype(np.float32)):
        assert_same_as_numpy(st.clip_signal(data, 32767), np.clip(data, -32767, 32767))
    assert np.all(np.isnan(st.clip_signal(x, 32767)[2, 1000:1100]))


@follows_numpy_2
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_clip_input_data_model_edge_values_follow_numpy(dtype):
    with np.errstate(over="ignore"):
        x = EDGES.astype(dtype).reshape(4, 4)
    assert_same_as_numpy(st.clip_input_data_model(x), np.clip(x, 0, 1e9))


@pytest.mark.parametrize("shape", [(0,), (3, 0), ()])
def test_clip_signal_of_empty_and_zero_dimensional_arrays(shape):
    x = np.full(shape, 700.0)
    assert_same_as_numpy(st.clip_signal(x), np.clip(x, -500, 500))
