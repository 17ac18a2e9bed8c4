"""Finding ${...} placeholders: extract_comp_stms beside re.findall(r"\\${(.*?)}", text) on
the same texts, measured in this run.

Time per call in interleaved rounds (minimum beside it) and the ratio re / ours, judged on the
median of the per-round ratios (bench/compare.py; higher is better; target at least 1x wherever
re finishes).

Two kinds of text: a template of ordinary size with many placeholders, and runs of unclosed
"${", on which the regex engine is quadratic (it retries one character on after every failed
start). Our scan is linear: its time per kilobyte stays flat as the run grows to 2 MB (the
reference is timed only up to 8 KB; 200 KB of unclosed "${" takes it minutes)."""
import pathlib
import re
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, interleaved, judge, pick, round_ratio  # noqa: E402

from zyvratoolkit.utils import misc_utils as mu  # noqa: E402

PLACEHOLDER = re.compile(r"\${(.*?)}")
# Against re.findall over the same text, on every row it can finish. Measured under load
# (builds and test runs on all 8 cores): 3.0-3.6x on the template, over 1000x on the unclosed
# runs; no slower keeps two thirds under the lowest.
TARGET = 1.0


def row(label, text, rounds, reference=True):
    """Prints and judges the row: median time per call over interleaved rounds (minimum
    beside it), the ratio being re's time over ours."""
    assert mu.extract_comp_stms(text) == (PLACEHOLDER.findall(text) if reference else [])
    fns = [lambda: mu.extract_comp_stms(text)]
    if reference:
        fns.append(lambda: PLACEHOLDER.findall(text))
    times = interleaved(fns, rounds=rounds, calls=1)
    ours = statistics.median(times[0])
    kb = len(text.encode("utf-8", "surrogatepass")) / 1024
    line = (f"   {label:<28} {kb:9.1f} KB  ours {ours * 1e3:9.3f} ms ({min(times[0]) * 1e3:.3f})"
            f" ({ours * 1e6 / kb:7.2f} us/KB)")
    if reference:
        ref = statistics.median(times[1])
        ratio = round_ratio(times[1], times[0])
        line += (f"  re {ref * 1e3:10.3f} ms ({min(times[1]) * 1e3:.3f})  ratio {ratio:9.3g}x"
                 f" (target {judge(label, ratio, TARGET)}x)")
    print(line, flush=True)


def main():
    template = "".join(f"gain ${{{i} * X + Y}} at channel {i % 6}\n" for i in range(2000))
    row("template, 2000 placeholders", template, pick(21, 1))
    for n in pick((1024, 2048, 4096), (1024,)):
        row(f"unclosed run, {n} x '${{'", "${" * n, pick(5, 1))
    for n in pick((100_000, 1_000_000), (100_000,)):
        row(f"unclosed run, {n} x '${{'", "${" * n, pick(5, 1), reference=False)


if __name__ == "__main__":
    main()
    finish()
