"""Breathing and muscle-event paths against the same work in numpy/scipy/antropy
(tests/reference/breathing.py and muscle.py), in one run: calculate_breath_rate on a 3 x 1500
IMU window (target 5x), is_imu_signal_noisy_rr on a clean 30-s trace (3x), emg_event_exists on
a 4 x 125 EMG window with the printed line sent to a null device in both (5x). Time per call
in interleaved rounds, judged on the median of the per-round ratios (bench/compare.py)."""
import pathlib
import sys

import numpy as np
import scipy.signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, report  # noqa: E402
from reference.breathing import (breath_rate_reference, breathing_imu,  # noqa: E402
                                 is_noisy_reference)
from reference.muscle import MuscleModel  # noqa: E402

from zyvratoolkit.STATE.algorithms import breath_rate as br  # noqa: E402
from zyvratoolkit.STATE.algorithms import emg_events as ee  # noqa: E402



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

    # Measured under load (builds and test runs on all 8 cores): calculate_breath_rate 8.3-10x,
    # is_imu_signal_noisy_rr 4.1-4.3x, emg_event_exists 23-25x; each target keeps over 25% under
    # the lowest.
    cases = [
        ("calculate_breath_rate 3x1500", 5.0, lambda: br.calculate_breath_rate(imu, None),
         lambda: breath_rate_reference(imu)),
        ("is_imu_signal_noisy_rr 30 s", 3.0, lambda: br.is_imu_signal_noisy_rr(raw, filtered, 50),
         lambda: is_noisy_reference(raw, filtered, 50)),
        ("emg_event_exists 4x125", 5.0, lambda: ee.emg_event_exists(emg, 125),
         lambda: reference_emg_call(model, emg, 125)),
    ]
    report(cases, quiet=True)


if __name__ == "__main__":
    main()
    finish()
