"""Python numbers as C++ numbers: indices and sizes as operator.index reads them, and
plain numbers where numpy would store them exactly."""
import enum
import operator
import sys

import numpy as np
import pytest

from zyvratoolkit import _glue_testing as gt


class Seven:
    def __index__(self):
        return 7


INDICES = [0, 5, -3, True, np.int64(12), np.uint8(200), Seven(), sys.maxsize, -sys.maxsize - 1]


@pytest.mark.parametrize("value", INDICES)
def test_as_index_reads_what_operator_index_reads(value):
    assert gt.as_index(value) == operator.index(value)


@pytest.mark.parametrize("value,error", [
    (2.0, TypeError), ("3", TypeError), (None, TypeError), (np.float64(1.0), TypeError),
    (sys.maxsize + 1, OverflowError), (-(2**70), OverflowError),
])
def test_as_index_refuses_what_operator_index_refuses_or_what_does_not_fit(value, error):
    with pytest.raises(error):
        gt.as_index(value)


@pytest.mark.parametrize("value", [0, 6, np.int32(3), sys.maxsize])
def test_as_size_of_counts(value):
    assert gt.as_size(value) == operator.index(value)


@pytest.mark.parametrize("value", [-1, np.int64(-6), -sys.maxsize - 1])
def test_as_size_refuses_negative_counts_with_numpys_message(value):
    with pytest.raises(ValueError) as info:
        gt.as_size(value)
    with pytest.raises(ValueError) as numpy_info:
        np.empty((1, int(value)))
    assert str(info.value) == str(numpy_info.value) == "negative dimensions are not allowed"


class Level(enum.IntEnum):
    HIGH = 97


@pytest.mark.parametrize("value", [
    0, -1, 72, 2**53, -(2**53), 0.1, -0.0, float("inf"), np.float64(97.5), Level.HIGH,
])
def test_exact_double_of_plain_numbers(value):
    got = gt.exact_double(value)
    assert got == np.float64(value) and np.signbit(got) == np.signbit(np.float64(value))


def test_exact_double_keeps_nan():
    assert np.isnan(gt.exact_double(float("nan")))


@pytest.mark.parametrize("value", [
    2**53 + 1, -(2**53) - 1, 10**400,  # ints a double cannot hold exactly
    True, False, np.float32(1.5), np.int64(3), "1", None, [1], 1j,
])
def test_exact_double_declines_anything_else(value):
    assert gt.exact_double(value) is None


def python_window_length(fs, seconds):
    """What a window loop written in Python steps by: int(fs * seconds), refused by range()
    when it is 0."""
    length = int(fs * seconds)
    range(0, 1, length)
    return length


@pytest.mark.parametrize("fs, seconds", [
    (125, 5), (125.0, 1), (125, 0.5), (25, 0.3), (250, -0.5), (-125, 2), (0.1, 30),
    (np.int64(125), 5), (np.float32(12.5), 3), (125, np.float64(0.9)), (np.uint8(100), 2),
    (2**40, 2**12), (2**60, 4), (1e18, 1.5), (True, 7), (125, 1e-2),
    (Level.HIGH, 2), (1 / 3, 3), (0.7, 10),
])
def test_window_length_is_the_truncated_product_as_python_computes_it(fs, seconds):
    got = gt.window_length(fs, seconds)
    assert got == python_window_length(fs, seconds)
    assert type(got) is int


@pytest.mark.parametrize("fs, seconds", [(0, 5), (125, 0), (125, 0.001), (0.5, -1.9), (0.0, 1)])
def test_window_length_refuses_zero_with_ranges_message(fs, seconds):
    with pytest.raises(ValueError) as info:
        gt.window_length(fs, seconds)
    with pytest.raises(ValueError) as python_info:
        python_window_length(fs, seconds)
    assert str(info.value) == str(python_info.value) == "range() arg 3 must not be zero"


@pytest.mark.parametrize("fs, seconds, error", [
    (float("inf"), 5, OverflowError), (float("nan"), 5, ValueError), (None, 5, TypeError),
    ("12.5", 5, ValueError), (125, [1], TypeError), (2**80, 2**10, OverflowError),
])
def test_window_length_fails_as_python_does_or_when_the_length_does_not_fit(fs, seconds, error):
    with pytest.raises(error):
        gt.window_length(fs, seconds)
