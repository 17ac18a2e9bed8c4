"""The core's Hann short-time transform and the sleep features' spectra (decibel band powers,
band-power windows, the stage model's epoch spectrogram, the magnitude spectrum) against
numpy/scipy, through the private module _core_sleep."""
import warnings

import numpy as np
import pytest
import scipy.signal

from reference import sleep_spectra as ref
from reference.signals import eeg_like

cs = pytest.importorskip("zyvratoolkit._core_sleep")

FS = 125
EPOCH = eeg_like(seconds=30, fs=FS, seed=4)  # 3750 samples


def _segments():
    return {
        "epoch 3750": EPOCH,
        "odd 3749": EPOCH[:3749].copy(),
        "625": eeg_like(seconds=5, fs=FS, seed=7),
        "250": eeg_like(seconds=2, fs=FS, seed=8),
        "odd 251": eeg_like(seconds=251 / FS, fs=FS, seed=9),
        "zero-mean": EPOCH - EPOCH.mean(),
    }


SEGMENTS = _segments()
BANDS = {
    "default": [0.5, 4, 8, 13],
    "sleep": [0.5, 2, 4, 8, 12, 16, 25, 35, 45],
    "to nyquist": [10, FS / 2],
    "one edge": [4],
}


def _stft_scipy(x, nperseg, noverlap):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f, t, z = scipy.signal.stft(x, FS, window="hann", nperseg=nperseg, noverlap=noverlap)
    return f, t, z, any("greater than input length" in str(w.message) for w in caught)


@pytest.mark.parametrize("n", [1, 2, 7, 160, 161])
def test_hann_is_scipys_periodic_window(n):
    # One cosine per point: numpy's and libm's cos differ by at most an ulp or two.
    np.testing.assert_allclose(cs.hann(n), scipy.signal.get_window("hann", n), rtol=0,
                               atol=4e-16)


@pytest.mark.parametrize("name", list(SEGMENTS))
@pytest.mark.parametrize("nperseg,noverlap", [(160, 35), (125, 0), (64, 63), (161, 80),
                                              (50, -10)])
def test_stft_matches_scipy(name, nperseg, noverlap):
    x = SEGMENTS[name]
    f, t, z, shortened = cs.stft(x, FS, nperseg, noverlap)
    rf, rt, rz, rshort = _stft_scipy(x, nperseg, noverlap)
    assert z.shape == rz.shape and shortened == rshort
    np.testing.assert_array_equal(f, rf)
    np.testing.assert_allclose(t, rt, rtol=0, atol=1e-12)
    # Windowed FFT of nperseg points: error a few eps * log2(n) * ||frame||, frames <= ||x||.
    assert np.max(np.abs(z - rz)) <= 1e-13 * np.max(np.abs(x)) * np.sqrt(nperseg)


def test_stft_window_longer_than_input_uses_the_input_length():
    x = SEGMENTS["250"][:100].copy()
    f, t, z, shortened = cs.stft(x, FS, 160, 35)
    rf, rt, rz, rshort = _stft_scipy(x, 160, 35)
    assert shortened and rshort and z.shape == rz.shape == (51, 3)
    np.testing.assert_allclose(z, rz, rtol=0, atol=1e-12 * np.max(np.abs(x)))


@pytest.mark.parametrize("nperseg,noverlap,message", [
    (0, 0, "nperseg must be a positive integer"),
    (160, 160, "noverlap must be less than nperseg"),
    (160, 200, "noverlap must be less than nperseg"),
])
def test_stft_refuses_like_scipy(nperseg, noverlap, message):
    for call in (lambda: scipy.signal.stft(EPOCH, FS, nperseg=nperseg, noverlap=noverlap),
                 lambda: cs.stft(EPOCH, FS, nperseg, noverlap)):
        with pytest.raises(ValueError, match=message):
            call()


def test_stft_of_no_samples_is_empty():
    f, t, z, _ = cs.stft(np.zeros(0), FS, 160, 35)
    assert f.size == t.size == z.size == 0


