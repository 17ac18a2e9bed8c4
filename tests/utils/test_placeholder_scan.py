"""Finding ${...} placeholders: the results of re.findall on any text, in one linear scan.

Long runs of unclosed "${" once took quadratic time (200 KB about 25 s). The large inputs
below would take many minutes that way; the deadline only guards against a hang, speed
itself is measured under bench/.
"""
import re
import subprocess
import sys

import pytest

from zyvratoolkit.utils import misc_utils as mu

PLACEHOLDER = r"\${(.*?)}"

TRICKY = [
    "${${${",
    "${${${}",
    "${a${b${c}",
    "${a\n${b}",
    "${a\n}${b\n}${c}",
    "\n${\n${\n}",
    "${{}}",
    "${a{b}c}",
    "$$${{x}}",
    "${x}}${y",
    "${ é\n∑ ${ ∑ }",
    "${\udcff${\udcfe}",
    "${x\r\n}${y\r}",
    "}${}{$}${",
    "${" * 50 + "\n" + "${" * 50 + "}",
    "a${" * 20 + "x}" + "${" * 20,
]


@pytest.mark.parametrize("text", TRICKY)
def test_statements_are_those_of_re_findall(text):
    assert mu.extract_comp_stms(text) == re.findall(PLACEHOLDER, text)


# The large inputs run in a child process: a scan that hangs in native code cannot be
# interrupted from within, but a child can be killed at the deadline.
N = 1_000_000  # pairs of "${": 2 MB of text
DEADLINE_S = 120


def run_child(code):
    proc = subprocess.run(
        [sys.executable, "-c", "from zyvratoolkit.utils import misc_utils as mu\n" + code],
        capture_output=True, text=True, timeout=DEADLINE_S,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    "text,expected",
    [
        ('"${" * N', "[]"),
        ('"${" * N + "\\n${x}"', '["x"]'),
        ('"${x}" + "${a" * N', '["x"]'),
        ('"${" * N + "}"', '["${" * (N - 1)]'),
        ('("${" * 1000 + "\\n") * 1000 + "${é}"', '["é"]'),
    ],
    ids=["unclosed", "unclosed-then-line", "unclosed-after-match", "closed-at-end", "lines"],
)
def test_long_unclosed_runs_finish(text, expected):
    run_child(f"N = {N}\nassert mu.extract_comp_stms({text}) == {expected}\n")


def test_values_from_long_unclosed_text():
    out = run_child(
        f"print(mu.computational_values_from_text('${{1 + 2}}' + '${{' * {N}, {{}}))\n"
    )
    assert out.splitlines() == ["MISC_UTILS.compute_expression: expr:  1 + 2", "[3]"]
