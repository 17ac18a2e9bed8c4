"""The core's EEG epoch features of the sleep stage model (band powers of whole 30-s windows,
band-power ratios of the 2-20 Hz band-passed epoch, sample statistics, z ratio, entropy of
|x|) against numpy/scipy, through the private module _core_sleep."""
import warnings

import numpy as np
import pytest
import scipy.stats

from reference import sleep_spectra as ref
from reference.signals import eeg_like

cs = pytest.importorskip("zyvratoolkit._core_sleep")

FS = 125
EPOCH = eeg_like(seconds=30, fs=FS, seed=11)


def _epochs():
    return {
        "epoch 3750": EPOCH,
        "odd 3751": eeg_like(seconds=3751 / FS, fs=FS, seed=12),
        "two windows 7500": eeg_like(seconds=60, fs=FS, seed=13),
        "short 625": eeg_like(seconds=5, fs=FS, seed=14),
        "short 250": eeg_like(seconds=2, fs=FS, seed=15),
        "256 Hz epoch": eeg_like(seconds=30, fs=256, seed=16),
    }


EPOCHS = _epochs()
RATES = {"256 Hz epoch": 256}


@pytest.mark.parametrize("name", list(EPOCHS))
def test_eeg_epoch_features_match_reference(name):
    x, fs = EPOCHS[name], RATES.get(name, FS)
    got = cs.eeg_epoch_features(x, fs)
    want = ref.compute_sleep_scoring_eeg_features(x, fs)
    assert got.shape == want.shape
    # Order-1 zero-phase filter, unscaled FFTs of a few thousand points and Simpson sums round
    # ~1e-14 relative; ratios and the z ratio of well-separated powers keep that; 1e-9 leaves
    # room for filter coefficients a few ulps from scipy's.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


@pytest.mark.parametrize("n,count", [(3750, 22), (3749, 18), (625, 18), (7499, 22),
                                     (7500, 26), (11250, 30)])
def test_feature_count_follows_whole_windows(n, count):
    x = eeg_like(seconds=n / FS, fs=FS, seed=3)
    got = cs.eeg_epoch_features(x, FS)
    assert got.shape == (count,)
    # The 18 values after the band powers are the ratios, statistics, z ratio and entropy.
    np.testing.assert_array_equal(got[count - 18:count - 8], cs.band_power_ratios(x, FS))
    np.testing.assert_array_equal(got[count - 8:count - 2], cs.sample_statistics(x))
    assert got[-2] == cs.z_ratio(x, FS) and got[-1] == cs.abs_entropy(x)


def test_band_powers_are_the_first_whole_windows():
    x = EPOCHS["two windows 7500"]
    got = cs.eeg_epoch_features(x, FS)
    for k in range(2):
        np.testing.assert_array_equal(
            got[4 * k:4 * k + 4], cs.band_powers(x[3750 * k:3750 * (k + 1)], FS,
                                                 [2, 4, 8, 13, 20], True))


@pytest.mark.parametrize("name", list(EPOCHS))
def test_ratios_and_z_ratio_match_reference(name):
    x, fs = EPOCHS[name], RATES.get(name, FS)
    # As above: quotients of well-conditioned band integrals.
    np.testing.assert_allclose(cs.band_power_ratios(x, fs), ref.compute_band_power_ratios(x, fs),
                               rtol=1e-9, atol=0)
    assert cs.z_ratio(x, fs) == pytest.approx(ref.compute_z_ratio(x, fs), rel=1e-9)


@pytest.mark.parametrize("hz,z", [(6, 1.0), (15, -1.0), (0.5, 1.0), (20, -1.0)])
def test_z_ratio_of_a_whole_cycle_sinusoid(hz, z):
    t = np.arange(3750) / FS
    x = np.sin(2 * np.pi * hz * t)
    # Leakage of a whole-cycle tone is at rounding level (~1e-12 of the peak bin).
    assert cs.z_ratio(x, FS) == pytest.approx(z, abs=1e-9)


def test_statistics_match_numpy():
    x = EPOCHS["odd 3751"]
    want = [np.median(x), np.mean(x), np.std(x), np.min(x), np.max(x), np.mean(np.abs(x))]
    # Same pairwise summation order as numpy; only libm/SIMD differences in sqrt-free sums.
    np.testing.assert_allclose(cs.sample_statistics(x), want, rtol=1e-13, atol=0)
    np.testing.assert_array_equal(cs.sample_statistics(x[:3750])[0], np.median(x[:3750]))
    y = x.copy()
    y[7] = np.nan
    assert np.all(np.isnan(cs.sample_statistics(y)))
    with pytest.raises(ValueError):
        cs.sample_statistics(np.zeros(0))


@pytest.mark.parametrize("x", [EPOCH, np.array([0.0, 1.0, -2.0, 0.0, 3.5]), np.ones(9)])
def test_abs_entropy_matches_scipy(x):
    # A sum of n terms p ln p: relative rounding ~ n eps.
    assert cs.abs_entropy(x) == pytest.approx(scipy.stats.entropy(np.abs(x)), rel=1e-12)


def test_all_zero_epoch_nan_pattern():
    x = np.zeros(3750)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = ref.compute_sleep_scoring_eeg_features(x, FS)
    got = cs.eeg_epoch_features(x, FS)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert np.isnan(got[:14]).all() and np.isnan(got[20:]).all()
    np.testing.assert_array_equal(got[14:20], np.zeros(6))


@pytest.mark.parametrize("n,fs,error", [(9, FS, ValueError), (3750, 40, ValueError)])
def test_band_pass_failures_propagate(n, fs, error):
    x = EPOCH[:n].copy()
    with pytest.raises(error):
        ref.compute_band_power_ratios(x, fs)
    with pytest.raises(error):
        cs.band_power_ratios(x, fs)
    with pytest.raises(error):
        cs.eeg_epoch_features(x, fs)
