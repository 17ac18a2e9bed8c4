import json
import math
import random
import re

import numpy as np
import pytest

from zyvratoolkit.utils import misc_utils as mu

LINE = "MISC_UTILS.compute_expression: expr: "


def test_the_expression_documentation_shows_an_example():
    # (The documentation strings compared whole are in the surface table.)
    assert "compute_expression('2 * X + Y', {'X': 3, 'Y': 4})" in mu.compute_expression.__doc__
    assert "10" in mu.compute_expression.__doc__.split("{'X': 3, 'Y': 4})")[1]


# ---------------------------------------------------------------- NumpyEncoder


def test_encoder_is_a_json_encoder_overriding_default_only():
    assert mu.NumpyEncoder.__bases__ == (json.JSONEncoder,)
    own = {k for k in vars(mu.NumpyEncoder) if not k.startswith("__")}
    assert own == {"default"}
    assert mu.NumpyEncoder.__init__ is json.JSONEncoder.__init__


def test_encoder_writes_the_states_example():
    out = json.dumps(
        {"a": np.int64(3), "b": np.float32(0.5), "c": np.arange(3)}, cls=mu.NumpyEncoder
    )
    assert out == '{"a": 3, "b": 0.5, "c": [0, 1, 2]}'
    # float32 0.1 becomes the Python float of exactly that single-precision value
    assert json.dumps(np.float32(0.1), cls=mu.NumpyEncoder) == "0.10000000149011612"


@pytest.mark.parametrize(
    "value",
    [np.int8(-7), np.int16(300), np.int32(-2**31), np.uint8(255), np.uint32(2**32 - 1),
     np.int64(-2**63), np.uint64(2**64 - 1), np.float16(0.333), np.float32(1e-20),
     np.float64(-2.5e300), np.longdouble(0.25)],
)
def test_encoder_converts_every_numpy_scalar_to_the_plain_number(value):
    enc = mu.NumpyEncoder()
    got = enc.default(value)
    expected = int(value) if isinstance(value, np.integer) else float(value)
    assert type(got) is type(expected) and got == expected
    assert json.loads(json.dumps([value], cls=mu.NumpyEncoder)) == [expected]


@pytest.mark.parametrize(
    "arr",
    [np.arange(6, dtype=np.int32).reshape(2, 3), np.linspace(0, 1, 4, dtype=np.float32),
     np.array(7.5), np.zeros((2, 0)), np.array([True, False])],
)
def test_encoder_writes_arrays_as_nested_lists(arr):
    assert json.loads(json.dumps({"x": arr}, cls=mu.NumpyEncoder)) == {"x": arr.tolist()}


def test_encoder_writes_numpy_booleans_as_json_booleans():
    # A states dictionary holding a numpy boolean must not make the state file fail.
    states = {"asleep": np.bool_(True), "moving": np.False_, "n": np.int64(2)}
    assert json.dumps(states, cls=mu.NumpyEncoder) == '{"asleep": true, "moving": false, "n": 2}'
    assert mu.NumpyEncoder().default(np.bool_(False)) is False


@pytest.mark.parametrize("value", [np.complex128(1 + 2j), object(), {1, 2}, np.datetime64("2020-01-01")])
def test_encoder_still_rejects_other_objects(value):
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps({"v": value}, cls=mu.NumpyEncoder)


def test_encoder_keeps_the_base_options():
    out = json.dumps({"b": np.int8(1), "a": [np.float64(0.5)]}, cls=mu.NumpyEncoder,
                     sort_keys=True, indent=1)
    assert out == '{\n "a": [\n  0.5\n ],\n "b": 1\n}'


# ---------------------------------------------------------------- placeholders

PLACEHOLDER = r"\${(.*?)}"


