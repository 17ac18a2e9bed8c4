"""feature_calc's spectra as a caller sees them: compute_band_powers (relative or decibel),
compute_psd_windows, extract_spectrogram and compute_fft against their numpy/scipy editions,
with the argument handling, result types and degenerate cases callers meet."""
import warnings

import numpy as np
import pytest
import scipy.signal

from reference import sleep_spectra as ref
from reference.signals import eeg_like
from zyvratoolkit.utils import feature_calc as fc

FS = 125
EPOCH = eeg_like(seconds=30, fs=FS, seed=21)

SEGMENTS = {
    "epoch 3750": EPOCH,
    "odd 3749": EPOCH[:3749],
    "625": eeg_like(seconds=5, fs=FS, seed=22),
    "250": eeg_like(seconds=2, fs=FS, seed=23),
    "odd 251": eeg_like(seconds=251 / FS, fs=FS, seed=24),
    "strided": eeg_like(seconds=10, fs=FS, seed=25)[::2],
}
BANDS = [[0.5, 4, 8, 13], [2, 4, 8, 13, 20], [10, FS / 2], [0.3, 4, 10], [4]]


@pytest.mark.parametrize("name", list(SEGMENTS))
@pytest.mark.parametrize("bands", BANDS, ids=str)
@pytest.mark.parametrize("normalize", [True, False])
def test_band_powers_match_reference(name, bands, normalize):
    x = SEGMENTS[name]
    got = fc.compute_band_powers(x, FS, bands, normalize)
    want = ref.compute_band_powers(x, FS, bands, normalize)
    assert isinstance(got, list) and len(got) == len(bands) - 1
    assert all(type(v) is np.float64 for v in got)
    # Unscaled FFT of <= 3750 points and a Simpson sum: ~1e-14 relative; dB values are
    # 10 log10 of such numbers (absolute error ~1e-13 at tens of dB).
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


def test_band_powers_defaults_and_keywords():
    x = SEGMENTS["625"]
    want = ref.compute_band_powers(x, FS)
    np.testing.assert_allclose(fc.compute_band_powers(x, FS), want, rtol=1e-9)
    np.testing.assert_allclose(fc.compute_band_powers(datum=x, fs=FS, bands=[0.5, 4, 8, 13],
                                                      normalize=1), want, rtol=1e-9)
    # normalize is read for its truth value: an empty list means decibels.
    np.testing.assert_allclose(fc.compute_band_powers(x, FS, normalize=[]),
                               ref.compute_band_powers(x, FS, normalize=False), rtol=1e-9)
    # A list of samples is taken as the array would be.
    assert fc.compute_band_powers(list(x), FS) == fc.compute_band_powers(x, FS)


def test_this_edition_gives_decibels_where_signal_tools_gives_the_plain_integral():
    from zyvratoolkit.utils import signal_tools
    x = SEGMENTS["250"]
    plain = signal_tools.compute_band_powers(x, FS, normalize=False)
    db = fc.compute_band_powers(x, FS, normalize=False)
    np.testing.assert_allclose(db, 10 * np.log10(plain), rtol=1e-12)


@pytest.mark.parametrize("edges,normalize,want", [
    # The only bin of this band is 10 + 1/30 Hz: a one-point Simpson integral is 0.
    ([10 + 1 / 60, 10 + 1 / 20], False, [-70.0]),
    ([4], True, []),
    ([4], False, []),
])
def test_band_power_edge_cases(edges, normalize, want):
    assert fc.compute_band_powers(EPOCH, FS, edges, normalize) == want


def test_band_beyond_the_half_spectrum_ends_at_the_last_kept_bin():
    # 10 Hz to fs/2 and 10 Hz to far above it select the same bins (up to 1874/30 Hz).
    assert (fc.compute_band_powers(EPOCH, FS, [10, FS / 2], False)
            == fc.compute_band_powers(EPOCH, FS, [10, 1000], False))


