"""get_posture over a night of accelerometer data (8 h at 50 Hz: 3 x 1,440,000 samples) against
the same rules in numpy (tests/reference/posture.py: the unit test over the whole night, then the
last whole window), measured in the same run. Three inputs: m/s² rows, raw counts, and raw counts
in the layout the recorder stores them (one row per sample, handed over transposed). Median time
per call over the rounds (minimum beside it). Target: at least 2x numpy on each."""
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick  # noqa: E402
from reference import posture as ref  # noqa: E402

from zyvratoolkit.STATE.algorithms import posture  # noqa: E402

ROUNDS = pick(15, 1)
HOURS = pick(8.0, 0.25)
TARGET = 2.0


def timed(fns, data):
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn(data, 50)
            times[k].append(time.perf_counter() - t0)
    return times


def main():
    night = ref.night(hours=HOURS, seed=1)
    assert night.shape == (3, int(HOURS * 3600 * 50))
    counts = ref.to_counts(night)
    inputs = {"m/s2 rows": night, "counts rows": counts,
              "counts, recorded layout": np.ascontiguousarray(counts.T).T}
    print(f"{'input':>24} {'ours ms med (min)':>20} {'numpy ms med (min)':>20}"
          f" {'ratio med (min)':>16} {'target':>7}")
    failed = []
    for name, data in inputs.items():
        assert posture.get_posture(data, 50) == ref.get_posture(data, 50)
        t_ours, t_ref = timed([posture.get_posture, ref.get_posture], data)
        mo, mr, lo, lr = (statistics.median(t_ours), statistics.median(t_ref), min(t_ours),
                          min(t_ref))
        if mr / mo < TARGET:
            failed.append(name)
        print(f"{name:>24} {mo * 1e3:10.2f} ({lo * 1e3:6.2f}) {mr * 1e3:11.2f} ({lr * 1e3:6.2f})"
              f" {mr / mo:8.2f}x ({lr / lo:5.2f}x) {TARGET:6.0f}x", flush=True)
    if failed:
        print(f"   below target: {', '.join(failed)}", flush=True)
    return failed


if __name__ == "__main__":
    finish(main())
