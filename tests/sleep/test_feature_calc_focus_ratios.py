"""feature_calc's focus band values: compute_band_power_ratios1 (ratios to alpha over the raw
window's 2-45 Hz range, or their inverse) and power_calculation (five relative powers of the
2-45 Hz band-passed window), against their numpy/scipy editions and the worked cases."""
import warnings

import numpy as np
import pytest

from reference import sleep_features as ref
from reference.signals import eeg_like
from zyvratoolkit.utils import feature_calc as fc

FS = 125
WINDOWS = {
    "250": eeg_like(seconds=2, fs=FS, seed=61),
    "odd 251": eeg_like(seconds=251 / FS, fs=FS, seed=62),
    "625": eeg_like(seconds=5, fs=FS, seed=63),
    "3750": eeg_like(seconds=30, fs=FS, seed=64),
}
TEN_HZ = np.sin(2 * np.pi * 10 * np.arange(250) / FS)


@pytest.mark.parametrize("name", list(WINDOWS))
@pytest.mark.parametrize("inverse", [0, 1])
def test_ratios1_match_reference(name, inverse):
    x = WINDOWS[name]
    got = fc.compute_band_power_ratios1(x, FS, inverse)
    want = ref.compute_band_power_ratios1(x, FS, inverse)
    assert got.dtype == np.float64 and got.shape == want.shape
    # Quotients of Simpson integrals of an unscaled FFT: ~1e-14 relative.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


@pytest.mark.parametrize("inverse,count", [(1, 2), (1.0, 2), (True, 2), (0, 3), (2, 3),
                                           (-1, 3), (0.5, 3), (None, 3), ("1", 3)])
def test_only_inverse_equal_to_one_inverts(inverse, count):
    x = WINDOWS["250"]
    assert fc.compute_band_power_ratios1(x, FS, inverse).shape == (count,)
    assert fc.compute_band_power_ratios1(x, FS, inverse=inverse).shape == (count,)
    assert fc.compute_band_power_ratios1(x, FS).shape == (3,)


def test_pure_alpha_window():
    ratios = fc.compute_band_power_ratios1(TEN_HZ, FS)
    # A whole-cycle tone: the other bands hold rounding-level leakage (~1e-15 of alpha).
    np.testing.assert_allclose(ratios, 0, atol=1e-9)
    powers = fc.power_calculation(TEN_HZ, FS)
    # The band-pass edges smear some of the tone into every band; alpha still dominates.
    assert np.argmax(powers) == 2 and powers[2] > 3 * np.delete(powers, 2).max()
    np.testing.assert_allclose(powers, ref.power_calculation(TEN_HZ, FS), rtol=1e-9)


@pytest.mark.parametrize("name", list(WINDOWS))
def test_power_calculation_matches_reference(name):
    x = WINDOWS[name]
    got = fc.power_calculation(x, FS)
    want = ref.power_calculation(x, FS)
    assert got.dtype == np.float64 and got.shape == (5,)
    # Order-1 zero-phase band-pass, then shares of Simpson integrals: ~1e-14 relative.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


def test_scale_and_offset():
    x = WINDOWS["250"]
    base = fc.compute_band_power_ratios1(x, FS)
    # Scaling or a DC offset (bin 0, outside the kept range) leaves the ratios as they were,
    # up to the rounding of the transform (~1e-14 relative).
    np.testing.assert_allclose(fc.compute_band_power_ratios1(-3.5 * x, FS), base, rtol=1e-12)
    np.testing.assert_allclose(fc.compute_band_power_ratios1(x + 1000.0, FS), base, rtol=1e-9)
    np.testing.assert_allclose(fc.power_calculation(7 * x, FS), fc.power_calculation(x, FS),
                               rtol=1e-12)


def test_all_zero_window_is_nan_everywhere():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(fc.compute_band_power_ratios1(np.zeros(250), FS)).all()
        assert np.isnan(fc.compute_band_power_ratios1(np.zeros(250), FS, 1)).all()
        assert np.isnan(fc.power_calculation(np.zeros(250), FS)).all()


@pytest.mark.parametrize("call", [lambda: fc.compute_band_power_ratios1(np.zeros(250), FS),
                                  lambda: fc.power_calculation(np.zeros(250), FS)])
def test_zero_total_warns_as_numpy(call):
    with pytest.warns(RuntimeWarning, match="invalid value encountered in scalar divide"):
        call()


@pytest.mark.parametrize("x,fs", [(WINDOWS["250"], 90), (WINDOWS["250"][:9], FS)])
def test_power_calculation_filter_limits(x, fs):
    with pytest.raises(ValueError):
        ref.power_calculation(x, fs)
    with pytest.raises(ValueError):
        fc.power_calculation(x, fs)


def test_ratios1_at_a_low_rate_end_at_the_last_bin():
    x = eeg_like(seconds=4, fs=64, seed=65)
    np.testing.assert_allclose(fc.compute_band_power_ratios1(x, 64),
                               ref.compute_band_power_ratios1(x, 64), rtol=1e-9)
