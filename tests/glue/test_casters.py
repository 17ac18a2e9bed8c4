"""Type casters for the core's types: packets (any bytes-like object), spans of doubles
(array-likes) and transfer functions as (b, a)."""
import numpy as np
import pytest
from scipy import signal

from zyvratoolkit import _arrays_testing as at


@pytest.mark.parametrize(
    "packet",
    [b"\x01\x02\x03", bytearray(b"\x01\x02\x03"), memoryview(b"\x01\x02\x03"),
     np.array([1, 2, 3], dtype=np.uint8), [1, 2, 3]],
    ids=["bytes", "bytearray", "memoryview", "uint8-array", "list"],
)
def test_packets_arrive_from_any_bytes_like_object(packet):
    assert at.packet_sum(packet) == (3, 6)


def test_a_packet_that_is_not_bytes_raises_type_error():
    with pytest.raises((TypeError, ValueError)):
        at.packet_sum("text")


@pytest.mark.parametrize(
    "x",
    [np.linspace(-3, 3, 9), np.arange(12.0).reshape(4, 3)[:, 1], [1, 2.5, -4], 3.0,
     np.arange(5, dtype=np.int32)],
    ids=["array", "column", "list", "scalar", "int32"],
)
def test_spans_of_doubles_take_array_likes(x):
    np.testing.assert_array_equal(at.doubled(x), 2 * np.atleast_1d(np.asarray(x, float)))
    back = at.span_echo(x)
    assert back.dtype == np.float64 and back.ndim == 1
    np.testing.assert_array_equal(back, np.atleast_1d(np.asarray(x, float)))


def test_spans_refuse_two_dimensional_input():
    with pytest.raises(TypeError):
        at.doubled(np.zeros((2, 2)))


def test_transfer_functions_go_out_and_in_as_b_a():
    b, a = at.butter(4, 10.0, 125.0)
    want_b, want_a = signal.butter(4, 10.0, fs=125.0)
    # Same design, rounding only: the pole/zero to polynomial steps are well conditioned
    # at order 4.
    np.testing.assert_allclose(b, want_b, rtol=1e-10, atol=1e-16)
    np.testing.assert_allclose(a, want_a, rtol=1e-10)
    b2, a2 = at.transfer_function_echo((list(b), a))
    np.testing.assert_array_equal(b2, b)
    np.testing.assert_array_equal(a2, a)


@pytest.mark.parametrize("bad", [(1.0,), ([1.0], [1.0], [2.0]), "ba", 5])
def test_a_transfer_function_is_a_pair(bad):
    with pytest.raises(TypeError):
        at.transfer_function_echo(bad)