def test_all_zero_segment_gives_nan_shares_with_numpys_warning():
    with pytest.warns(RuntimeWarning, match="invalid value encountered in scalar divide"):
        got = fc.compute_band_powers(np.zeros(3750), FS)
    assert len(got) == 3 and np.all(np.isnan(got))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert fc.compute_band_powers(np.zeros(3750), FS, normalize=False) == [-70.0] * 3


def test_offset_changes_shares_but_not_band_integrals():
    x = SEGMENTS["epoch 3750"] - SEGMENTS["epoch 3750"].mean()
    rel, rel_off = (np.array(fc.compute_band_powers(y, FS)) for y in (x, x + 300.0))
    assert np.all(rel_off < rel)
    np.testing.assert_allclose(fc.compute_band_powers(x + 300.0, FS, normalize=False),
                               fc.compute_band_powers(x, FS, normalize=False), rtol=1e-9)


@pytest.mark.parametrize("call,error", [
    (lambda: fc.compute_band_powers(EPOCH, FS, []), IndexError),
    (lambda: fc.compute_band_powers(EPOCH, FS, [0.5, "4"]), TypeError),
    (lambda: fc.compute_band_powers(np.zeros(0), FS), ValueError),
    (lambda: fc.compute_band_powers(EPOCH, 0), ZeroDivisionError),
    (lambda: fc.compute_band_powers(EPOCH, 0.0), ZeroDivisionError),
    (lambda: fc.compute_band_powers(EPOCH), TypeError),
    (lambda: fc.compute_band_powers(EPOCH, FS, [1, 2], True, 5), TypeError),
    (lambda: fc.compute_band_powers(EPOCH, FS, use_butter_filter=True), TypeError),
    (lambda: fc.compute_band_powers(["a", "b", "c"], FS), ValueError),
])
def test_band_power_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("n,length,stride,rows", [
    (3750, 10, 5, 5), (3750, 30, 30, 1), (7499, 30, 30, 1), (7500, 30, 30, 2),
    (3750, 2, 2, 15), (625, 2, 1, 4), (3750, 4.1, 2.3, 12),
])
@pytest.mark.parametrize("normalize", [True, False])
def test_psd_windows_match_reference(n, length, stride, rows, normalize):
    x = eeg_like(seconds=n / FS, fs=FS, seed=26)
    got = fc.compute_psd_windows(x, FS, length, stride, normalize=normalize)
    want = ref.compute_psd_windows(x, FS, length, stride, normalize=normalize)
    assert got.dtype == np.float64 and got.shape == want.shape == (rows, 3)
    # Each row is a band-power list: the tolerance of compute_band_powers.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


def test_psd_windows_defaults_start_every_five_seconds():
    got = fc.compute_psd_windows(EPOCH, FS)
    assert got.shape == (5, 3)
    for k, start in enumerate([0, 5, 10, 15, 20]):
        seg = EPOCH[start * FS:(start + 10) * FS]
        np.testing.assert_array_equal(got[k], fc.compute_band_powers(seg, FS))


@pytest.mark.parametrize("x,kwargs,shape", [
    (EPOCH[:3749], {"window_length": 30, "window_stride": 30}, (0,)),
    (np.zeros(0), {}, (0,)),
    (EPOCH, {"window_length": 30, "window_stride": 30, "bands": [4]}, (1, 0)),
    (EPOCH, {"window_stride": -1}, (0,)),
])
def test_psd_windows_without_a_whole_window_or_band(x, kwargs, shape):
    got = fc.compute_psd_windows(x, FS, **kwargs)
    assert got.shape == shape and got.dtype == np.float64
    assert ref.compute_psd_windows(x, FS, **kwargs).shape == shape


@pytest.mark.parametrize("kwargs", [{"window_stride": 0.001}, {"window_length": 0.001},
                                    {"window_stride": 0}])
def test_psd_windows_refuse_a_step_or_window_of_zero_samples(kwargs):
    # int(125 * 0.001) is 0: a zero step would never advance, a zero window holds nothing.
    for x in (EPOCH, np.zeros(0)):
        with pytest.raises(ValueError):
            fc.compute_psd_windows(x, FS, **kwargs)


