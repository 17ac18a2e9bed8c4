"""Sleep features against the same work in numpy/scipy (tests/reference), in one run:
compute_spectrogram of a 30-s accelerometer axis at 50 Hz beside scipy.signal.spectrogram of
its windows (target 3x) and compute_hr_features of a 36-value heart-rate history beside the
numpy edition (target 10x). Median time per call over interleaved rounds (minimum beside
it)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import report  # noqa: E402
from reference import onset_inputs as onset  # noqa: E402

from zyvratoolkit.STATE.algorithms import feature_maker as fm  # noqa: E402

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



def main():
    report(CASES)


if __name__ == "__main__":
    main()
