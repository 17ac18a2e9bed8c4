"""The focus module's EOG, EMG and phase-amplitude coupling features against numpy/scipy
(np.percentile, np.diff, scipy.signal.hilbert, np.unwrap, np.corrcoef, filtfilt)."""
import numpy as np
import pytest

from reference.focus import band_powers
from reference.focus import eog_features as reference_eog
from reference.focus import pac as reference_pac
from reference.focus import preprocess_emg as reference_preprocess_emg
from reference.signals import eeg_like, scale
from zyvratoolkit.utils import feature_calc_focus as fcf
from zyvratoolkit.utils import signal_tools

FS = 125
# IIR passes and FFTs differ from scipy's by rounding only; every value below is a sum of
# many well-scaled terms or a ratio of such sums, so 1e-8 relative leaves a wide margin.
RTOL = 1e-8


@pytest.fixture(scope="module")
def recording():
    return eeg_like(seconds=40, fs=FS, seed=23)


@pytest.mark.parametrize("n", [125, 250, 251, 3750])
def test_eog_features_match_reference(recording, n):
    x = recording[500:500 + n].copy()
    before = x.copy()
    ours = fcf.compute_eog_features(x, FS)
    assert ours.dtype == np.float64 and ours.shape == (8,)
    np.testing.assert_allclose(ours, reference_eog(x, FS), rtol=RTOL)
    np.testing.assert_array_equal(x, before)


def test_saccade_example_and_percentiles():
    x = np.array([1, -2, 3, -4, 5], dtype=float)
    assert fcf.get_saccade_features(x, 125) == [125, 1125]
    assert fcf.get_saccade_features(eog_data=x, fs=250) == [250, 2250]
    assert fcf.get_saccade_features(-np.arange(10.0), 125) == [-125, -125]
    # Percentile rule on |x| = 1..5 in any order: 3.4 and 4.6 (np.percentile, linear).
    np.testing.assert_allclose(np.percentile(np.abs(x), [60, 90]), [3.4, 4.6])


@pytest.mark.parametrize("seed", range(6))
def test_percentiles_on_shuffled_and_tied_values(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 300))
    x = np.round(rng.standard_normal(n) * 30, 1)  # ties among the absolute values
    # Percentiles pick and interpolate sample values: exact up to one rounding of the blend.
    ours = fcf.compute_eog_features(x, FS)
    np.testing.assert_allclose(ours[:3], [np.abs(x).max(), *np.percentile(np.abs(x), [60, 90])],
                               rtol=1e-15)


def test_eog_edge_cases():
    zeros = np.zeros(250)
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        out = fcf.compute_eog_features(zeros, FS)
    np.testing.assert_array_equal(out[[0, 1, 2, 3, 4, 7]], 0.0)
    assert np.isnan(out[5]) and np.isnan(out[6])
    nan_segment = np.ones(250)
    nan_segment[3] = np.nan
    with np.errstate(all="ignore"):
        assert np.isnan(fcf.compute_eog_features(nan_segment, FS)).all()
    with pytest.raises(ValueError):
        fcf.compute_eog_features(np.zeros(0), FS)
    with pytest.raises(ValueError):
        fcf.get_saccade_features(np.ones(1), FS)


def test_slow_oscillation_is_low_power():
    t = np.arange(500) / FS
    low, high = fcf.compute_eog_features(40 * np.sin(2 * np.pi * 1.5 * t), FS)[5:7]
    assert low > 10 * high


@pytest.mark.parametrize("n", [125, 250, 251, 3750])
def test_emg_features_match_reference(recording, n):
    x = recording[:n]
    cleaned = fcf.preprocess_emg(x, FS)
    # Zero-phase IIR passes: rounding relative to the signal's scale.
    np.testing.assert_allclose(cleaned, reference_preprocess_emg(x, FS), rtol=0,
                               atol=1e-9 * scale(x))
    ours = fcf.get_emg_epoch_features(cleaned, FS)
    ref_db = band_powers(reference_preprocess_emg(x, FS), FS, [10, FS / 2], normalize=False)
    assert ours.dtype == np.float64 and ours.shape == (2,)
    assert ours[0] == 0.0
    np.testing.assert_allclose(ours[1], ref_db[0], rtol=RTOL)


def test_emg_zeros_and_gains():
    with np.errstate(all="ignore"):
        assert list(fcf.get_emg_epoch_features(fcf.preprocess_emg(np.zeros(100), FS), FS)) == [
            0.0, -70.0]
    t = np.arange(1250) / FS
    middle = slice(300, -300)  # away from the ends, where the zero-phase edges settle

    def gain(hz):
        out = fcf.preprocess_emg(np.sin(2 * np.pi * hz * t), FS)
        return np.max(np.abs(out[middle]))

    assert gain(5) < 0.01
    assert 0.9 < gain(40) < 1.0
    assert gain(60) < 0.01
    assert fcf.preprocess_emg is not signal_tools.preprocess_emg


@pytest.mark.parametrize("n", [125, 250, 251, 3750])
def test_pac_matches_reference(recording, n):
    x = recording[700:700 + n]
    ours = fcf.compute_pac(x, FS)
    ref = reference_pac(x, FS)
    assert ours.dtype == np.float64 and ours.shape == (5,)
    # The unwrapped phase grows by 2 pi per slow cycle; its mean and std are well scaled,
    # and the correlation is a ratio of sums of many terms.
    np.testing.assert_allclose(ours, ref, rtol=RTOL, atol=1e-12)


def test_pac_defaults_bands_and_edge_cases(recording):
    x = recording[:250]
    default = fcf.compute_pac(x, FS)
    np.testing.assert_array_equal(fcf.compute_pac(x, FS, [2, 4], [20, 30]), default)
    np.testing.assert_array_equal(fcf.compute_pac(x, FS, (2, 4), (20, 30)), default)
    np.testing.assert_allclose(fcf.compute_pac(x, FS, [4, 8], [30, 45]),
                               reference_pac(x, FS, (4, 8), (30, 45)), rtol=RTOL, atol=1e-12)
    with np.errstate(all="ignore"):
        zeros = fcf.compute_pac(np.zeros(250), FS)
    assert zeros[0] == 0 and zeros[1] == 0 and np.isnan(zeros[4])
    with pytest.raises(IndexError):
        fcf.compute_pac(x, FS, [2])
    with pytest.raises(ValueError):
        fcf.compute_pac(np.ones(9), FS)
