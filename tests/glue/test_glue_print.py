"""The modules' printed lines: print(*args)'s text, handed to sys.stdout in one write, so
lines printed by two threads never tear each other apart."""
import builtins
import contextlib
import threading
import time

import pytest

from zyvratoolkit import _glue_testing as gt


class Writes:
    """A stream that keeps each write and lets other threads run inside it."""

    def __init__(self):
        self.calls = []

    def write(self, text):
        if text:  # print's write of an empty end carries nothing that could tear a line
            self.calls.append(text)
        time.sleep(0)  # hand the interpreter to another thread mid-line, as a pipe write may
        return len(text)

    def flush(self):
        pass


class Shown:
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("a, b", [(1, "x"), (2.5, None), ("é", Shown()), ("", ""), (True, [1, 2])])
def test_same_text_as_print_in_one_write(a, b):
    ours, theirs = Writes(), Writes()
    with contextlib.redirect_stdout(ours):
        gt.print_values(a, b)
    with contextlib.redirect_stdout(theirs):
        print("values:", a, b)
    assert ours.calls == ["".join(theirs.calls)]


def test_goes_through_builtins_print(monkeypatch):
    seen = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: seen.append((a, k)))
    gt.print_values(1, 2)
    assert seen == [(("values: 1 2\n",), {"end": ""})]


def test_lines_from_two_threads_stay_whole():
    out = Writes()
    go = threading.Barrier(2)

    def lines(tag):
        go.wait()
        for i in range(300):
            gt.print_values(tag, i)

    with contextlib.redirect_stdout(out):
        threads = [threading.Thread(target=lines, args=(t,)) for t in "ab"]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert len(out.calls) == 600
    assert all(c.startswith("values: ") and c.endswith("\n") and c.count("\n") == 1
               for c in out.calls)
    for tag in "ab":
        assert [c for c in out.calls if c.startswith(f"values: {tag} ")] == [
            f"values: {tag} {i}\n" for i in range(300)]