@pytest.mark.parametrize("name", list(SEGMENTS))
@pytest.mark.parametrize("bands", list(BANDS))
@pytest.mark.parametrize("normalize", [True, False])
def test_band_powers_match_reference(name, bands, normalize):
    x = SEGMENTS[name]
    got = cs.band_powers(x, FS, BANDS[bands], normalize)
    want = ref.compute_band_powers(x, FS, BANDS[bands], normalize)
    assert len(got) == len(want) == len(BANDS[bands]) - 1
    # Unscaled FFT of <= 3750 points and a Simpson sum: relative rounding ~1e-14; decibels
    # are 10 log10 of such values, so their absolute error is ~4e-14.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


def test_one_bin_band_is_floored_to_minus_70_db():
    x = SEGMENTS["epoch 3750"]
    # Bins of a 3750-point spectrum at 125 Hz are 1/30 Hz apart: this band holds only the bin
    # at 10 + 1/30 Hz, whose Simpson integral is 0, so the floor gives -70 dB.
    edges = [10 + 1 / 60, 10 + 1 / 20]
    assert cs.band_powers(x, FS, edges, False) == [-70.0]
    assert ref.compute_band_powers(x, FS, edges, False) == [-70.0]


def test_bin_on_a_shared_edge_counts_in_both_bands():
    x = SEGMENTS["epoch 3750"]
    mag = np.abs(np.fft.fft(x))
    # Bin 120 sits exactly on 4 Hz; each band below holds two bins (a trapezoid), and both
    # hold bin 120.
    lo, hi = cs.band_powers(x, FS, [4 - 1.5 / 30, 4, 4 + 1.5 / 30], True)
    np.testing.assert_allclose(lo / hi, (mag[119] + mag[120]) / (mag[120] + mag[121]),
                               rtol=1e-12)


def test_all_zero_segment_gives_nan_relative_powers():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = cs.band_powers(np.zeros(3750), FS, [0.5, 4, 8, 13], True)
    assert len(got) == 3 and np.all(np.isnan(got))
    assert cs.band_powers(np.zeros(3750), FS, [0.5, 4, 8, 13], False) == [-70.0] * 3


def test_offset_moves_only_bin_zero():
    x = SEGMENTS["zero-mean"]
    base = cs.band_powers(x, FS, [0.5, 4, 8, 13], True)
    shifted = cs.band_powers(x + 500.0, FS, [0.5, 4, 8, 13], True)
    assert np.all(np.array(shifted) < np.array(base))
    np.testing.assert_allclose(cs.band_powers(x + 500.0, FS, [0.5, 4, 8, 13], False),
                               cs.band_powers(x, FS, [0.5, 4, 8, 13], False), rtol=1e-9)


@pytest.mark.parametrize("n,length,stride,rows", [
    (3750, 10, 5, 5), (3750, 30, 30, 1), (3749, 30, 30, 0), (3750, 2, 2, 15), (625, 2, 1, 4),
    (3750, 4.1, 2.3, 12),
])
@pytest.mark.parametrize("normalize", [True, False])
def test_band_power_windows_match_reference(n, length, stride, rows, normalize):
    x = EPOCH[:n].copy()
    want = ref.compute_psd_windows(x, FS, length, stride, [0.5, 4, 8, 13], normalize)
    got = cs.band_power_windows(x, FS, int(FS * length), int(FS * stride), [0.5, 4, 8, 13],
                                normalize)
    assert got.shape[0] == rows == want.shape[0]
    if rows:
        assert got.shape == want.shape
        # Each row is a band-power list: same argument as for band_powers.
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


def test_band_power_windows_start_every_stride():
    got = cs.band_power_windows(EPOCH, FS, 1250, 625, [0.5, 4, 8, 13], False)
    for k, row in enumerate(got):
        np.testing.assert_array_equal(
            row, cs.band_powers(EPOCH[k * 625:k * 625 + 1250], FS, [0.5, 4, 8, 13], False))


