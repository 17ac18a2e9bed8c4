"""feature_calc's per-epoch values of the sleep stage model and the onset model, as callers
get them: the 22 EEG values (compute_sleep_scoring_eeg_features with its ratios and z ratio),
the 8 EOG values, the 2 EMG values with the reference they carry, the onset EMG values of
feature_calc_kova, and the 37-slot layout those values fill."""
import warnings

import numpy as np
import pytest
import scipy.stats

from reference import sleep_features as ref
from reference import sleep_spectra as spectra
from reference.signals import eeg_like
from zyvratoolkit.utils import feature_calc as fc
from zyvratoolkit.utils import feature_calc_kova as fk

FS = 125
EPOCH = eeg_like(seconds=30, fs=FS, seed=41)


def _eog(n, seed):
    """A slow eye-movement trace: steps and ramps (saccades), blinks and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    x = 80 * np.cumsum(rng.standard_normal(n)) / np.sqrt(n)
    x = x + 120 * (np.sin(2 * np.pi * 0.3 * t) > 0.6) + 40 * np.sin(2 * np.pi * 1.5 * t)
    return x + 5 * rng.standard_normal(n)


EPOCHS = {
    "epoch 3750": EPOCH,
    "odd 3751": eeg_like(seconds=3751 / FS, fs=FS, seed=42),
    "7499": eeg_like(seconds=7499 / FS, fs=FS, seed=43),
    "two windows 7500": eeg_like(seconds=60, fs=FS, seed=44),
    "short 625": eeg_like(seconds=5, fs=FS, seed=45),
    "short 250": eeg_like(seconds=2, fs=FS, seed=46),
}
COUNTS = {"epoch 3750": 22, "odd 3751": 22, "7499": 22, "two windows 7500": 26,
          "short 625": 18, "short 250": 18}


@pytest.mark.parametrize("name", list(EPOCHS))
def test_eeg_values_match_reference(name):
    x = EPOCHS[name]
    got = fc.compute_sleep_scoring_eeg_features(x, FS)
    want = spectra.compute_sleep_scoring_eeg_features(x, FS)
    assert got.dtype == np.float64 and got.shape == want.shape == (COUNTS[name],)
    # Order-1 zero-phase filter, unscaled FFTs of a few thousand points and Simpson sums round
    # ~1e-14 relative; ratios of well-separated powers keep that.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


@pytest.mark.parametrize("name", ["epoch 3750", "odd 3751", "short 250"])
def test_ratios_and_z_ratio_match_reference(name):
    x = EPOCHS[name]
    got = fc.compute_band_power_ratios(x, FS)
    assert got.shape == (10,) and got.dtype == np.float64
    np.testing.assert_allclose(got, spectra.compute_band_power_ratios(x, FS), rtol=1e-9)
    z = fc.compute_z_ratio(x, FS)
    assert type(z) is np.float64
    assert z == pytest.approx(spectra.compute_z_ratio(x, FS), rel=1e-9)


@pytest.mark.parametrize("hz,z", [(6, 1.0), (15, -1.0)])
def test_z_ratio_of_a_whole_cycle_sinusoid(hz, z):
    x = np.sin(2 * np.pi * hz * np.arange(3750) / FS)
    # Leakage of a whole-cycle tone is at rounding level (~1e-12 of the peak bin).
    assert fc.compute_z_ratio(x, FS) == pytest.approx(z, abs=1e-9)


def test_all_zero_epoch_gives_the_nan_pattern():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = fc.compute_sleep_scoring_eeg_features(np.zeros(3750), FS)
    assert got.shape == (22,)
    assert np.isnan(got[:14]).all() and np.isnan(got[20:]).all()
    np.testing.assert_array_equal(got[14:20], np.zeros(6))
    with pytest.warns(RuntimeWarning, match="scalar divide"):
        fc.compute_z_ratio(np.zeros(3750), FS)


@pytest.mark.parametrize("n,fs", [(9, FS), (3750, 40)])
def test_eeg_band_pass_failures_propagate(n, fs):
    for f in (fc.compute_band_power_ratios, fc.compute_sleep_scoring_eeg_features):
        with pytest.raises(ValueError):
            f(EPOCH[:n], fs)


# ---- EOG ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n,seed", [(3750, 1), (3751, 2), (7499, 3), (5000, 4)])
def test_eog_values_match_reference(n, seed):
    x = _eog(n, seed)
    got = fc.compute_eog_features(x, FS)
    want = ref.compute_eog_features(x, FS)
    assert got.shape == (8,) and got.dtype == np.float64 and np.isfinite(got).all()
    # Order statistics are exact; the mean velocity is a pairwise sum (~1e-15 relative) and
    # the two shares have the tolerance of compute_band_powers.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)


def test_eog_shares_come_from_the_whole_window_and_the_rest_from_every_sample():
    x = _eog(7499, 5)
    got = fc.compute_eog_features(x, FS)
    np.testing.assert_array_equal(got[5:7], fc.compute_band_powers(x[:3750], FS, [0.3, 4, 10]))
    assert got[0] == np.max(np.abs(x)) and got[7] == np.ptp(x)


def test_constant_eog_epoch():
    got = fc.compute_eog_features(np.full(3750, -7.5), FS)
    np.testing.assert_array_equal(got[[0, 1, 2]], [7.5, 7.5, 7.5])
    np.testing.assert_array_equal(got[[3, 4, 7]], [0.0, 0.0, 0.0])


@pytest.mark.parametrize("n", [0, 3749, 7500])
def test_eog_input_must_span_one_whole_window(n):
    with pytest.raises(ValueError):
        ref.compute_eog_features(_eog(n, 6), FS)
    with pytest.raises(ValueError):
        fc.compute_eog_features(_eog(n, 6), FS)


@pytest.mark.parametrize("x,fs,want", [
    ([0.0, 1.0, 3.0], 10, [15.0, 20.0]),
    ([5.0, 4.0, 2.0, -1.0], 2, [-4.0, -2.0]),
    (np.array([1.0, 1.0]), 125, [0.0, 0.0]),
])
def test_saccade_examples(x, fs, want):
    got = fc.get_saccade_features(x, fs)
    assert isinstance(got, list) and all(type(v) is np.float64 for v in got)
    assert got == want == ref.get_saccade_features(np.asarray(x), fs)


def test_saccades_need_two_samples():
    with pytest.raises(ValueError):
        fc.get_saccade_features(np.array([1.0]), FS)


# ---- EMG ---------------------------------------------------------------------------------

EMG = eeg_like(seconds=30, fs=FS, seed=47, hum_hz=60.0) + 20 * np.random.default_rng(
    48).standard_normal(3750)


@pytest.mark.parametrize("n", [3750, 7500, 11300])
@pytest.mark.parametrize("bp_prev", [None, 40.0, 55.5, -3.0])
def test_emg_values_match_reference(n, bp_prev):
    x = eeg_like(seconds=n / FS, fs=FS, seed=49, hum_hz=60.0)
    feats, mean = fc.get_emg_epoch_features(None, x, bp_prev, FS)
    want_feats, want_mean = ref.get_emg_epoch_features(None, x, bp_prev, FS)
    assert feats.dtype == np.float64 and feats.shape == (2,) and type(mean) is np.float64
    # Decibel values of band integrals (absolute error ~1e-13 dB), then their mean, variance
    # and a quotient by a reference of order 10.
    np.testing.assert_allclose(feats, want_feats, rtol=1e-9, atol=1e-12)
    assert mean == pytest.approx(want_mean, rel=1e-12)


def test_emg_reference_and_change():
    feats, mean = fc.get_emg_epoch_features(None, EMG, None, FS)
    assert feats[0] == 0.0 and feats[1] == 0.0
    assert mean == fc.compute_band_powers(EMG, FS, [10, FS / 2], False)[0]
    for factor, change in [(4 / 3, 0.25), (0.6, -2 / 3)]:
        got = fc.get_emg_epoch_features(None, EMG, mean * factor, FS)[0][1]
        # (r - m) / r with r = factor * m: rounding of r and of the difference, ~1e-16.
        assert got == pytest.approx(change, rel=1e-12)


def test_emg_epoch_data_takes_no_part():
    a = fc.get_emg_epoch_features(EMG, EMG, 40.0, FS)
    b = fc.get_emg_epoch_features("anything at all", EMG, 40.0, FS)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1] == b[1]


def test_emg_without_a_whole_window_gives_nan_without_error():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        feats, mean = fc.get_emg_epoch_features(None, EMG[:3749], None, FS)
        assert np.isnan(mean) and np.isnan(feats[0]) and feats[1] == 0.0
        feats, _ = fc.get_emg_epoch_features(None, EMG[:3749], 40.0, FS)
    assert np.isnan(feats[1])


def test_emg_zero_reference_divides_as_numpy():
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        feats, mean = fc.get_emg_epoch_features(None, EMG, 0.0, FS)
    assert feats[1] == -np.inf * np.sign(mean)


# ---- onset EMG (feature_calc_kova) -------------------------------------------------------

@pytest.mark.parametrize("n", [3750, 3751, 7500])
@pytest.mark.parametrize("fs", [125, 250])
def test_onset_emg_values_match_reference(n, fs):
    x = eeg_like(seconds=n / 125 * 2, fs=fs, seed=50, hum_hz=50.0)
    got = fk.get_kova_emg_epoch_features(x, fs)
    want = ref.get_kova_emg_epoch_features(x, fs)
    assert got.shape == (4,) and got.dtype == np.float64
    # dB of band integrals (absolute ~1e-13 at tens of dB); the percentile is exact.
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


def test_onset_emg_uses_the_first_window_and_every_sample():
    x = eeg_like(seconds=60, fs=FS, seed=51)
    x[3750:] *= 10
    got = fk.get_kova_emg_epoch_features(x, FS)
    np.testing.assert_array_equal(got[:3], fc.compute_band_powers(x[:3750], FS, [30, 40, 50, 60],
                                                                  False))
    assert got[3] == np.percentile(np.abs(x), 25)


def test_onset_emg_needs_a_whole_window():
    with pytest.raises(IndexError):
        ref.get_kova_emg_epoch_features(EPOCH[:3749], FS)
    with pytest.raises(IndexError):
        fk.get_kova_emg_epoch_features(EPOCH[:3749], FS)


# ---- the 37 slots of the sleep epoch feature vector ----------------------------------------

def _band(x, lo, hi):
    """The 2-20 Hz band-passed epoch's share in [lo, hi] (the ratios cancel the total)."""
    from scipy import signal
    b, a = signal.butter(1, [2, 20], btype="band", fs=FS)
    y = signal.filtfilt(b, a, x)
    return spectra.compute_band_powers(y, FS, [0, lo, hi])[1]