@pytest.mark.parametrize(
    "text,expected",
    [
        ("a ${x} b ${y + 1} ${x}", ["x", "y + 1", "x"]),
        ("no placeholders here", []),
        ("${}", [""]),
        ("${a{b}}", ["a{b"]),
        ("${a\n} ${b}", ["b"]),
        ("$${x}", ["x"]),
        ("${a${b}", ["a${b"]),
        ("${é ∑}", ["é ∑"]),
        ("${x}${y}", ["x", "y"]),
        ("${ open\n", []),
        ("${a\r}", ["a\r"]),
        ("${\udcff} ${x}", ["\udcff", "x"]),  # undecodable file-name bytes survive
    ],
)
def test_extract_comp_stms_cases(text, expected):
    assert mu.extract_comp_stms(text) == expected
    assert re.findall(PLACEHOLDER, text) == expected


def test_extract_comp_stms_agrees_with_python_re_on_random_texts():
    rng = random.Random(1234)
    alphabet = ["$", "{", "}", "\n", "a", " ", "é", "${", "}"]
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))
        assert mu.extract_comp_stms(text) == re.findall(PLACEHOLDER, text), repr(text)


@pytest.mark.parametrize("bad", [None, 3, b"${x}", ["${x}"]])
def test_extract_comp_stms_rejects_non_text(bad):
    with pytest.raises(TypeError):
        mu.extract_comp_stms(bad)


# ---------------------------------------------------------------- compute_expression


def test_compute_expression_example_prints_the_substituted_line(capsys):
    assert mu.compute_expression("2 * X + Y", {"X": 3, "Y": 4}) == 10
    assert capsys.readouterr().out == LINE + " 2 * 3 + 4\n"


@pytest.mark.parametrize(
    "expr,params,value",
    [
        ("X ** 2", {"X": -3}, -9),  # textual: -3 ** 2
        ("7 / 2", {}, 3.5),
        ("7 // 2", {}, 3),
        ("A + 1", {"A": "B", "B": 5}, 6),  # applied in order on the running text
        ("X * X1", {"X1": 2, "X": 0.5}, 1.0),
        ("2 * (X)", {"X": 1e-05}, 2e-05),
        ("X * 4 + N", {"X": np.float64(0.25), "N": np.int64(3)}, 4.0),
    ],
)
def test_compute_expression_substitutes_then_evaluates(expr, params, value, capsys):
    got = mu.compute_expression(expr, params)
    assert got == value and type(got) is type(value)
    assert capsys.readouterr().out.count("\n") == 1


@pytest.mark.parametrize(
    "expr,params,printed",
    [
        ("X1 + aX + X_ + X", {"X": 3}, "X1 + aX + X_ + 3"),
        ("éX + X", {"X": 3}, "éX + 3"),  # Unicode letters are word characters, as in re
        ("k.1 + k11 + z", {"k.1": 2, "k11": 5}, "2 + 5 + z"),  # the name is literal
        ("a+b", {"a+": 1}, "1b"),  # a word boundary after "+", since "b" follows
        ("a+ b", {"a+": 1}, "a+ b"),  # no boundary between "+" and " "
        ("v", {"v": r"(3)\0"}, r"(3)\0"),  # the value is literal, not a template
        ("v + w", {"v": r"\q", "w": r"\g<0>"}, r"\q + \g<0>"),
    ],
)
def test_names_and_values_are_taken_literally(expr, params, printed, capsys):
    with pytest.raises(ValueError):
        mu.compute_expression(expr, params)
    assert capsys.readouterr().out == LINE + " " + printed + "\n"


def test_literal_name_with_metacharacters_gives_the_right_value(capsys):
    assert mu.compute_expression("k.1 * 10 + k11", {"k.1": 2, "k11": 5}) == 25


def test_line_printed_with_empty_params_and_before_a_failure(capsys):
    mu.compute_expression("1 + 1", {})
    assert capsys.readouterr().out == LINE + " 1 + 1\n"
    with pytest.raises(ZeroDivisionError):
        mu.compute_expression("1 / Q", {"Q": 0})
    assert capsys.readouterr().out == LINE + " 1 / 0\n"


