"""Python's everyday rules as module functions apply them: truth, float(x), the rate divided
by, one channel of samples, numpy's element-wise arithmetic and numpy's warnings."""
import decimal
import fractions
import inspect
import warnings

import numpy as np
import pytest
from scipy import signal as scipy_signal

from zyvratoolkit import _rules_testing as rt

NUMPY_1 = np.lib.NumpyVersion(np.__version__) < "2.0.0"


class Falsy:
    def __bool__(self):
        return False


class Broken:
    def __bool__(self):
        raise RuntimeError("no truth here")


@pytest.mark.parametrize("value", [0, 1, 0.0, "", "x", [], [0], None, Falsy(), np.float64(0.0),
                                   np.array([3]), np.array(0), np.bool_(True)])
def test_truth_is_bool(value):
    assert rt.truth(value) is bool(value)


@pytest.mark.parametrize("value", [np.array([1, 2]), np.array([]), Broken()])
def test_truth_raises_what_bool_raises(value):
    if isinstance(value, np.ndarray) and value.size == 0 and NUMPY_1:
        # numpy 1 still answers an empty array's truth: False, with a DeprecationWarning.
        with pytest.warns(DeprecationWarning):
            assert rt.truth(value) is False
        return
    with pytest.raises(Exception) as expected:
        bool(value)
    with pytest.raises(type(expected.value)) as got:
        rt.truth(value)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("value", [3, -2.5, True, "1e3", " 7 ", np.float32(0.1), np.int64(9),
                                   fractions.Fraction(1, 3), 10**300])
def test_to_float_is_float(value):
    assert rt.to_float(value) == float(value)


@pytest.mark.parametrize("value", ["abc", None, [1.0], 10**400, np.array([1.0, 2.0])])
def test_to_float_raises_what_float_raises(value):
    with pytest.raises(Exception) as expected:
        float(value)
    with pytest.raises(type(expected.value)) as got:
        rt.to_float(value)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("fs", [0, False, 0.0, -0.0])
def test_a_python_zero_rate_raises_as_one_over_fs(fs):
    with pytest.raises(ZeroDivisionError) as expected:
        1 / fs
    with pytest.raises(ZeroDivisionError) as got:
        rt.rate_for_division(fs)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("fs", [np.float64(0.0), np.int64(0), np.float32(0.0)])
def test_a_numpy_zero_rate_goes_on_as_numpy_divides(fs):
    with np.errstate(divide="ignore"):
        assert np.isinf(1 / fs)
    assert rt.rate_for_division(fs) == 0.0


@pytest.mark.parametrize("fs", [125, 250.0, True, np.float64(62.5), np.int32(50), 2**70])
def test_a_rate_is_its_value(fs):
    assert rt.rate_for_division(fs) == float(fs)


def refusal(call):
    """The exception a call raises, as its type and text."""
    with pytest.raises(Exception) as raised:
        call()
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize("fs", ["125", None, [125], b"125", decimal.Decimal("125")],
                         ids=["text", "None", "list", "bytes", "Decimal"])
def test_what_does_not_divide_is_refused_as_one_over_fs_refuses_it(fs):
    """1 / fs, whose quotient then meets a float (a frequency grid's 1.0 / (n * d)): the
    division refuses text and None, the float a Decimal, each with the interpreter's own
    words."""
    assert refusal(lambda: rt.rate_for_division(fs)) == refusal(lambda: 1.0 / (1 / fs))


def test_a_rate_whose_quotient_meets_floats_is_its_value():
    assert rt.rate_for_division(fractions.Fraction(125, 2)) == 62.5


# numpy's first steps with a rate, as the readers take them by name.
NUMPY_STEPS = {"count": lambda fs: np.int64(1) / fs, "samples": lambda fs: np.ones(3) * fs}


