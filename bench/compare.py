"""The comparison every benchmark judges by: our call and a reference timed in interleaved,
repeated rounds, the judged figure the median of the per-round ratios, each verdict against
a target kept here until the benchmark finishes.

Why the median of per-round ratios: a round times every side back to back, the order turning
round every other round, so a burst of load from other work on the machine falls on both
sides of the rounds it hits and leaves their ratio nearly as it was; the median then drops the
few rounds a burst hit one side of. A ratio of the medians of each side (or of their best
times) can be decided by one side's unlucky rounds.

`--quick` runs every path once on small inputs, with the benchmark's checks that both sides
agree, so that the test suite can tell that each benchmark still runs; times are printed but
no target is judged (one call on small inputs says nothing about speed)."""
import contextlib
import os
import statistics
import sys
import time
import warnings

QUICK = "--quick" in sys.argv[1:]

_below = []


def pick(full, quick):
    """`full` in a real run, `quick` in a quick one."""
    return quick if QUICK else full


class Cycle:
    """Hands out the items of a list in turn, round and round: consecutive windows of a stream
    for a call that is timed many times."""

    def __init__(self, items):
        self.items, self.k = items, 0

    def __call__(self):
        item = self.items[self.k % len(self.items)]
        self.k += 1
        return item


def interleaved(fns, rounds=15, calls=20):
    """Seconds per call of each function, one entry per round: within a round each function
    runs `calls` times in turn, the order reversed every other round, so that neither side
    always runs first (after the other's cache misses) or last."""
    if QUICK:
        rounds, calls = 1, 1
    clock = time.perf_counter
    times = [[] for _ in fns]
    order = list(range(len(fns)))
    for r in range(rounds):
        for k in (order if r % 2 == 0 else order[::-1]):
            fn = fns[k]
            t0 = clock()
            for _ in range(calls):
                fn()
            times[k].append((clock() - t0) / calls)
    return times


def round_ratio(numerator, denominator):
    """The median over rounds of numerator / denominator, each round's pair timed together."""
    return statistics.median(n / d for n, d in zip(numerator, denominator))


def judge(name, value, target, at_most=False):
    """Records `name` as below its target when `value` misses `target` (at least it, or at most
    it with `at_most`); returns the target as printed. A quick run records nothing."""
    if not QUICK and (value > target if at_most else value < target):
        _below.append(name)
    return f"{'<=' if at_most else '>='}{target:.3g}"


def seconds(t):
    """A time printed in the unit that suits it."""
    if t >= 1.0:
        return f"{t:8.3f} s "
    if t >= 1e-3:
        return f"{t * 1e3:8.3f} ms"
    return f"{t * 1e6:8.2f} us"


HEADER = (f"{'path':<40} {'ours med (min)':>24} {'reference med (min)':>24} {'ratio':>8}"
          f" {'target':>7} {'literal med':>11} {'ratio':>7}")


def row(name, target, t_ours, t_ref, t_literal=None):
    """Prints and judges one comparison from per-round seconds of each side: the medians with
    the minima beside them, the judged ratio (reference over ours, the median of the rounds)
    and, where given, the literal steps' median and ratio."""
    ratio = round_ratio(t_ref, t_ours)
    shown = judge(name, ratio, target)
    line = (f"{name:<40} {seconds(statistics.median(t_ours))} ({seconds(min(t_ours))})"
            f" {seconds(statistics.median(t_ref))} ({seconds(min(t_ref))})"
            f" {ratio:7.2f}x {shown:>7}")
    if t_literal:
        line += f" {seconds(statistics.median(t_literal))} {round_ratio(t_literal, t_ours):6.1f}x"
    print(line, flush=True)
    return ratio


def report(cases, quiet=False, rounds=15, calls=20):
    """Times each (name, target ratio, ours, reference[, literal]) case in interleaved rounds
    and prints and judges its row; `quiet` sends what the calls print to the null device. The
    reference is the strongest numpy/scipy formulation, the one the target is judged against;
    `literal`, where given, is the reference library's steps as they read, timed in the same
    rounds and shown beside."""
    print(HEADER)
    with open(os.devnull, "w") as null, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, target, ours, ref, *literal in cases:
            with contextlib.redirect_stdout(null) if quiet else contextlib.nullcontext():
                t_ours, t_ref, *t_lit = interleaved([ours, ref, *literal], rounds, calls)
            row(name, target, t_ours, t_ref, t_lit[0] if t_lit else None)


def finish():
    """Ends the benchmark: status 1 with the names below their targets, so that `make bench`
    fails; a quick run says that it judged nothing and ends with 0."""
    if QUICK:
        print("quick mode: every path ran once on small inputs; no time is judged", flush=True)
        sys.exit(0)
    if _below:
        print("   below target: " + ", ".join(_below), flush=True)
        sys.exit(1)
    sys.exit(0)