# Python's own results are the reference: eval on these trusted literals.
EXPRESSIONS = [
    "0x_ff + 0o17 + 0b1_0", "1_000 * 3", "1_000.5e-1_0", ".5", "5.", "5.e3", "1E5", "00",
    "0_0", "09.5", "09e1", "1e400", "0.1 + 0.2", "7 % -3", "-7 // 2", "7.5 // 2", "-7 % 2.5",
    "2 ** -1", "(-2) ** 2", "-2 ** 2", "2 ** 3 ** 2", "-2 ** -1", "+-+1", "--1", "1 - -1",
    " \t 1 + 2 \n", "(1 +\n 2)", "10 ** 22", "2 ** 0.5", "(-8) ** (1 / 3)", "3 * 2 ** 2 % 5",
    "100 / 10 / 5", "2 - 3 - 4", "17 // 5 * 5 + 17 % 5", "-(3 - 5) ** 3", "1e308 * 10",
    "2 ** 60000 // 2 ** 59990", "1 ** 10 ** 30", "(-1) ** (10 ** 30 + 1)", "0 ** 0",
    "2 ** -2000", "10 ** 4000 / 10 ** 3999", "123456789 ** 7",
]


@pytest.mark.parametrize("expr", EXPRESSIONS)
def test_evaluator_matches_python(expr, capsys):
    expected = eval(expr)
    got = mu.compute_expression(expr, {})
    assert type(got) is type(expected)
    assert got == expected


def _random_expression(rng, depth=0):
    if depth > 3 or rng.random() < 0.3:
        atom = rng.choice([
            str(rng.randint(0, 30)), str(rng.randint(0, 10**25)), "0",
            f"{rng.uniform(-5, 5):.3f}".lstrip("-"), "1e-3", "2.5e1", ".5", "3.",
        ])
        return atom
    kind = rng.random()
    if kind < 0.15:
        return rng.choice(["-", "+"]) + _random_expression(rng, depth + 1)
    if kind < 0.3:
        return "(" + _random_expression(rng, depth + 1) + ")"
    if kind < 0.4:
        exponent = rng.choice(["0", "1", "2", "3", "-1", "-2", "0.5", "(-1)"])
        return _random_expression(rng, depth + 1) + " ** " + exponent
    op = rng.choice(["+", "-", "*", "/", "//", "%"])
    space = rng.choice(["", " "])
    return _random_expression(rng, depth + 1) + space + op + space + _random_expression(rng, depth + 1)


def test_evaluator_matches_python_on_random_expressions(capsys):
    rng = random.Random(20261217)
    for _ in range(1500):
        expr = _random_expression(rng)
        try:
            expected = eval(expr)
        except (ZeroDivisionError, OverflowError) as exc:
            with pytest.raises(type(exc)):
                mu.compute_expression(expr, {})
            continue
        got = mu.compute_expression(expr, {})
        assert type(got) is type(expected), expr
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(got), expr
        elif isinstance(expected, complex):
            assert repr(got) == repr(expected), expr
        else:
            assert got == expected, expr


@pytest.mark.parametrize(
    "expr",
    [
        "Z + 1", "abs(-1)", "(1).real", "1 .real", "1 < 2", "1 == 1", "'a'", '"a" * 3',
        "True + 1", "1 and 2", "not 1", "[1][0]", "(1, 2)", "1 if 1 else 2", "lambda: 1",
        "__import__('os').getpid()", "1; 2", "x = 1", "1 + 1 # note", "~1", "1 << 2", "1 & 1",
        "{1: 2}", "1j", "2 + 1.5J", "1 @ 2",
    ],
)
def test_evaluator_rejects_other_constructs(expr, capsys):
    with pytest.raises(ValueError, match="invalid expression"):
        mu.compute_expression(expr, {})


@pytest.mark.parametrize(
    "expr",
    ["", "   ", "(1", "1)", "((1)", "1 +", "* 2", "2 * * 3", "1 2", "()", "1 +\n 2", "007",
     "1_", "1__0", "0x", "0b2", "0_7", "1e", "1.2.3", "1..2"],
)
def test_evaluator_rejects_malformed_text(expr, capsys):
    with pytest.raises(ValueError, match="invalid expression"):
        mu.compute_expression(expr, {})