@pytest.mark.parametrize("step", sorted(NUMPY_STEPS))
@pytest.mark.parametrize("fs", ["125", None, decimal.Decimal("125"), b"125"],
                         ids=["text", "None", "Decimal", "bytes"])
def test_a_rate_numpy_computes_with_first_is_refused_as_that_step_refuses_it(step, fs):
    try:
        NUMPY_STEPS[step](fs)
    except TypeError:
        assert refusal(lambda: rt.rate_for_numpy(fs, step)) == refusal(
            lambda: NUMPY_STEPS[step](fs))
    else:
        # What the step takes goes on as its value: a Decimal divides an int64.
        assert (step, fs) == ("count", decimal.Decimal("125"))
        assert rt.rate_for_numpy(fs, step) == 125.0


@pytest.mark.parametrize("step", sorted(NUMPY_STEPS))
@pytest.mark.parametrize("fs", [0, 0.0, np.float64(0), np.int32(0), 125, 62.5, np.float32(50),
                                True])
def test_a_real_rate_numpy_computes_with_first_is_its_value(step, fs):
    assert rt.rate_for_numpy(fs, step) == float(fs)


def test_the_steps_tell_the_values_apart():
    """Not vacuous: the two numpy steps refuse text in different words, and one of them takes
    a Decimal that the other refuses."""
    assert refusal(lambda: NUMPY_STEPS["count"]("125")) != refusal(
        lambda: NUMPY_STEPS["samples"]("125"))
    assert NUMPY_STEPS["count"](decimal.Decimal(2)) == decimal.Decimal("0.5")


# ---- numeric windows ------------------------------------------------------------------------

N = 6
REFUSED_WINDOWS = {
    "None": None,
    "list of None": [None] * N,
    "one None": [0.5] * (N - 1) + [None],
    "text": "abc",
    "numbers as text": np.array(["1.5"] * N),
    "datetime64": np.array(["2024-01-01"] * N, dtype="M8[D]"),
    "list of datetime64": [np.datetime64("2024-01-01")] * N,
    "object datetime64": np.array([np.datetime64("2024-01-01")] * N, dtype=object),
    "timedelta64": np.arange(N).astype("m8[s]"),
    "one-field records": np.zeros(N, dtype=[("a", "f8")]),
    "records": np.zeros(N, dtype=[("a", "f8"), ("b", "i4")]),
    "void": np.zeros(N, dtype="V8"),
    "object text": np.array([np.str_("1")] * N, dtype=object),
    "object Decimal": np.array([decimal.Decimal(1)] * N, dtype=object),
}


@pytest.mark.parametrize("x", list(REFUSED_WINDOWS.values()), ids=list(REFUSED_WINDOWS))
def test_a_window_numpys_arithmetic_refuses_is_refused_with_its_error(x):
    """numpy's arithmetic with a float sample refuses these (the float64 conversion alone
    would take datetimes, timedeltas and records as numbers and None as nan): the window
    reader raises that subtraction's own TypeError."""
    expected = refusal(lambda: np.subtract(np.asarray(x), 0.0))
    assert issubclass(expected[0], TypeError)
    assert refusal(lambda: rt.numeric_window(x)) == expected


@pytest.mark.parametrize("x", [
    np.arange(N, dtype=np.float64), np.arange(N, dtype=np.int16), np.ones(N, dtype=bool),
    np.arange(N, dtype=np.float32), [1, 2.5, True], np.array([1, 2.5, 3], dtype=object),
    np.array([np.float32(1), np.int64(2), np.bool_(True)], dtype=object),
    [fractions.Fraction(1, 3), 2], np.arange(N, dtype=">f8")],
    ids=["float64", "int16", "bool", "float32", "list", "object numbers", "object numpy scalars",
         "Fraction", "big-endian"])
def test_a_window_numpys_arithmetic_takes_is_its_float64_values(x):
    np.subtract(np.asarray(x), 0.0)
    got = rt.numeric_window(x)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.asarray(x, dtype=np.float64))



