"""The focus calculator's shaping of the combined score by the sequence model, in the core,
against numpy's arithmetic on the model's one-value output (float32 or float64) with a Python
or a numpy score, through the private module _core_focus."""
import numpy as np
import pytest

core = pytest.importorskip("zyvratoolkit._core_focus")

# A float32 output with a numpy float64 score is float64 under numpy 2's promotion (NEP 50),
# which the core's float32 blend follows; numpy 1 (the numpy of TensorFlow 2.16) keeps it
# float32.
NUMPY_1 = np.lib.NumpyVersion(np.__version__) < "2.0.0"

PREDICTIONS = [0.0, 0.3, 0.79999, 0.8, 0.8000001, 0.81, 0.95, 1.0, np.nan]
SCORES = [0.0, 17.5, 29.75, 33.333333333333336, 61.2, 100.0, -3.5, np.nan]


def numpy_shaping(score, prediction):
    if prediction > 0.8:
        return score * 0.6 + prediction * 100 * 0.4
    return score * 0.7 + prediction * 100 * 0.3


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("numpy_score", [False, True])
@pytest.mark.parametrize("p", PREDICTIONS)
def test_shaping_with_the_prediction_matches_numpy(dtype, numpy_score, p):
    if NUMPY_1 and numpy_score and dtype == np.float32:
        pytest.skip("numpy 1 keeps a float32 array with a float64 scalar in float32")
    prediction = np.array([[p]], dtype=dtype)
    for s in SCORES:
        score = np.float64(s) if numpy_score else float(s)
        want = numpy_shaping(score, prediction)
        got = core.shape_with_prediction(s, not numpy_score, float(prediction[0, 0]),
                                         dtype == np.float32)
        # Both sides make the same IEEE operations on the same types: the same value.
        np.testing.assert_array_equal(np.array(got, dtype=want.dtype), want[0, 0])
        assert want.dtype == (dtype if not numpy_score else np.float64)


def test_float32_prediction_of_eight_tenths_is_not_above_eight_tenths():
    # float32(0.8) is compared in float32: the 0.7/0.3 blend, as numpy takes it.
    got = core.shape_with_prediction(50.0, True, float(np.float32(0.8)), True)
    assert got == pytest.approx(50 * 0.7 + 80 * 0.3, rel=1e-6)
    # In float64 the same value is above 0.8.
    got = core.shape_with_prediction(50.0, False, float(np.float32(0.8)), False)
    assert got == pytest.approx(50 * 0.6 + 80 * 0.4, rel=1e-6)


@pytest.mark.parametrize("score", SCORES)
def test_shaping_without_the_model(score):
    got = core.shape_without_prediction(score)
    np.testing.assert_array_equal(got, np.float64(score) * 0.7)
