"""Timing shared by the benchmarks that set our calls beside a reference: interleaved
rounds, median time per call with the minimum beside it, the ratio and its target."""
import contextlib
import os
import statistics
import sys
import time
import warnings

# `--quick` runs every path of a benchmark once on small inputs, with its checks that both
# sides agree, so that the test suite can tell that each benchmark still runs; times are
# printed but nothing is judged against a target then.
QUICK = "--quick" in sys.argv[1:]


def pick(full, quick):
    """`full` in a real run, `quick` in a quick one."""
    return quick if QUICK else full


def finish(failed):
    """Ends the benchmark with status 1 when a case fell below its target, so that `make bench`
    fails; a quick run judges nothing and ends with 0."""
    sys.exit(1 if failed and not QUICK else 0)


def timed(fns, rounds=15, calls=20):
    """Seconds per call of each function, one entry per round; the functions take turns
    within each round, so a busy machine slows them alike."""
    if QUICK:
        rounds, calls = 1, 1
    times = [[] for _ in fns]
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(calls):
                fn()
            times[k].append((time.perf_counter() - t0) / calls)
    return times


def report(cases, quiet=False, rounds=15, calls=20):
    """Times each (name, target ratio, ours, reference[, literal]) case, prints a row per case
    and the names below their target; `quiet` sends what the calls print to the null device.
    The reference is the strongest numpy/scipy formulation, the one the target is judged
    against; `literal`, where given, is the reference library's steps as they read, timed in
    the same rounds and shown beside."""
    print(f"{'path':<30} {'ours us med (min)':>20} {'reference us med (min)':>24}"
          f" {'ratio':>7} {'target':>7} {'literal us med':>15} {'ratio':>7}")
    failed = []
    with open(os.devnull, "w") as null, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, target, ours, ref, *literal in cases:
            with contextlib.redirect_stdout(null) if quiet else contextlib.nullcontext():
                t_ours, t_ref, *t_lit = timed([ours, ref, *literal], rounds, calls)
            mo, mr = statistics.median(t_ours), statistics.median(t_ref)
            ratio = mr / mo
            if ratio < target:
                failed.append(name)
            line = (f"{name:<30} {mo * 1e6:>9.1f} ({min(t_ours) * 1e6:>7.1f})"
                    f" {mr * 1e6:>12.1f} ({min(t_ref) * 1e6:>8.1f}) {ratio:>6.2f}x {target:>6g}x")
            if t_lit:
                ml = statistics.median(t_lit[0])
                line += f" {ml * 1e6:>15.1f} {ml / mo:>6.1f}x"
            print(line, flush=True)
    if failed:
        print("   below target: " + ", ".join(failed), flush=True)
    return [] if QUICK else failed