BANDS = {"delta": (2, 4), "theta": (4, 8), "alpha": (8, 12), "sigma": (12, 16),
         "beta": (16, 20)}
RATIO_SLOTS = [(4, "delta", "theta"), (5, "delta", "alpha"), (6, "delta", "sigma"),
               (7, "delta", "beta"), (8, "theta", "alpha"), (9, "theta", "sigma"),
               (10, "theta", "beta"), (11, "alpha", "sigma"), (12, "alpha", "beta"),
               (13, "sigma", "beta")]


def test_sleep_epoch_vector_slots():
    eeg, eog, emg = EPOCH, _eog(3750, 7), EMG
    epoch_index = 30
    bp_prev = 50.0
    vector = np.concatenate([
        fc.compute_sleep_scoring_eeg_features(eeg, FS),
        list(fc.compute_eog_features(eog, FS)),
        fc.get_emg_epoch_features(None, emg, bp_prev, FS)[0],
        [np.cos(epoch_index * np.pi / p) for p in (30, 60, 90, 120, 150)],
    ])
    assert vector.shape == (37,)
    rel = spectra.compute_band_powers(eeg, FS, [2, 4, 8, 13, 20])
    band = {k: _band(eeg, *v) for k, v in BANDS.items()}
    emg_db = spectra.compute_band_powers(emg, FS, [10, FS / 2], normalize=False)[0]
    slots = {0: rel[0], 1: rel[1], 2: rel[2], 3: rel[3]}
    slots.update({s: band[a] / band[b] for s, a, b in RATIO_SLOTS})
    slots.update({14: np.median(eeg), 15: np.mean(eeg), 16: np.std(eeg), 17: np.min(eeg),
                  18: np.max(eeg), 19: np.mean(np.abs(eeg)), 20: spectra.compute_z_ratio(eeg, FS),
                  21: scipy.stats.entropy(np.abs(eeg))})
    slots.update({22: np.max(np.abs(eog)), 23: np.percentile(np.abs(eog), 60),
                  24: np.percentile(np.abs(eog), 90), 25: np.mean(np.diff(eog) * FS),
                  26: np.max(np.diff(eog) * FS),
                  27: spectra.compute_band_powers(eog, FS, [0.3, 4])[0],
                  28: spectra.compute_band_powers(eog, FS, [4, 10])[0],
                  29: np.max(eog) - np.min(eog), 30: 0.0, 31: (bp_prev - emg_db) / bp_prev})
    slots.update({32: -1.0, 33: 0.0, 34: 0.5, 35: np.sqrt(0.5), 36: np.cos(np.pi / 5)})
    assert sorted(slots) == list(range(37))
    want = np.array([slots[k] for k in range(37)])
    # Every slot is a value of its own independent computation: ratios of band integrals
    # computed once as quotients and once as quotients of shares differ by a few ulps.
    np.testing.assert_allclose(vector, want, rtol=1e-9, atol=1e-12)
