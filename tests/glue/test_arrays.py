"""float64 views in, new arrays out and byte views: what the glue reads in place, what it
converts (with numpy's own errors) and what it hands back."""
import numpy as np
import pytest

from zyvratoolkit import _arrays_testing as at


def base_address(a):
    return a.__array_interface__["data"][0]


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x,  # C-contiguous
        lambda x: x[:, 2],  # a column of samples x channels: strided
        lambda x: x[::-1, 1],  # reversed: negative stride
        lambda x: x.T,  # Fortran order
        lambda x: x[::3, ::2],  # 2-D strided
        lambda x: x[4, 3:4].reshape(()),  # 0-d view
    ],
    ids=["contiguous", "column", "reversed", "transposed", "strided-2d", "scalar-view"],
)
def test_float64_arrays_are_read_where_they_lie(make):
    window = np.arange(125 * 6, dtype=np.float64).reshape(125, 6) * 0.5 - 7
    x = make(window)
    got = at.describe_view(x)
    assert got["in_place"]
    assert got["address"] == base_address(np.asarray(x))
    assert got["shape"] == x.shape
    assert got["strides"] == tuple(s // 8 for s in x.strides)
    assert got["contiguous"] == x.flags.c_contiguous
    np.testing.assert_array_equal(got["values"], np.ravel(x))


@pytest.mark.parametrize(
    "x",
    [
        [1, 2, 3],
        np.arange(5, dtype=np.int16),
        np.arange(4, dtype=np.float32) / 3,
        np.arange(6, dtype=">f8").reshape(2, 3),  # byte-swapped
        (1.5, True),
        7,
    ],
    ids=["list", "int16", "float32", "big-endian", "tuple", "int"],
)
def test_other_inputs_are_converted_as_numpy_converts_them(x):
    got = at.describe_view(x)
    want = np.asarray(x, dtype=np.float64)
    assert not got["in_place"]
    assert got["shape"] == want.shape
    np.testing.assert_array_equal(got["values"], want.ravel())


def test_an_unaligned_float64_array_is_copied_not_misread():
    raw = np.zeros(8 * 10 + 1, dtype=np.uint8)
    x = raw[1:].view(np.float64)
    x[:] = np.linspace(-1, 1, 10)
    assert not x.flags.aligned
    got = at.describe_view(x)
    assert not got["in_place"]
    np.testing.assert_array_equal(got["values"], x)


@pytest.mark.parametrize(
    "x, error",
    [
        (["a", "b"], ValueError),  # numpy: could not convert string to float
        ([[1, 2], [3]], ValueError),  # ragged
        (np.array(["1.5", "x"]), ValueError),
        (object(), TypeError),
    ],
)
def test_conversion_failures_are_numpys_errors(x, error):
    with pytest.raises(error) as ours:
        at.describe_view(x)
    with pytest.raises(error) as numpys:
        np.asarray(x, dtype=np.float64)
    assert str(ours.value) == str(numpys.value)


@pytest.mark.parametrize(
    "make, dtype",
    [(at.new_float64, np.float64), (at.new_int64, np.int64), (at.new_uint8, np.uint8)],
)
@pytest.mark.parametrize("shape", [(0,), (5,), (3, 4), (2, 0, 3), ()])
def test_new_arrays_have_the_shape_dtype_and_layout_asked_for(make, dtype, shape):
    a = make(shape)
    assert type(a) is np.ndarray
    assert a.dtype == dtype and a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    np.testing.assert_array_equal(a.ravel(), np.arange(a.size).astype(dtype))


def test_new_arrays_are_distinct_objects_with_their_own_storage():
    a, b = at.new_float64((4,)), at.new_float64((4,))
    assert a is not b and not np.shares_memory(a, b)


def test_a_negative_extent_raises_numpys_error():
    with pytest.raises(ValueError, match="negative dimensions are not allowed"):
        at.new_float64((2, -1))


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8).copy()],
    ids=["bytes", "bytearray", "memoryview", "uint8-array"],
)
def test_byte_views_read_bytes_like_objects_in_place(make):
    payload = bytes(range(7, 200, 3))
    obj = make(payload)
    got, address = at.byte_view(obj)
    assert got == payload
    assert address == base_address(np.frombuffer(obj, dtype=np.uint8))


@pytest.mark.parametrize(
    "obj, want",
    [
        ([1, 2, 255], b"\x01\x02\xff"),
        (np.arange(6, dtype=np.uint8)[::2], b"\x00\x02\x04"),  # strided
        (np.arange(4, dtype=np.uint8).reshape(2, 2), b"\x00\x01\x02\x03"),
        (b"", b""),
    ],
    ids=["list", "strided", "2-d", "empty"],
)
def test_other_byte_sources_are_converted_once(obj, want):
    assert at.byte_view(obj)[0] == want
    copied = at.copy_bytes(obj)
    assert copied.dtype == np.uint8 and copied.ndim == 1 and copied.tobytes() == want


def test_copied_bytes_do_not_follow_later_changes_of_the_source():
    source = bytearray(b"\x10\x20\x30")
    copied = at.copy_bytes(source)
    source[0] = 0xFF
    assert copied.tobytes() == b"\x10\x20\x30"


def test_a_byte_source_numpy_cannot_convert_raises_its_error():
    with pytest.raises(ValueError):
        at.byte_view(["x"])
    if np.lib.NumpyVersion(np.__version__) < "2.0.0":
        # numpy 1 still wraps an out-of-range integer round, with a DeprecationWarning.
        with pytest.warns(DeprecationWarning):
            assert at.byte_view([256])[0] == np.array([256]).astype(np.uint8).tobytes()
        return
    with pytest.raises(OverflowError):
        at.byte_view([256])
