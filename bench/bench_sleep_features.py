"""Sleep features against the same work in numpy/scipy (tests/reference), in one run:
compute_spectrogram of a 30-s accelerometer axis at 50 Hz beside scipy.signal.spectrogram of
its windows (target 3x), compute_hr_features of a 36-value heart-rate history beside the
numpy edition (target 10x), imu_feature_maker on a night's histories (960 items each, Python
numbers as the states hold them) beside the same lists cut with Python slices (target 2x; the
item-by-item walk of its description beside it), the per-epoch bundle of one channel that the
sleep staging computes (spectrogram, 22 EEG, 8 EOG and 2 EMG values of a 30-s epoch at 125 Hz;
target 4x), and a night of 960 epochs x 4 channels of that bundle, called per epoch as the
staging calls it, against numpy/scipy over the whole night at once (every transform over all
epochs along one axis; target 1x), both measured whole and interleaved; the per-epoch
numpy/scipy calls are beside it, estimated from a tenth of the night (the whole takes
minutes). Time per call in interleaved rounds, judged on the median of the per-round ratios
(bench/compare.py)."""
import pathlib
import statistics
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import Cycle, finish, interleaved, judge, pick, report, round_ratio  # noqa: E402
from reference import onset_inputs as onset  # noqa: E402
from reference import sleep_features as ref_features  # noqa: E402
from reference import sleep_spectra as ref_spectra  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.STATE.algorithms import feature_maker as fm  # noqa: E402
from zyvratoolkit.utils import feature_calc as fc  # noqa: E402

FS = 125
EPOCH = 3750
# Measured under load (builds and test runs on all 8 cores): the night 1.44-2.67x numpy over the
# whole night at once; no slower keeps 30% under the lowest.
NIGHT_TARGET = 1.0

AXIS = -0.014945 * onset.accelerometer_axis(seconds=30, fs=50, seed=1)
HR = onset.heart_rate_history(36, seed=1)
_rng = np.random.default_rng(4)
HISTORIES = ([0.5, -0.25, 1.0, 0.0, 0.75, -1.0], _rng.integers(-3, 4, 960).tolist(),
             _rng.random(960).tolist(), (12 + 6 * _rng.random(960)).tolist())

CASES = [
    ("compute_spectrogram 1500 @50", 3,
     lambda: fm.compute_spectrogram(AXIS, sampling_rate=50, window_size=5),
     lambda: onset.compute_spectrogram(AXIS, sampling_rate=50, window_size=5)),
    ("compute_hr_features 36", 10,
     lambda: fm.compute_hr_features(HR),
     lambda: onset.compute_hr_features(HR)),
    ("imu_feature_maker 3 x 960", 2,
     lambda: fm.imu_feature_maker(*HISTORIES),
     lambda: onset.imu_feature_maker_sliced(*HISTORIES),
     lambda: onset.imu_feature_maker(*HISTORIES)),
]


def epoch_components(count, seed):
    """`count` distinct (EEG, EOG, EMG) epochs of one channel: EEG-like, a slow wandering
    trace with blinks, and a broadband one with hum."""
    rng = np.random.default_rng(seed)
    eeg = eeg_like(seconds=30 * count, fs=FS, seed=seed).reshape(count, EPOCH)
    t = np.arange(EPOCH * count) / FS
    eog = (np.cumsum(rng.standard_normal(t.size)) + 120 * (np.sin(2 * np.pi * 0.3 * t) > 0.6))
    emg = eeg_like(seconds=30 * count, fs=FS, seed=seed + 1, hum_hz=60.0) + 20 * \
        rng.standard_normal(t.size)
    return [(eeg[k], eog.reshape(count, EPOCH)[k], emg.reshape(count, EPOCH)[k])
            for k in range(count)]


def bundle_ours(eeg, eog, emg, bp_prev=None):
    return (fc.extract_spectrogram(eeg, FS, truncate_to_50hz=True),
            fc.compute_sleep_scoring_eeg_features(eeg, FS),
            fc.compute_eog_features(eog, FS),
            fc.get_emg_epoch_features(emg, emg, bp_prev, FS))


def bundle_reference(eeg, eog, emg, bp_prev=None):
    return (ref_spectra.extract_spectrogram(eeg, FS, truncate_to_50hz=True),
            ref_spectra.compute_sleep_scoring_eeg_features(eeg, FS),
            ref_features.compute_eog_features(eog, FS),
            ref_features.get_emg_epoch_features(emg, emg, bp_prev, FS))