@pytest.mark.parametrize("window,stride", [(1250, 0), (0, 625), (0, 0)])
def test_band_power_windows_refuse_a_zero_step_or_window_at_once(window, stride):
    for x in (EPOCH, np.zeros(0)):
        with pytest.raises(ValueError):
            cs.band_power_windows(x, FS, window, stride, [0.5, 4], True)


def test_band_power_windows_negative_stride_gives_no_rows():
    assert cs.band_power_windows(EPOCH, FS, 1250, -5, [0.5, 4], True).shape[0] == 0
    assert ref.compute_psd_windows(EPOCH, FS, 10, -0.04).shape[0] == 0


@pytest.mark.parametrize("n", [3750, 3749, 625, 250])
@pytest.mark.parametrize("truncate", [True, False])
def test_epoch_spectrogram_matches_reference(n, truncate):
    x = EPOCH[:n].copy()
    f, t, mag, _ = cs.epoch_spectrogram(x, FS, 160, 35, truncate)
    rf, rt, rmag = ref.extract_spectrogram(x, FS, return_f_t=True, truncate_to_50hz=truncate)
    assert mag.shape == rmag.shape
    np.testing.assert_array_equal(f, rf)
    np.testing.assert_allclose(t, rt, rtol=0, atol=1e-12)
    # Magnitudes of 160-point FFTs over a row sum of positive terms: relative ~1e-14 per
    # entry, and the row sums are well conditioned (all terms positive).
    np.testing.assert_allclose(mag, rmag, rtol=1e-9, atol=0)
    np.testing.assert_allclose(mag.sum(axis=1), 1.0, rtol=1e-12)


def test_epoch_spectrogram_of_a_30_second_epoch():
    f, t, mag, shortened = cs.epoch_spectrogram(EPOCH, FS, 160, 35, True)
    assert mag.shape == (31, 65) and f.shape == (81,) and not shortened
    assert f[0] == 0 and f[-1] == 62.5 and f[64] == 50.0
    np.testing.assert_allclose(t, np.arange(30, -1, -1), rtol=0, atol=1e-12)
    assert cs.epoch_spectrogram(EPOCH, FS, 160, 35, False)[2].shape == (31, 81)
    # The first row is the frame centred at 30 s, the last the one at 0 s.
    _, _, z, _ = cs.stft(EPOCH, FS, 160, 35)
    last = np.abs(z[:65, -1])
    np.testing.assert_allclose(mag[0], last / last.sum(), rtol=1e-12)


def test_epoch_spectrogram_zero_frame_is_nan():
    x = np.zeros(3750)
    x[:1000] = EPOCH[:1000]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = ref.extract_spectrogram(x, FS)
    got = cs.epoch_spectrogram(x, FS, 160, 35, True)[2]
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert np.isnan(got[0]).all() and not np.isnan(got[-1]).any()


def test_epoch_spectrogram_of_no_samples_raises_index_error():
    with pytest.raises(IndexError):
        ref.extract_spectrogram(np.zeros(0), FS)
    with pytest.raises(IndexError):
        cs.epoch_spectrogram(np.zeros(0), FS, 160, 35, True)


@pytest.mark.parametrize("name", list(SEGMENTS))
def test_magnitude_spectrum_matches_numpy(name):
    x = SEGMENTS[name]
    got = cs.magnitude_spectrum(x)
    want = ref.compute_fft(x, FS)
    assert got.shape == (len(x) // 2 + 1,)
    # Unscaled rfft of <= 3750 points: absolute error ~ eps log2(n) ||x||_2.
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * np.linalg.norm(x))


def test_magnitude_spectrum_of_an_epoch_has_1876_values():
    assert cs.magnitude_spectrum(EPOCH).shape == (1876,)
    with pytest.raises(ValueError):
        cs.magnitude_spectrum(np.zeros(0))
