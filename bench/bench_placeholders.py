"""Finding ${...} placeholders: extract_comp_stms beside re.findall(r"\\${(.*?)}", text) on
the same texts, measured in this run.

Two kinds of text: a template of ordinary size with many placeholders, and runs of unclosed
"${", on which the regex engine is quadratic (it retries one character on after every failed
start). Our scan is linear: its time per kilobyte stays flat as the run grows to 2 MB (the
reference is timed only up to 8 KB; 200 KB of unclosed "${" takes it minutes)."""
import pathlib
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import pick  # noqa: E402

from zyvratoolkit.utils import misc_utils as mu  # noqa: E402

PLACEHOLDER = re.compile(r"\${(.*?)}")


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def row(label, text, repeat, reference=True):
    assert mu.extract_comp_stms(text) == (PLACEHOLDER.findall(text) if reference else [])
    ours = best_of(lambda: mu.extract_comp_stms(text), repeat)
    kb = len(text.encode("utf-8", "surrogatepass")) / 1024
    line = f"   {label:<28} {kb:9.1f} KB  ours {ours * 1e3:9.3f} ms ({ours * 1e6 / kb:7.2f} us/KB)"
    if reference:
        ref = best_of(lambda: PLACEHOLDER.findall(text), repeat)
        line += f"  re {ref * 1e3:10.3f} ms  ratio {ours / ref:9.2g}"
    print(line, flush=True)


template = "".join(f"gain ${{{i} * X + Y}} at channel {i % 6}\n" for i in range(2000))
row("template, 2000 placeholders", template, pick(20, 1))
for n in pick((1024, 2048, 4096), (1024,)):
    row(f"unclosed run, {n} x '${{'", "${" * n, pick(3, 1))
for n in pick((100_000, 1_000_000), (100_000,)):
    row(f"unclosed run, {n} x '${{'", "${" * n, pick(3, 1), reference=False)
