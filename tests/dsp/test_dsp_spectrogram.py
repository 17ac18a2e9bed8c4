"""The core's power spectrogram (periodic Tukey window, constant detrend, density scaling,
one-sided doubling) against scipy.signal.spectrogram on the rows of 2-D arrays, through the
private module _core_fft."""
import warnings

import numpy as np
import pytest
import scipy.signal

from reference.onset_inputs import accelerometer_axis, ppg_trace
from reference.signals import eeg_like

core = pytest.importorskip("zyvratoolkit._core_fft")

# Unscaled transforms of at most a few hundred points, squared: our butterflies round
# differently from pocketfft by a few ulps of the largest bin, so each row's values agree to
# ~1e-13 of that row's largest power.
RTOL = 1e-10


@pytest.mark.parametrize("n", [1, 2, 3, 7, 8, 9, 16, 25, 50, 125, 256, 257])
@pytest.mark.parametrize("alpha", [0.25, 0.5, 0.0, 1.0, 0.9])
def test_tukey_is_scipys_periodic_window(n, alpha):
    # One cosine per taper point: numpy's and libm's cos differ by at most an ulp or two.
    np.testing.assert_allclose(core.tukey(n, alpha),
                               scipy.signal.get_window(("tukey", alpha), n), rtol=0, atol=4e-16)


def _rows():
    return {
        "accelerometer 3 x 1500": np.stack([accelerometer_axis(seed=s) for s in range(3)]),
        "ppg 6 x 125": ppg_trace(seed=1).reshape(6, 125),
        "eeg 2 x 3750": eeg_like(seconds=30, fs=125, channels=2, seed=5),
        "eeg odd 1 x 3749": eeg_like(seconds=30, fs=125, seed=6)[None, :3749],
        "constant": np.full((2, 200), 7.25),
    }


ROWS = _rows()
SETTINGS = [  # fs, nperseg, noverlap, nfft
    (25.0, 25, 0, 25),      # odd transform: every bin but 0 Hz doubled
    (50.0, 50, 0, 50),      # even transform: the Nyquist bin not doubled
    (125.0, 125, 0, 125),
    (125.0, 64, 8, 64),     # overlapping segments
    (125.0, 100, 0, 128),   # zero-filled transform
    (125.0, 33, -7, 33),    # gaps between segments
    (1.0, 256, 32, 256),    # scipy's own defaults for a long row
]


# Segments longer than the row are the shortening test's.
CASES = [(name, *setting) for setting in SETTINGS for name in ROWS
         if setting[1] <= ROWS[name].shape[1]]


@pytest.mark.parametrize("name,fs,nperseg,noverlap,nfft", CASES)
def test_spectrogram_matches_scipy(name, fs, nperseg, noverlap, nfft):
    x = ROWS[name]
    f, t, sxx, shortened = core.spectrogram(x, fs, nperseg, noverlap, nfft)
    rf, rt, rsxx = scipy.signal.spectrogram(x, fs=fs, nperseg=nperseg, noverlap=noverlap,
                                            nfft=nfft)
    assert sxx.shape == rsxx.shape and not shortened
    np.testing.assert_array_equal(f, rf)
    np.testing.assert_array_equal(t, rt)
    scale = max(rsxx.max(), 1e-300)
    np.testing.assert_allclose(sxx, rsxx, rtol=RTOL, atol=RTOL * scale)


def test_constant_rows_give_zero_power():
    _, _, sxx, _ = core.spectrogram(ROWS["constant"], 25.0, 25, 0, 25)
    # Each segment's mean is removed; what is left is rounding of a 7.25 level.
    assert np.abs(sxx).max() < 1e-25


def test_a_long_segment_is_shortened_to_the_row_as_scipy_warns():
    x = ppg_trace(seconds=2, seed=2)[None, :]  # 50 samples
    f, t, sxx, shortened = core.spectrogram(x, 25.0, 64, 0, 0)
    with pytest.warns(UserWarning, match="greater than input length"):
        rf, rt, rsxx = scipy.signal.spectrogram(x, fs=25, nperseg=64, noverlap=0)
    assert shortened and sxx.shape == rsxx.shape
    np.testing.assert_array_equal(f, rf)
    np.testing.assert_allclose(sxx, rsxx, rtol=RTOL, atol=RTOL * rsxx.max())


