"""Text, mappings and ragged nesting given to the breathing and muscle functions raise numpy's
own error, type and message, never a pybind11 internal error: where the function's first
numpy step computes with the samples (a filter pass, np.abs, the rows' filtering), the error
numpy's arithmetic raises for them (the TypeError of x - 0.0 for text and mappings); elsewhere
the error of np.asarray(x, dtype=float) for the same value."""
import decimal

import numpy as np
import pytest

from muscle_state import fresh_muscle_state  # noqa: F401

br = pytest.importorskip("zyvratoolkit.STATE.algorithms.breath_rate")
ee = pytest.importorskip("zyvratoolkit.STATE.algorithms.emg_events")

FS = 50
TRACE = np.sin(2 * np.pi * 0.25 * np.arange(30 * FS) / FS)

BAD = {
    "text": "abc",
    "mapping": {"x": 1.0, "y": 2.0},
    "ragged": [[1.0] * 60, [1.0] * 59],
    "ragged-deep": [[[1.0]], [1.0, 2.0]],
    "text samples": ["1.0", "two"],
    "None in rows": [[1.0, 2.0], None],
}

# Each call with the bad value in one argument; the others are good.
BREATHING = {
    "norm": lambda bad: br.norm(bad),
    "rr_estimation": lambda bad: br.rr_estimation(bad, FS),
    "calculate_breath_rate": lambda bad: br.calculate_breath_rate(bad, None),
    "compute_imu_rr_features raw": lambda bad: br.compute_imu_rr_features(bad, TRACE, FS),
    "compute_imu_rr_features filtered": lambda bad: br.compute_imu_rr_features(TRACE, bad, FS),
    "is_imu_signal_noisy_rr raw": lambda bad: br.is_imu_signal_noisy_rr(bad, TRACE, FS),
    "is_imu_signal_noisy_rr filtered": lambda bad: br.is_imu_signal_noisy_rr(TRACE, bad, FS),
}


# The functions whose first numpy step computes with the samples.
COMPUTING = {"norm", "calculate_breath_rate", "compute_imu_rr_features raw",
             "compute_imu_rr_features filtered", "is_imu_signal_noisy_rr raw",
             "is_imu_signal_noisy_rr filtered"}


def numpy_error(value):
    with pytest.raises((ValueError, TypeError)) as info:
        np.asarray(value, dtype=np.float64)
    return type(info.value), str(info.value)


def arithmetic_error(value):
    """What numpy's arithmetic raises for value's samples (or np.asarray, for ragged ones)."""
    with pytest.raises((ValueError, TypeError)) as info:
        np.subtract(np.asarray(value), 0.0)
    return type(info.value), str(info.value)


def raised(call, value):
    with pytest.raises(Exception) as info:
        call(value)
    return type(info.value), str(info.value)


@pytest.mark.parametrize("function", BREATHING)
@pytest.mark.parametrize("name", BAD)
def test_breathing_functions_raise_numpys_conversion_error(function, name):
    expected = arithmetic_error if function in COMPUTING else numpy_error
    assert raised(BREATHING[function], BAD[name]) == expected(BAD[name])


# A window is a sequence of rows, each converted on its own: the error is that of the first
# row numpy cannot convert.
MUSCLE = {
    "text": ("abc", "a"),
    "mapping": ({"x": 1.0}, "x"),
    "text samples": ([np.ones(125), ["1.0", "two"]], ["1.0", "two"]),
    "ragged row": ([[[1.0], [1.0, 2.0]]], [[1.0], [1.0, 2.0]]),
}


@pytest.mark.parametrize("name", MUSCLE)
def test_muscle_events_raise_numpys_conversion_error_and_keep_the_state(name, fresh_muscle_state):
    window, bad_row = MUSCLE[name]
    assert raised(lambda w: ee.emg_event_exists(w, 125), window) == arithmetic_error(bad_row)
    assert ee.bandpower_trends == [[], [], [], []]
    assert ee.reference_bps == [None] * 4


@pytest.mark.parametrize("fs", [None, "50", decimal.Decimal("50")],
                         ids=["None", "text", "Decimal"])
def test_a_spike_answers_before_the_rate_is_read(fs):
    """The noise test's spike test needs no rate: a spiky segment is noisy whatever the rate,
    as the Python answers before computing the features that read it; without the spike
    the rate is refused as the features refuse it."""
    from reference import breathing

    flat = np.zeros(1500)
    spiky = flat.copy()
    spiky[700] = 1.0
    assert br.is_imu_signal_noisy_rr(flat, spiky, fs) is breathing.is_noisy_reference(
        flat, spiky, fs) is True
    calm = np.sin(np.arange(1500) / 50 * 2 * np.pi * 0.25)
    with pytest.raises(TypeError) as ours:
        br.is_imu_signal_noisy_rr(calm, calm, fs)
    with pytest.raises(TypeError) as python:
        breathing.is_noisy_reference(calm, calm, fs)
    assert str(ours.value) == str(python.value)