def test_nothing_is_evaluated_when_a_construct_is_rejected(capsys):
    # The division by zero comes first but the unknown name rejects the whole text.
    with pytest.raises(ValueError, match="name 'Z'"):
        mu.compute_expression("1 / 0 + Z", {})


@pytest.mark.parametrize("expr", ["1 / 0", "1 // 0", "1 % 0", "1.0 % 0", "0 ** -1", "2.5 / (1 - 1)"])
def test_division_by_zero(expr, capsys):
    with pytest.raises(ZeroDivisionError):
        mu.compute_expression(expr, {})


@pytest.mark.timeout(20)
@pytest.mark.parametrize(
    "expr",
    ["9 ** 9 ** 9", "2 ** 10 ** 20", "10 ** 100000", "(2 ** 60000) * (2 ** 60000)",
     "(-3) ** 99999999999", "7 ** (7 ** 7) % 10"],
)
def test_too_large_integers_fail_at_once(expr, capsys):
    with pytest.raises(OverflowError, match="too large"):
        mu.compute_expression(expr, {})


def test_float_overflow_is_pythons(capsys):
    with pytest.raises(OverflowError):
        mu.compute_expression("2.0 ** 10000", {})


def test_deep_nesting_is_refused_cleanly(capsys):
    assert mu.compute_expression("(" * 150 + "1" + ")" * 150, {}) == 1
    for text in ["(" * 5000 + "1" + ")" * 5000, "-" * 5000 + "1", "2 ** " * 5000 + "1"]:
        with pytest.raises(ValueError, match="nested"):
            mu.compute_expression(text, {})
    # a long flat sum needs no nesting
    assert mu.compute_expression(" + ".join(["1"] * 100000), {}) == 100000


@pytest.mark.parametrize(
    "expr,params,exc",
    [("1", None, AttributeError), (5, {}, TypeError), (None, {}, TypeError),
     ("X", {"X": object()}, ValueError)],
)
def test_compute_expression_bad_arguments(expr, params, exc, capsys):
    with pytest.raises(exc):
        mu.compute_expression(expr, params)


# ---------------------------------------------------------------- texts


def test_values_then_fill_round_trip(capsys):
    text = "Total: ${2 * X + Y}, half ${X / 2}, none ${ (Y) }"
    values = mu.computational_values_from_text(text, {"X": 3, "Y": 4})
    assert values == [10, 1.5, 4]
    assert [type(v) for v in values] == [int, float, int]
    assert mu.fill_comp_stms(text, values) == "Total: 10, half 1.5, none 4"
    assert capsys.readouterr().out.splitlines() == [
        LINE + " 2 * 3 + 4", LINE + " 3 / 2", LINE + "  (4) "]


def test_values_stop_at_the_first_failing_statement(capsys):
    with pytest.raises(ValueError):
        mu.computational_values_from_text("${1 + 1} ${Z} ${2}", {})
    assert capsys.readouterr().out.count("\n") == 2
    assert mu.computational_values_from_text("no placeholders", {}) == []


@pytest.mark.parametrize(
    "text,values,expected",
    [
        ("${x} and ${x}", [1, 2], "1 and 1"),
        ("${a} ${b}", [1, 2, 3], "1 2"),
        ("${a}-${b}", [0.5, -2], "0.5--2"),
        ("none", [], "none"),
        # values are plain text; each replacement works on the text the one before left
        ("${a} ${b}", ["${b}", "\\1"], "\\1 \\1"),
        ("${é}!", [1e-05], "1e-05!"),
        ("${a\n} ${a}", [7], "${a\n} 7"),
    ],
)
def test_fill_comp_stms_cases(text, values, expected):
    assert mu.fill_comp_stms(text, values) == expected


def test_fill_comp_stms_needs_a_value_per_statement():
    with pytest.raises(IndexError):
        mu.fill_comp_stms("${a} ${b}", [1])
    with pytest.raises(TypeError):
        mu.fill_comp_stms(None, [1])
