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
