"""Band information of a segment (absolute and relative |FFT| integrals over delta, alpha,
beta and the high band) and the eight-value feature array, against scipy.fft + simpson."""
import numpy as np
import pytest

from reference import quality as ref
from reference.signals import eeg_like

from zyvratoolkit.utils import channel_pick as cp

# FFTs of a few hundred points and Simpson sums round differently by about 1e-14 of the
# total; 1e-9 leaves room for any summation order and still catches a wrong bin or weight.
RTOL = 1e-9

LENGTHS = [250, 251, 625, 1250]
RATES = [125, 125.5, 250]


def eeg_segment(n, fs, seed=3):
    return eeg_like(n / fs, fs, seed=seed, offset=0.0)[:n]


@pytest.mark.parametrize("fs", RATES)
@pytest.mark.parametrize("n", LENGTHS)
def test_band_information_matches_scipy(n, fs):
    x = eeg_segment(n, fs)
    bp, rel = cp.compute_band_power_information(x, fs)
    want_bp, want_rel = ref.band_power_information(x, fs)
    assert isinstance(bp, list) and isinstance(rel, list)
    assert all(type(v) is np.float64 for v in bp + rel)
    np.testing.assert_allclose(bp, want_bp, rtol=RTOL)
    np.testing.assert_allclose(rel, want_rel, rtol=RTOL)

    features = cp.compute_signal_quality_features(x, fs)
    assert features.dtype == np.float64 and features.shape == (8,)
    np.testing.assert_allclose(features, want_bp + want_rel, rtol=RTOL)


def test_bins_on_shared_edges_count_in_both_bands():
    # 2500 samples at 125 Hz: bins 0.05 Hz apart, so 13 and 35 Hz are bins. A line on 13 Hz
    # alone raises alpha and beta by the same integral; one on 35 Hz beta and high.
    n, fs = 2500, 125
    t = np.arange(n) / fs
    for f, pair in [(13.0, (1, 2)), (35.0, (2, 3))]:
        quiet = 0.01 * np.random.default_rng(1).standard_normal(n)
        bp, _ = cp.compute_band_power_information(quiet + 50 * np.sin(2 * np.pi * f * t), fs)
        base, _ = cp.compute_band_power_information(quiet, fs)
        gain = np.subtract(bp, base)
        assert gain[pair[0]] == pytest.approx(gain[pair[1]], rel=1e-6)
        assert gain[pair[0]] > 100 * max(abs(gain[k]) for k in range(4) if k not in pair)


@pytest.mark.parametrize("segment", [np.zeros(625), np.full(625, 1e-14),
                                     1e-13 * np.sin(np.arange(625))],
                         ids=["zeros", "tiny_constant", "tiny_sine"])
def test_no_power_gives_integer_zeros(segment):
    assert ref.band_power_information(segment, 125) == ([0] * 4, [0] * 4)
    bp, rel = cp.compute_band_power_information(segment, 125)
    assert bp == [0, 0, 0, 0] and rel == [0, 0, 0, 0]
    assert all(type(v) is int for v in bp + rel)
    features = cp.compute_signal_quality_features(segment, 125)
    assert features.dtype.kind == "i" and features.tolist() == [0] * 8
    # Each call hands out lists of its own.
    again = cp.compute_band_power_information(segment, 125)
    assert again[0] is not bp


def test_power_just_above_the_zero_test_is_computed():
    # A total of about 3e-8 (over the 1e-8 tolerance) is divided, not zeroed.
    x = 1e-9 * np.sin(2 * np.pi * 10 * np.arange(625) / 125)
    bp, rel = cp.compute_band_power_information(x, 125)
    want_bp, want_rel = ref.band_power_information(x, 125)
    assert type(want_bp[1]) is not int
    assert all(type(v) is np.float64 for v in bp + rel)
    # Only the alpha line has power; the other bands hold rounding noise alone.
    assert bp[1] == pytest.approx(want_bp[1], rel=RTOL)
    assert rel[1] == pytest.approx(want_rel[1], rel=RTOL) and rel[1] > 0.99


def test_constant_offset_lowers_relative_powers_only():
    x = eeg_segment(625, 125)
    bp, rel = cp.compute_band_power_information(x, 125)
    bp_off, rel_off = cp.compute_band_power_information(x + 300.0, 125)
    # Only the 0 Hz bin changes, which lies in no band: same integrals to rounding.
    np.testing.assert_allclose(bp_off, bp, rtol=1e-9)
    assert all(b < a for a, b in zip(rel, rel_off))


def test_nan_sample_gives_nan_band_values():
    x = eeg_segment(625, 125)
    x[100] = np.nan
    bp, rel = cp.compute_band_power_information(x, 125)
    assert np.isnan(bp).all() and np.isnan(rel).all()


@pytest.mark.parametrize(
    "datum,fs,error",
    [([], 125, ValueError),                       # the transform of no samples
     (np.ones((2, 625)), 125, ValueError),        # one channel only
     (np.ones(625), 0, ZeroDivisionError),        # 1 / fs
     (np.ones(625), 0.0, ZeroDivisionError),
     (np.ones(625), "125", TypeError),
     (np.arange(625.0), 20, ValueError)],         # no bin reaches the high band
    ids=["empty", "two_rows", "int_zero_rate", "float_zero_rate", "text_rate", "low_rate"])
def test_bad_input_raises(datum, fs, error):
    with pytest.raises(error):
        cp.compute_band_power_information(datum, fs)


def test_list_input_and_strided_views_read_as_arrays():
    x = eeg_segment(1250, 125)
    want = cp.compute_band_power_information(np.ascontiguousarray(x[::2]), 125)
    assert cp.compute_band_power_information(x[::2], 125) == want
    assert cp.compute_band_power_information(list(x[::2]), 125) == want


def test_feature_array_follows_a_replaced_band_information(monkeypatch):
    monkeypatch.setattr(cp, "compute_band_power_information",
                        lambda datum, fs: ([1, 2, 3, 4], [0.5, 0.25, 0.125, 0.0625]))
    got = cp.compute_signal_quality_features(np.zeros(10), 125)
    assert got.tolist() == [1, 2, 3, 4, 0.5, 0.25, 0.125, 0.0625]
    monkeypatch.setattr(cp, "compute_band_power_information", lambda datum, fs: ([1, 2, 3], [4]))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cp.compute_signal_quality_features(np.zeros(10), 125)