@pytest.mark.parametrize("value", [3, -2.5, True, np.float32(0.1), np.int64(9), np.float64(7.5),
                                   fractions.Fraction(1, 3), 10**300])
def test_as_number_is_the_value_numpys_arithmetic_takes(value):
    assert rt.as_number(value) == np.float64(1.0) * value


@pytest.mark.parametrize("value", ["1e3", b"7", None, [1.0], (2.0,)])
def test_as_number_refuses_what_numpys_arithmetic_refuses(value):
    with pytest.raises(TypeError):
        np.float64(1.0) * value
    with pytest.raises(TypeError):
        rt.as_number(value)


class FloatSubclass(float):
    pass


@pytest.mark.parametrize("value, want", [
    (35.5, 35.5), (35, 35.0), (-2**53, -2.0**53), (np.float64(0.25), 0.25),
    (2**53 + 1, None),  # no double holds it
    (True, None), (np.float32(0.25), None), (np.int64(3), None), (np.array(0.25), None),
    (FloatSubclass(0.25), None), (fractions.Fraction(1, 4), None), ("0.25", None), (None, None),
], ids=repr)
def test_float64_operand_is_a_value_numpy_computes_with_in_float64(value, want):
    got = rt.float64_operand(value)
    assert got == want and type(got) is type(want)
    if want is not None:
        # With a float64 array and a float64 scalar, under numpy 1's promotion and 2's alike.
        for other in (np.array([2.0]), np.float64(2.0)):
            product = other * value
            assert product.dtype == np.float64 and product.ravel()[0] == 2.0 * want


@pytest.mark.parametrize("fs", [125, 250.0, np.float64(62.5), np.int32(50), "125", True])
def test_design_rate_is_float_of_a_scalar(fs):
    assert rt.design_rate(fs, False) == float(fs)


@pytest.mark.parametrize("fs, allow_none, message", [
    (None, False, "Sampling frequency can not be none."),
    ([125], True, "Sampling frequency fs must be a single scalar."),
    (np.array([125.0]), False, "Sampling frequency fs must be a single scalar."),
    (np.array(125.0), True, "Sampling frequency fs must be a single scalar."),
])
def test_design_rate_refuses_as_scipys_design_does(fs, allow_none, message):
    # butter takes None for "no rate"; iirnotch needs one.
    design = scipy_signal.butter if allow_none else scipy_signal.iirnotch
    with pytest.raises(ValueError, match="^" + message + "$"):
        design(2, 10, fs=fs)
    with pytest.raises(ValueError, match="^" + message + "$"):
        rt.design_rate(fs, allow_none)


def test_design_rate_of_none_where_allowed_is_no_rate():
    assert rt.design_rate(None, True) is None
    with pytest.raises(ValueError):
        rt.design_rate("abc", True)


def designed_order(order):
    """The order scipy's Butterworth prototype is made with (its number of poles), or the
    type and message of what it raises."""
    try:
        return len(scipy_signal.buttap(order)[1])
    except Exception as e:  # noqa: BLE001 - what is raised is the outcome
        return type(e), str(e)


def read_order(order):
    """filter_order's answer in the same terms: -1 is the design's refusal."""
    try:
        n = rt.filter_order(order)
    except Exception as e:  # noqa: BLE001 - what is raised is the outcome
        return type(e), str(e)
    return (ValueError, "Filter order must be a nonnegative integer") if n == -1 else n


@pytest.mark.parametrize("order", [
    2, 2.0, np.int64(2), np.float64(2), True, 0, np.array(3), np.int16(3),
    "2", 2.5, -1, -2.0, np.int8(-3), float("nan"), float("inf"), None, [2], "abc",
], ids=repr)
def test_filter_order_is_checked_as_scipys_design_checks_it(order):
    expected = designed_order(order)
    assert read_order(order) == expected


