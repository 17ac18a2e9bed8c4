"""clip_signal and clip_input_data_model against numpy.clip."""
import numpy as np
import pytest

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