def test_psd_windows_with_an_empty_band_list_fails_as_compute_band_powers():
    with pytest.raises(IndexError):
        fc.compute_psd_windows(EPOCH, FS, bands=[])


@pytest.mark.parametrize("n", [3750, 3749, 625, 250, 100])
@pytest.mark.parametrize("truncate", [True, False])
def test_spectrogram_matches_reference(n, truncate):
    x = EPOCH[:n]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # scipy's shortened window at 100
        f, t, mag = fc.extract_spectrogram(x, FS, return_f_t=True, truncate_to_50hz=truncate)
        rf, rt, rmag = ref.extract_spectrogram(x, FS, return_f_t=True,
                                               truncate_to_50hz=truncate)
    assert mag.shape == rmag.shape and mag.dtype == np.float64
    np.testing.assert_array_equal(f, rf)
    np.testing.assert_allclose(t, rt, rtol=0, atol=1e-12)
    # 160-point FFT magnitudes over a sum of positive terms: ~1e-14 relative per entry.
    np.testing.assert_allclose(mag, rmag, rtol=1e-9, atol=0)


def test_spectrogram_of_a_30_second_epoch():
    mag = fc.extract_spectrogram(EPOCH, FS)
    assert isinstance(mag, np.ndarray) and mag.shape == (31, 65)
    np.testing.assert_allclose(mag.sum(axis=1), 1.0, rtol=1e-12)
    f, t, full = fc.extract_spectrogram(EPOCH, FS, return_f_t=True, truncate_to_50hz=False)
    assert full.shape == (31, 81) and f.shape == (81,) and f[0] == 0 and f[-1] == 62.5
    np.testing.assert_allclose(t, np.arange(30, -1, -1), rtol=0, atol=1e-12)
    # Row 0 is the frame centred at 30 s, the last one scipy's transform gives.
    _, _, z = scipy.signal.stft(EPOCH, FS, window="hann", nperseg=160, noverlap=35)
    last = np.abs(z[:65, -1])
    np.testing.assert_allclose(mag[0], last / last.sum(), rtol=1e-9)


@pytest.mark.parametrize("shape", [(1, 3750), (3750, 1), (1, 3750, 1)])
def test_spectrogram_squeezes_unit_axes(shape):
    np.testing.assert_array_equal(fc.extract_spectrogram(EPOCH.reshape(shape), FS),
                                  fc.extract_spectrogram(EPOCH, FS))


def test_spectrogram_frame_of_zeros_is_nan_and_window_longer_than_input_warns():
    x = np.zeros(3750)
    x[:1000] = EPOCH[:1000]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = fc.extract_spectrogram(x, FS)
    assert np.isnan(got[0]).all() and not np.isnan(got[-1]).any()
    with pytest.warns(UserWarning, match="nperseg = 160 is greater than input length  = 100"):
        assert fc.extract_spectrogram(EPOCH[:100], FS).shape == (3, 51)


@pytest.mark.parametrize("datum,error", [
    (np.ones((2, 3750)), ValueError), (np.zeros(0), IndexError), (np.ones((1, 1)), IndexError),
])
def test_spectrogram_errors(datum, error):
    with pytest.raises(error):
        fc.extract_spectrogram(datum, FS)


@pytest.mark.parametrize("name", list(SEGMENTS))
def test_fft_magnitudes_match_numpy(name):
    x = SEGMENTS[name]
    got = fc.compute_fft(x, FS)
    assert got.shape == (len(x) // 2 + 1,) and got.dtype == np.float64
    # Unscaled rfft of <= 3750 points: absolute error ~ eps log2(n) ||x||_2.
    np.testing.assert_allclose(got, ref.compute_fft(x, FS), rtol=0,
                               atol=1e-13 * np.linalg.norm(x))


@pytest.mark.parametrize("fs,padding", [(125, 0), (1, 10), (500.0, 2.5)])
def test_fft_ignores_rate_and_padding(fs, padding):
    got = fc.compute_fft(EPOCH, fs, padding)
    assert got.shape == (1876,)
    np.testing.assert_array_equal(got, fc.compute_fft(EPOCH, FS))