@pytest.mark.parametrize("x", [0.0, -0.0, 2.9, -2.9, 1e15 + 0.5, 2.0**62, -7.0])
def test_int_of_truncates_as_int_does(x):
    assert rt.int_of(x) == int(x)


@pytest.mark.parametrize("x", [float("nan"), float("inf"), float("-inf")])
def test_int_of_raises_what_int_raises(x):
    with pytest.raises(Exception) as expected:
        int(x)
    with pytest.raises(type(expected.value), match="^" + str(expected.value) + "$"):
        rt.int_of(x)


def test_one_channel_reads_a_contiguous_float64_array_in_place():
    x = np.linspace(0, 1, 11)
    values, in_place = rt.one_channel(x, "f")
    assert in_place
    np.testing.assert_array_equal(values, x)


@pytest.mark.parametrize("x", [
    np.arange(10.0)[::3],                       # strided
    np.arange(12, dtype=np.int16),              # converted
    [1, 2.5, True],                             # a list
    np.arange(6.0).reshape(2, 3)[:, 1],         # a column
])
def test_one_channel_holds_numpys_float64_values(x):
    values, _ = rt.one_channel(x, "f")
    np.testing.assert_array_equal(values, np.asarray(x, dtype=np.float64))


@pytest.mark.parametrize("x,dims", [(np.zeros((2, 3)), 2), (np.float64(1.0), 0), (5, 0),
                                    (np.zeros((1, 1, 4)), 3)])
def test_one_channel_refuses_other_dimensions_naming_the_function(x, dims):
    with pytest.raises(ValueError, match=rf"^compute_band_powers takes one channel: a 1-D array "
                                         rf"of samples, got {dims}-D$"):
        rt.one_channel(x, "compute_band_powers")


def test_one_channel_passes_numpys_conversion_error():
    with pytest.raises(ValueError) as expected:
        np.asarray(["a", "b"], dtype=np.float64)
    with pytest.raises(ValueError) as got:
        rt.one_channel(["a", "b"], "f")
    assert str(got.value) == str(expected.value)


RNG = np.random.default_rng(7)
OPERANDS = [
    (RNG.normal(size=5), RNG.normal(size=5), RNG.normal(size=5)),
    (RNG.normal(size=(2, 3)), 1.0, RNG.normal(size=3)),           # broadcast
    (RNG.normal(size=(4, 1)), RNG.normal(size=(1, 3)), 2),        # broadcast both ways
    (np.arange(10.0)[::2], [1, 2, 3, 4, 5], np.int32(3)),         # strided, list, scalar
    (np.zeros(0), np.zeros(0), np.zeros(0)),                      # empty
]


@pytest.mark.parametrize("x,y,z", OPERANDS)
def test_elementwise_is_numpys_arithmetic(x, y, z):
    got = rt.magnitude(x, y, z)
    expected = np.sqrt(np.square(x) + np.square(y) + np.square(z))
    assert isinstance(got, np.ndarray) and got.dtype == np.float64
    assert got.shape == expected.shape
    # sqrt of the same three squares summed in the same order: bit for bit
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(rt.difference(x, y), np.subtract(x, y, dtype=np.float64))
    np.testing.assert_array_equal(rt.halve(x), np.asarray(x, dtype=np.float64) / 2)


def test_elementwise_of_scalars_is_a_numpy_scalar():
    got = rt.magnitude(3, 4.0, np.array(12.0))
    assert type(got) is np.float64 and got == 13.0
    assert type(rt.halve(1)) is np.float64


@pytest.mark.parametrize("v", [0.0, -0.0, 1.5, -2.5e300, 5e-324, np.inf, -np.inf, np.nan])
def test_scalars_made_directly_behave_as_numpys_own(v):
    # halve(2 v) is v exactly for each of these: the scalar holds the value bit for bit and
    # is numpy's float64 in every respect a caller can see.
    got, want = rt.halve(2 * v), np.float64(v)
    assert type(got) is np.float64 and got.dtype == np.float64
    assert repr(got) == repr(want) and str(got) == str(want)
    assert type(got + 1) is np.float64
    if np.isnan(v):
        assert np.isnan(got)
    else:
        assert np.array(got).view(np.int64) == np.array(want).view(np.int64)
        assert hash(got) == hash(want) and got + 1 == want + 1


