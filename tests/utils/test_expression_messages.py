"""A refused expression always raises ValueError("invalid expression '<text>': <reason>"),
with the text quoted whole, whatever characters it holds (non-ASCII letters, lone
surrogates, NUL), and with quoted fragments never cut inside a character.
"""
import contextlib
import io

import pytest

from zyvratoolkit.utils import misc_utils as mu


def refusal(expr, params):
    """The ValueError compute_expression raises, and what it printed before raising."""
    # A StringIO takes any str, lone surrogates included, which an encoding stream would refuse
    # while printing, before the evaluator runs. (Swapped here, not in a fixture: pytest puts
    # its own capture back before each test body.)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(ValueError) as info:
        mu.compute_expression(expr, params)
    assert type(info.value) is ValueError
    return info.value, out.getvalue()


@pytest.mark.parametrize(
    "expr,reason",
    [
        ("1é", "invalid number literal '1é'"),
        ("1∑ + 2", "invalid number literal '1∑'"),
        ("0x€", "invalid number literal '0x€'"),
        ("0b1😀", "invalid number literal '0b1😀'"),
        ("\ud800", "name '\ud800' is not allowed (only numbers and arithmetic operators are)"),
        ("1\udcff", "invalid number literal '1\udcff'"),
        ("2 * é", "name 'é' is not allowed (only numbers and arithmetic operators are)"),
        ("1\x00+2", "'\x00' is not allowed"),
        ("\x00", "'\x00' is not allowed"),
        ("(1 + \x00", "'\x00' is not allowed"),
        ("é\x00\ud800", "name 'é' is not allowed (only numbers and arithmetic operators are)"),
        ("(" * 201 + "1é", "nested more than 200 levels deep"),
    ],
)
def test_refusal_message_quotes_the_text_whole(expr, reason):
    error, printed = refusal(expr, {})
    assert error.args == (f"invalid expression '{expr}': {reason}",)
    assert printed == f"MISC_UTILS.compute_expression: expr:  {expr}\n"


@pytest.mark.parametrize(
    "expr,params,shown",
    [
        ("X + 1", {"X": "\ud800"}, "\ud800 + 1"),
        ("X + 1", {"X": "1\x00"}, "1\x00 + 1"),
        ("X * 2", {"X": "1é"}, "1é * 2"),
    ],
)
def test_substituted_values_are_shown_as_substituted(expr, params, shown):
    error, printed = refusal(expr, params)
    assert str(error).startswith(f"invalid expression '{shown}': ")
    assert printed == f"MISC_UTILS.compute_expression: expr:  {shown}\n"


def test_values_from_text_pass_the_refusal_on(capsys):
    with pytest.raises(ValueError) as info:
        mu.computational_values_from_text("${1} ${2é}", {})
    assert type(info.value) is ValueError
    assert str(info.value) == "invalid expression '2é': invalid number literal '2é'"
