"""get_posture over a night of accelerometer data (8 h at 50 Hz: 3 x 1,440,000 samples) against
the same rules in numpy (tests/reference/posture.py: the unit test over the whole night, then the
last whole window), measured in the same run. Three inputs: m/s² rows, raw counts, and raw counts
in the layout the recorder stores them (one row per sample, handed over transposed). Time per
call in interleaved rounds, judged on the median of the per-round ratios (bench/compare.py).
Targets: at least 1.5x numpy on the rows, 3x on the recorded layout."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import HEADER, finish, interleaved, pick, row  # noqa: E402
from reference import posture as ref  # noqa: E402

from zyvratoolkit.STATE.algorithms import posture  # noqa: E402

HOURS = pick(8.0, 0.25)
# Measured under load (builds and test runs on all 8 cores): m/s2 rows 1.97-2.70x, counts rows
# 2.44-3.52x, the recorded layout 4.5-5.8x. 1.5x keeps about a quarter under the lowest of the
# rows, 3x a third under the recorded layout's.
TARGETS = {"m/s2 rows": 1.5, "counts rows": 1.5, "counts, recorded layout": 3.0}


def main():
    night = ref.night(hours=HOURS, seed=1)
    assert night.shape == (3, int(HOURS * 3600 * 50))
    counts = ref.to_counts(night)
    inputs = {"m/s2 rows": night, "counts rows": counts,
              "counts, recorded layout": np.ascontiguousarray(counts.T).T}
    print(HEADER)
    for name, data in inputs.items():
        assert posture.get_posture(data, 50) == ref.get_posture(data, 50)
        row(name, TARGETS[name], *interleaved([lambda: posture.get_posture(data, 50),
                                               lambda: ref.get_posture(data, 50)],
                                              rounds=15, calls=1))


if __name__ == "__main__":
    main()
    finish()
