"""float32_values: numpy.array(x, dtype=float32), limited as numpy.clip limits and reshaped as
numpy reshapes, for every input form a model input takes; the one-pass reader must agree with
numpy bit for bit (the same single rounding to float32). write_float32_values puts the same
values into a buffer the caller owns (a model's input tensor), or leaves it alone."""
import numpy as np
import pytest

from zyvratoolkit import _arrays_testing as at

SPECIALS = [-3.0, -1e-30, -0.0, 0.0, 1e-45, 0.1, 1 / 3, 16777217.0, 1e9, 1e9 + 33, 3.5e38,
            1e39, np.inf, -np.inf, np.nan]


def numpy_values(x, shape, lo=None, hi=None):
    v = np.array(x, dtype=np.float32)
    if lo is not None and np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        v = np.clip(v, lo, hi)
    elif lo is not None:
        # numpy 2's clip: only what lies below lo or above hi moves, so -0.0 and NaN stay
        # (numpy 1 made -0.0 into +0.0).
        v = v.copy()
        v[v < lo] = lo
        v[v > hi] = hi
    return v.reshape(shape)


def assert_same_bits(got, want):
    assert type(got) is np.ndarray and got.dtype == np.float32 and got.flags.c_contiguous
    assert got.shape == want.shape
    assert got.tobytes() == np.ascontiguousarray(want).tobytes()


FORMS = {
    "float64": lambda v: np.array(v),
    "float32": lambda v: np.array(v, dtype=np.float32),
    "float16": lambda v: np.array(v, dtype=np.float16),
    "big-endian": lambda v: np.array(v, dtype=">f8"),
    "list": lambda v: list(v),
    "tuple": lambda v: tuple(v),
    "column": lambda v: np.array(v)[:, None],
    "strided": lambda v: np.stack([np.array(v), np.zeros(len(v))], axis=1)[:, 0],
    "reversed-view": lambda v: np.array(v[::-1])[::-1],
    "fortran": lambda v: np.asfortranarray(np.array(v).reshape(3, 5)),
}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("limits", [None, (0, 1e9)], ids=["unlimited", "model-range"])
def test_real_values_agree_with_numpy_bit_for_bit(form, limits):
    lo, hi = limits or (None, None)
    with np.errstate(over="ignore"):
        x = form(SPECIALS)
        want = numpy_values(x, (1, 15), lo, hi)
        got = at.float32_values(x, (1, 15), *(limits or ()))
    assert_same_bits(got, want)


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32,
                                   np.uint32, np.int64, np.uint64, np.longlong])
def test_integers_and_booleans(dtype):
    info = np.iinfo(dtype) if dtype is not np.bool_ else None
    values = [0, 1] if info is None else [info.min, -1 if info.min < 0 else 0, 1, 16777217,
                                          info.max]
    x = np.array([v for v in values if info is None or info.min <= v <= info.max], dtype=dtype)
    assert_same_bits(at.float32_values(x, (x.size,), 0, 1e9),
                     numpy_values(x, (x.size,), 0, 1e9))
    assert at.float32_readable(x)


@pytest.mark.parametrize("x", [
    [1, 2.5, True, False, 2**53, -(2**53)],
    [2**53 + 1, 1.0],  # beyond exact doubles: numpy rounds it
    [10**30, 0.5],
])
def test_python_numbers(x):
    assert_same_bits(at.float32_values(x, (len(x),)), numpy_values(x, (len(x),)))


@pytest.mark.parametrize("x,readable", [
    (np.zeros(3), True), (np.zeros((2, 2), np.int32), True), ([1.0, 2], True), ((True,), True),
    (np.zeros(3, ">f8"), False), (np.zeros(3, np.float16), False), (np.array(["1"]), False),
    ([[1.0], [2.0]], False), ([], False), ("12", False), (3.0, False), (np.float64(2.0), False),
    ([np.float32(1)], False), ([2**53 + 1], False),
])
def test_what_is_read_in_one_pass(x, readable):
    assert at.float32_readable(x) is readable


@pytest.mark.parametrize("x,shape", [
    (list(range(89)), (1, 90)), (np.arange(91.0), (1, 90)), (np.zeros((2, 3)), (7,)),
    ("abc", (1,)), ([[1.0, 2.0], [3.0]], (3,)), (np.array(["x", "1"]), (2,)), (None, (2,)),
])
def test_errors_are_numpys(x, shape):
    with pytest.raises(Exception) as theirs:
        numpy_values(x, shape)
    with pytest.raises(theirs.type) as ours:
        at.float32_values(x, shape)
    assert str(ours.value) == str(theirs.value)


def test_the_result_is_a_new_array_and_the_input_is_untouched():
    x = np.array([-1.0, 2.0, 3e9], dtype=np.float32)
    got = at.float32_values(x, (3,), 0, 1e9)
    assert not np.shares_memory(got, x)
    assert x.tolist() == [-1.0, 2.0, 3e9]
    empty = at.float32_values(np.zeros((0, 4)), (4, 0))
    assert empty.shape == (4, 0) and empty.dtype == np.float32


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("limits", [None, (0, 1e9)], ids=["unlimited", "model-range"])
def test_written_values_are_float32_values(form, limits):
    with np.errstate(over="ignore"):
        x = form(SPECIALS)
        out = np.full((3, 5), 7.0, dtype=np.float32)
        written = at.write_float32_values(x, out, *(limits or ()))
        lo, hi = limits or (None, None)
        want = numpy_values(x, (3, 5), lo, hi)
    assert written is at.float32_readable(x)
    if written:
        assert_same_bits(out, want)
    else:
        assert (out == 7.0).all()


@pytest.mark.parametrize("x", [np.arange(14.0), list(range(16)), np.zeros((3, 5), ">f8"),
                               "abc", [[1.0] * 5] * 3, None])
def test_a_buffer_that_cannot_be_filled_is_left_alone(x):
    out = np.full(15, 7.0, dtype=np.float32)
    assert at.write_float32_values(x, out) is False
    assert (out == 7.0).all()
