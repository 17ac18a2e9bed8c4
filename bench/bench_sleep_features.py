"""Sleep features against the same work in numpy/scipy (tests/reference), in one run:
compute_spectrogram of a 30-s accelerometer axis at 50 Hz beside scipy.signal.spectrogram of
its windows (target 3x), compute_hr_features of a 36-value heart-rate history beside the
numpy edition (target 10x), the per-epoch bundle of one channel that the sleep staging
computes (spectrogram, 22 EEG, 8 EOG and 2 EMG values of a 30-s epoch at 125 Hz; target 5x),
and a night of 960 epochs x 4 channels of that bundle as throughput (the numpy/scipy
throughput from a tenth of the night, which takes it minutes). Median time per call over
interleaved rounds (minimum beside it)."""
import pathlib
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import pick, report  # noqa: E402
from reference import onset_inputs as onset  # noqa: E402
from reference import sleep_features as ref_features  # noqa: E402
from reference import sleep_spectra as ref_spectra  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.STATE.algorithms import feature_maker as fm  # noqa: E402
from zyvratoolkit.utils import feature_calc as fc  # noqa: E402

FS = 125
EPOCH = 3750

AXIS = -0.014945 * onset.accelerometer_axis(seconds=30, fs=50, seed=1)
HR = onset.heart_rate_history(36, seed=1)

CASES = [
    ("compute_spectrogram 1500 @50", 3,
     lambda: fm.compute_spectrogram(AXIS, sampling_rate=50, window_size=5),
     lambda: onset.compute_spectrogram(AXIS, sampling_rate=50, window_size=5)),
    ("compute_hr_features 36", 10,
     lambda: fm.compute_hr_features(HR),
     lambda: onset.compute_hr_features(HR)),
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
    pool = epoch_components(pick(32, 2), seed=5)
    one = pool[0]

    class Cycle:
        def __init__(self):
            self.k = 0

        def __call__(self):
            self.k += 1
            return pool[self.k % len(pool)]

    ours_c, ref_c = Cycle(), Cycle()
    cases = CASES + [
        ("epoch bundle 1 ch (3750)", 5.0, lambda: bundle_ours(*ours_c(), 40.0),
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
    failed = report(cases, rounds=9, calls=10)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        epochs, ref_epochs = pick(960, 2), pick(96, 1)
        t_ours = night(bundle_ours, pool, epochs=epochs)
        t_ref = night(bundle_reference, pool, epochs=ref_epochs)
    ours_rate, ref_rate = epochs * 4 / t_ours, ref_epochs * 4 / t_ref
    print(f"night {epochs} epochs x 4 ch: ours {t_ours:.2f} s ({ours_rate:,.0f} epoch-channels/s),"
          f" reference {epochs * 4 / ref_rate:.1f} s at {ref_rate:,.0f} epoch-channels/s,"
          f" {ours_rate / ref_rate:.1f}x", flush=True)
    return failed


if __name__ == "__main__":
    main()
