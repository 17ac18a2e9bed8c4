"""The brain-component filter bank against the same work in numpy/scipy
(tests/reference/brain.py), in one run: GetRawBrainComponents.filter on consecutive 4 x 125
windows (a sensor window of 125 x 6; target 5x) and frequency_wave_filter on consecutive
6 x 250 windows (target 5x). Both sides clean with the package's cleaner stand-in, fitted on
the same reference, so the ratio is the bank's own. Time per call in interleaved rounds, judged on
the median of the per-round ratios (bench/compare.py)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import Cycle, finish, report  # noqa: E402
from reference import brain as ref  # noqa: E402
from reference.cleaning import mixed_reference  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.RawStream import rawstream  # noqa: E402
from zyvratoolkit.utils import asr_reduced  # noqa: E402

FS = 125


def bank(reference):
    """A GetRawBrainComponents built as its constructor does, with the reference given
    directly (no encrypted resource needed to time it)."""
    b = rawstream.GetRawBrainComponents.__new__(rawstream.GetRawBrainComponents)
    b.reference_data = reference
    b.fs = rawstream.eeg_sampling_rate
    b.init_filters()
    return b


def main():
    reference = mixed_reference()
    recording = eeg_like(seconds=120, fs=FS, channels=6, seed=8, channel_offset=30.0)
    seconds = [{"EEG": recording[:, i:i + FS].T.copy()}
               for i in range(0, recording.shape[1], FS)]
    pairs = [recording[:, i:i + 2 * FS] for i in range(0, recording.shape[1], 2 * FS)]

    ours = bank(reference)
    twin = asr_reduced.ASR(fs=FS, window_len_s=0.5)
    twin.fit(reference)
    theirs = ref.BrainBank(transform=twin.transform, wave_transform=twin.transform)
    ours_s, ref_s, ours_p, ref_p = Cycle(seconds), Cycle(seconds), Cycle(pairs), Cycle(pairs)

    # Measured under load (builds and test runs on all 8 cores): filter 8.8-9.7x,
    # frequency_wave_filter 16-25x; 5x keeps over 40% under the lowest of each.
    cases = [
        ("filter 4x125", 5.0, lambda: ours.filter(ours_s()), lambda: theirs.filter(ref_s())),
        ("frequency_wave_filter 6x250", 5.0, lambda: ours.frequency_wave_filter(ours_p()),
         lambda: theirs.frequency_wave_filter(ref_p())),
    ]
    report(cases)


if __name__ == "__main__":
    main()
    finish()
