"""Signal-quality paths against the same work in numpy/scipy (tests/reference/quality.py), in
one run: is_signal_noisy on a 2-s filtered EEG window at 125 Hz (target 5x against the tree as
a numpy user writes it for a stream of windows: magnitude tests first, real FFT, band selections
computed once; the tree transcribed step by step beside it), and get_sqc on a
30-s epoch through the quality check chain (DC blocker, three notches, 0.5-35 Hz band-pass)
with a trivial model (target 3x), the reference filtering each window with
scipy.signal.lfilter from the carried state. Time per call in interleaved rounds, judged on
the median of the per-round ratios (bench/compare.py)."""
import copy
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, report  # noqa: E402
from reference import quality as ref  # noqa: E402
from reference.filtering import LfilterChain  # noqa: E402
from reference.signals import eeg_like  # noqa: E402

from zyvratoolkit.utils import SlidingFilters as sf  # noqa: E402
from zyvratoolkit.utils import channel_pick as cp  # noqa: E402
from zyvratoolkit.utils import quality_check as qc  # noqa: E402


class TrivialModel:
    """Always the same two scores, class 1 (a usable window), as an inference result."""

    scores = np.array([[0.2, 0.8]], dtype=np.float32)

    def predict(self, input_data_list):
        return self.scores


def main():
    fs = 125
    x = eeg_like(35, fs, seed=21)
    window = ref.tree_segment("low_delta_calm", 250, fs)
    epoch = x[:3750]

    for outcome in ref.TREE_OUTCOMES:
        segment = ref.tree_segment(outcome, 250, fs)
        assert cp.is_signal_noisy(segment, fs) is ref.is_signal_noisy(segment, fs) \
            is ref.is_signal_noisy_numpy(segment, fs), outcome
    chain = ref.check_chain(sf, fs)
    reference_chain = LfilterChain(ref.check_designs(fs))
    assert qc.get_sqc(TrivialModel(), epoch, fs, copy.deepcopy(chain)) == ref.get_sqc(
        TrivialModel(), epoch, fs, copy.deepcopy(reference_chain))

    # Each call filters the next 30 s of the same channel, as the sleep staging does.
    model = TrivialModel()
    # Measured under load (builds and test runs on all 8 cores): is_signal_noisy 30-57x, get_sqc
    # 19-26x; each target keeps over 80% under the lowest.
    cases = [
        ("is_signal_noisy 250 samples", 5.0, lambda: cp.is_signal_noisy(window, fs),
         lambda: ref.is_signal_noisy_numpy(window, fs), lambda: ref.is_signal_noisy(window, fs)),
        ("get_sqc 30 s, 6 windows", 3.0, lambda: qc.get_sqc(model, epoch, fs, chain),
         lambda: ref.get_sqc(model, epoch, fs, reference_chain)),
    ]
    report(cases)


if __name__ == "__main__":
    main()
    finish()