def night(bundle, pool, epochs=960, channels=4):
    """Seconds for `epochs` x `channels` bundles, the EMG reference carried per channel as
    the sleep staging carries it."""
    refs = [None] * channels
    t0 = time.perf_counter()
    for e in range(epochs):
        for c in range(channels):
            eeg, eog, emg = pool[(e * channels + c) % len(pool)]
            _, _, _, (_, mean) = bundle(eeg, eog, emg, refs[c])
            if refs[c] is None:
                refs[c] = mean
    return time.perf_counter() - t0


def main():
    assert fm.imu_feature_maker(*HISTORIES) == onset.imu_feature_maker_sliced(*HISTORIES) \
        == onset.imu_feature_maker(*HISTORIES)
    pool = epoch_components(pick(32, 2), seed=5)
    one = pool[0]

    ours_c, ref_c = Cycle(pool), Cycle(pool)
    # Measured under load (builds and test runs on all 8 cores): the spectrogram 12.7-14.3x, hr
    # 54-61x, imu 4.0-6.5x, the epoch bundle 6.0-7.3x, the four transforms of it 3.6-3.8x
    # (spectrogram) to 7.5-12x. The bundle's target is 4x, a third under its lowest; the others
    # keep 25% or more.
    cases = CASES + [
        ("epoch bundle 1 ch (3750)", 4.0, lambda: bundle_ours(*ours_c(), 40.0),
         lambda: bundle_reference(*ref_c(), 40.0)),
        ("extract_spectrogram 3750", 1.0, lambda: fc.extract_spectrogram(one[0], FS),
         lambda: ref_spectra.extract_spectrogram(one[0], FS)),
        ("eeg features 3750", 1.0, lambda: fc.compute_sleep_scoring_eeg_features(one[0], FS),
         lambda: ref_spectra.compute_sleep_scoring_eeg_features(one[0], FS)),
        ("eog features 3750", 1.0, lambda: fc.compute_eog_features(one[1], FS),
         lambda: ref_features.compute_eog_features(one[1], FS)),
        ("emg features 3750", 1.0, lambda: fc.get_emg_epoch_features(None, one[2], 40.0, FS),
         lambda: ref_features.get_emg_epoch_features(None, one[2], 40.0, FS)),
    ]
    report(cases, rounds=9, calls=10)

    epochs, literal_epochs = pick(960, 2), pick(96, 1)
    rows = [pool[k % len(pool)] for k in range(epochs * 4)]
    whole = [np.stack([r[i] for r in rows]) for i in range(3)]
    del rows

    def whole_night():
        ref_features.night_bundles(*whole, FS, channels=4)

    # The two agree on the first epochs of the night (rounding of differently ordered sums).
    got = ref_features.night_bundles(*(w[:8] for w in whole), FS, channels=4)
    refs = [None] * 4
    for k in range(8):
        mine = bundle_ours(*pool[k % len(pool)], refs[k % 4])
        if refs[k % 4] is None:
            refs[k % 4] = mine[3][1]
        for a, b in zip(mine[:3], got[:3]):
            np.testing.assert_allclose(a, b[k], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(mine[3][0], got[3][k], rtol=1e-9, atol=1e-12)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t_ours, t_ref = interleaved([lambda: night(bundle_ours, pool, epochs=epochs), whole_night],
                                    rounds=3, calls=1)
        t_literal = night(bundle_reference, pool, epochs=literal_epochs) * epochs / literal_epochs
    mo, mr = statistics.median(t_ours), statistics.median(t_ref)
    ratio = round_ratio(t_ref, t_ours)
    shown = judge("night per epoch against numpy over the whole night", ratio, NIGHT_TARGET)
    print(f"night {epochs} epochs x 4 ch: ours per epoch {mo:.2f} s ({min(t_ours):.2f}),"
          f" numpy whole night {mr:.2f} s ({min(t_ref):.2f}), {ratio:.2f}x (target {shown});"
          f" numpy per epoch about {t_literal:.1f} s (from {literal_epochs} epochs),"
          f" {t_literal / mo:.1f}x", flush=True)


if __name__ == "__main__":
    main()
    finish()