def test_elementwise_refuses_shapes_numpy_does_not_broadcast():
    with pytest.raises(ValueError) as expected:
        np.broadcast_arrays(np.zeros(3), np.zeros(4), np.zeros(3))
    with pytest.raises(ValueError) as got:
        rt.magnitude(np.zeros(3), np.zeros(4), np.zeros(3))
    assert str(got.value) == str(expected.value)


def numpy_warning(action):
    """The (category, text) numpy itself issues first for an operation."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action()
    assert caught
    return caught[0].category, str(caught[0].message)


NUMPY_WARNINGS = {
    "divide_by_zero": lambda: np.float64(1.0) / np.float64(0.0),
    "invalid_divide": lambda: np.float64(0.0) / np.float64(0.0),
    "invalid_multiply": lambda: np.float64(np.inf) * np.float64(0.0),
    "mean_of_empty_slice": lambda: np.mean(np.array([])),
    "invalid_subtract": lambda: np.float64(np.inf) - np.float64(np.inf),
    "overflow_multiply": lambda: np.float64(1e308) * np.float64(10.0),
    "overflow_exp": lambda: np.exp(np.float64(1000.0)),
}


@pytest.mark.parametrize("name", sorted(NUMPY_WARNINGS))
def test_warn_issues_numpys_warning_at_the_callers_line(name):
    category, text = numpy_warning(NUMPY_WARNINGS[name])
    if name == "mean_of_empty_slice" and NUMPY_1:
        # The wording is numpy 2's; numpy 1 ends the sentence with a full stop.
        assert text == "Mean of empty slice."
        text = "Mean of empty slice"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        rt.warn(name, 1)
    assert [(w.category, str(w.message)) for w in caught] == [(category, text)]
    assert caught[0].filename == __file__ and caught[0].lineno == line


def caller_of_the_module_function():
    rt.warn("divide_by_zero", 2)


def test_a_stacklevel_of_two_points_one_frame_further_up():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        caller_of_the_module_function()
    assert caught[0].lineno == line


def test_a_warning_made_an_error_is_raised():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^invalid value encountered in scalar divide$"):
            rt.warn("invalid_divide", 1)


def test_warn_text_issues_a_warning_of_any_category():
    with pytest.warns(UserWarning, match="^nperseg = 9 is greater$"):
        rt.warn_text(UserWarning, "nperseg = 9 is greater")


def test_heard_warnings_are_issued_in_order():
    names = ["invalid_divide", "divide_by_zero", "invalid_divide"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rt.heard(names)
    assert [str(w.message) for w in caught] == [numpy_warning(NUMPY_WARNINGS[n])[1] for n in names]


def test_the_first_heard_warning_made_an_error_stops_the_rest():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("error", message="divide by zero")
        with pytest.raises(RuntimeWarning):
            rt.heard(["invalid_divide", "divide_by_zero", "invalid_divide"])
    assert [str(w.message) for w in caught] == ["invalid value encountered in scalar divide"]


@pytest.mark.parametrize("num,den", [(1.0, 0.0), (-2.0, 0.0), (0.0, 0.0), (np.inf, np.inf),
                                     (np.inf, 0.0), (np.nan, 0.0), (1.0, np.nan), (3.0, 2.0),
                                     (0.0, -0.0)])
def test_the_division_warning_is_the_one_numpy_issues(num, den):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        np.float64(num) / np.float64(den)
    expected = [str(w.message) for w in caught if w.category is RuntimeWarning]
    got = rt.division_warning(num, den)
    assert ([] if got is None else [got]) == expected