@pytest.mark.parametrize("shape", [(0, 125), (0, 10)])
def test_no_rows_give_no_values(shape):
    f, t, sxx, shortened = core.spectrogram(np.zeros(shape), 25.0, 25, 0, 25)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, _, ref = scipy.signal.spectrogram(np.zeros(shape), fs=25, nperseg=25, noverlap=0)
    assert ref.size == 0 and sxx.size == 0 and f.size == 0 and t.size == 0
    assert shortened == bool(caught)


def scipy_checks_window_lengths():
    try:
        scipy.signal.get_window("hann", 0)
    except ValueError as e:
        return "Nx=0 is not a positive integer" in str(e)
    return False


@pytest.mark.parametrize("x,nperseg,noverlap,nfft,match", [
    (np.ones((2, 100)), 0, 0, 0, "Nx=0 is not a positive integer"),
    (np.ones((0, 100)), -3, 0, 0, "Nx=-3 is not a positive integer"),
    (np.ones((3, 0)), 25, 0, 0, "Nx=0 is not a positive integer"),
    (np.ones((0, 0)), 25, 0, 0, "Nx=0 is not a positive integer"),
    (np.ones((2, 100)), 25, 25, 25, "noverlap must be less than nperseg."),
    (np.ones((2, 100)), 25, 0, 24, "nfft must be greater than or equal to nperseg."),
])
def test_bad_settings_raise_scipys_errors(x, nperseg, noverlap, nfft, match):
    with pytest.raises(ValueError, match=match):
        core.spectrogram(x, 25.0, nperseg, noverlap, nfft)
    if match.startswith("Nx=") and not scipy_checks_window_lengths():
        return  # an older scipy, before get_window refused lengths below 1 (the wording kept)
    with pytest.raises(ValueError, match=match), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scipy.signal.spectrogram(x, fs=25, nperseg=nperseg, noverlap=noverlap,
                                 nfft=nfft or None)


WELCH_RUNS = {
    "eeg epoch 3750 at 125 Hz": (eeg_like(seconds=30, fs=125, seed=9), 125.0),
    "eeg 60 Hz hum 3749": (eeg_like(seconds=30, fs=125, seed=10, hum_hz=60.0)[:3749], 125.0),
    "exactly one segment": (eeg_like(seconds=3, fs=125, seed=11)[:256], 125.0),
    "257 samples": (eeg_like(seconds=3, fs=125, seed=12)[:257], 125.0),
    "accelerometer at 50 Hz": (accelerometer_axis(seed=4), 50.0),
    "constant": (np.full(600, -3.5), 125.0),
}


@pytest.mark.parametrize("name", list(WELCH_RUNS))
def test_welch_matches_scipy_defaults(name):
    x, fs = WELCH_RUNS[name]
    f, pxx, shortened = core.welch(x, fs)
    rf, rpxx = scipy.signal.welch(x, fs)
    assert not shortened and pxx.shape == rpxx.shape
    np.testing.assert_array_equal(f, rf)
    # Squared 256-point transforms averaged over segments: a few ulps of the largest density
    # per bin, so 1e-12 of the largest value bounds every bin.
    np.testing.assert_allclose(pxx, rpxx, rtol=1e-12, atol=1e-12 * max(rpxx.max(), 1e-300))


@pytest.mark.parametrize("n", [1, 2, 7, 100, 255])
def test_welch_takes_a_short_run_as_one_segment_as_scipy_warns(n):
    x = eeg_like(seconds=3, fs=125, seed=n)[:n]
    f, pxx, shortened = core.welch(x, 125.0)
    with pytest.warns(UserWarning, match="nperseg"):
        rf, rpxx = scipy.signal.welch(x, 125.0)
    assert shortened
    np.testing.assert_array_equal(f, rf)
    np.testing.assert_allclose(pxx, rpxx, rtol=1e-12, atol=1e-12 * max(rpxx.max(), 1e-300))


def test_welch_of_nothing_is_empty():
    f, pxx, _ = core.welch(np.zeros(0), 125.0)
    rf, rpxx = scipy.signal.welch(np.zeros(0), 125.0)
    assert f.size == rf.size == 0 and pxx.size == rpxx.size == 0
