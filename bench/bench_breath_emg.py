"""Breathing and muscle-event paths against the same work in numpy/scipy/antropy
(tests/reference/breathing.py and muscle.py), in one run: calculate_breath_rate on a 3 x 1500
IMU window (target 5x), is_imu_signal_noisy_rr on a clean 30-s trace (3x), emg_event_exists on
a 4 x 125 EMG window with the printed line sent to a null device in both (5x). Median time per
call over interleaved rounds (minimum beside it)."""
import contextlib
import os
import pathlib
import statistics
import sys
import time
import warnings

import numpy as np
import scipy.signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from reference.breathing import (breath_rate_reference, breathing_imu,  # noqa: E402
                                 is_noisy_reference)
from reference.muscle import MuscleModel  # noqa: E402

from zyvratoolkit.STATE.algorithms import breath_rate as br  # noqa: E402
from zyvratoolkit.STATE.algorithms import emg_events as ee  # noqa: E402

ROUNDS = 15
CALLS = 20


def timed(fns):
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(CALLS):
                fn()
            times[k].append((time.perf_counter() - t0) / CALLS)
    return times


def reference_emg_call(model, window, fs):
    # The reference prints the same line the module prints.
    result = model.step(window, fs)
    print("reference_scaled_trends: ", model.scaled)
    return result


def main():
    imu = breathing_imu(seed=11)
    raw = imu[2].copy()
    b, a = scipy.signal.butter(2, [0.1, 0.4], btype="band", fs=50)
    filtered = scipy.signal.filtfilt(b, a, raw)
    rng = np.random.default_rng(0)
    emg = 6 * rng.standard_normal((4, 125)) + 30
    model = MuscleModel()

    assert abs(br.calculate_breath_rate(imu, None) - breath_rate_reference(imu)) <= 1e-8 * 20
    assert br.is_imu_signal_noisy_rr(raw, filtered, 50) == is_noisy_reference(raw, filtered, 50)

    cases = [
        ("calculate_breath_rate 3x1500", 5.0, lambda: br.calculate_breath_rate(imu, None),
         lambda: breath_rate_reference(imu)),
        ("is_imu_signal_noisy_rr 30 s", 3.0, lambda: br.is_imu_signal_noisy_rr(raw, filtered, 50),
         lambda: is_noisy_reference(raw, filtered, 50)),
        ("emg_event_exists 4x125", 5.0, lambda: ee.emg_event_exists(emg, 125),
         lambda: reference_emg_call(model, emg, 125)),
    ]
    print(f"{'path':<30} {'ours us med (min)':>20} {'reference us med (min)':>24}"
          f" {'ratio':>7} {'target':>7}")
    failed = []
    with open(os.devnull, "w") as null, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, target, ours, ref in cases:
            with contextlib.redirect_stdout(null):
                t_ours, t_ref = timed([ours, ref])
            mo, mr = statistics.median(t_ours), statistics.median(t_ref)
            ratio = mr / mo
            if ratio < target:
                failed.append(name)
            print(f"{name:<30} {mo * 1e6:>9.1f} ({min(t_ours) * 1e6:>7.1f})"
                  f" {mr * 1e6:>12.1f} ({min(t_ref) * 1e6:>8.1f}) {ratio:>6.1f}x {target:>6.0f}x",
                  flush=True)
    if failed:
        print("   below target: " + ", ".join(failed), flush=True)


if __name__ == "__main__":
    main()
