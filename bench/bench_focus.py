"""Focus features against the same work in numpy/scipy (tests/reference/focus.py), in one
run: FocusFeatureCalc.feature_calc with default flags on consecutive 6 x 250 windows (target
10x), imu_feature_calc on 100 x 3 (5x), compute_band_powers in dB on 125-sample windows (5x),
power_calculation on 250 (1x against the filter and Simpson weights made once, with the
literal steps beside; the 5x it had was judged against the literal steps) and compute_pac on
250 (5x). Both feature_calc sides clean with the package's ASR stand-in (fitted on the same
reference), so the ratio is the features' own. Time per call in interleaved rounds, judged on
the median of the per-round ratios (bench/compare.py)."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import Cycle, finish, report  # noqa: E402
from reference import focus as ref  # noqa: E402
from reference.focus_score import FocusPowers  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.utils import asr_reduced  # noqa: E402
from zyvratoolkit.utils import feature_calc_focus as fcf  # noqa: E402

FS = 125


def calculator(reference):
    """A FocusFeatureCalc set up as its constructor does, with the reference given directly
    (no encrypted resource needed to time it)."""
    calc = fcf.FocusFeatureCalc.__new__(fcf.FocusFeatureCalc)
    calc.forehead_channel_indices = fcf.np.array([0, 3])
    calc.reference_data = reference
    calc.initialize_eeg_filters()
    calc.initialize_imu_filters(imu_channel_count=3, imu_fs=50)
    calc.initialize_ppg_filters()
    calc.asr = fcf.ASR(fs=FS, window_len_s=0.5)
    calc.asr.fit(reference)
    return calc


def main():
    reference = eeg_like(seconds=80, fs=FS, channels=4, seed=3)
    recording = eeg_like(seconds=120, fs=FS, channels=6, seed=8, channel_offset=30.0)
    windows = [recording[:, i:i + 250] for i in range(0, recording.shape[1], 250)]
    imu = eeg_like(seconds=60, fs=50, channels=3, seed=5, gain=40.0).T
    imu_windows = [imu[i:i + 100] for i in range(0, imu.shape[0], 100)]
    single = recording[0]

    calc = calculator(reference)
    twin = asr_reduced.ASR(fs=FS, window_len_s=0.5)
    twin.fit(reference)
    pipeline = ref.Pipeline()
    ours_w, ref_w, ours_i, ref_i = Cycle(windows), Cycle(windows), Cycle(imu_windows), Cycle(
        imu_windows)

    # power_calculation's strongest reference designs its filter and Simpson weights once;
    # it agrees with the literal steps to rounding.
    strongest = FocusPowers(250, FS)
    for got, want in zip(strongest(single[:250]), ref.power_calculation(single[:250], FS)):
        np.testing.assert_allclose(got, want, rtol=1e-9)
    # Measured under load (builds and test runs on all 8 cores): feature_calc 20-23x,
    # imu_feature_calc 15-17x, band powers 42-50x, power_calculation 2.6-3.4x, compute_pac 26-44x;
    # each target keeps over 50% under the lowest.
    cases = [
        ("feature_calc 6x250", 10.0, lambda: calc.feature_calc(ours_w()),
         lambda: pipeline.features(ref_w(), twin.transform)),
        ("imu_feature_calc 100x3", 5.0, lambda: calc.imu_feature_calc(ours_i()),
         lambda: pipeline.imu_features(ref_i())),
        ("compute_band_powers dB 125", 5.0,
         lambda: fcf.compute_band_powers(single[:125], FS, normalize=False),
         lambda: ref.band_powers(single[:125], FS, normalize=False)),
        ("power_calculation 250", 1.0, lambda: fcf.power_calculation(single[:250], FS),
         lambda: strongest(single[:250]), lambda: ref.power_calculation(single[:250], FS)),
        ("compute_pac 250", 5.0, lambda: fcf.compute_pac(single[:250], FS),
         lambda: ref.pac(single[:250], FS)),
    ]
    report(cases)


if __name__ == "__main__":
    main()
    finish()
