"""zyvratoolkit.STATE.algorithms.breath_rate: the breathing rate and the eleven breathing
features against numpy, scipy and antropy on recorded-looking accelerometer traces, the
noise test, the small helpers and the errors."""
import numpy as np
import pyedflib
import pytest
import scipy.signal

from reference.breathing import (breath_rate_reference, breathing_imu, imu_rr_features_reference,
                                 is_noisy_reference)

br = pytest.importorskip("zyvratoolkit.STATE.algorithms.breath_rate")

FS = 50
# One zero-phase pass and one FFT pair between the traces and the result: rounding only.
RTOL = 1e-8

TRACES = {
    "calm 12 bpm": dict(rate_bpm=12, seed=1),
    "fast 22 bpm": dict(rate_bpm=22, seed=2),
    "slow 7 bpm, strong drift": dict(rate_bpm=7, seed=3, drift=0.2),
    "noisy": dict(rate_bpm=15, seed=4, noise=0.02),
    "movement bursts": dict(rate_bpm=16, seed=5, bursts=2),
    "in counts": dict(rate_bpm=13, seed=6),
}


def _trace(name):
    x = breathing_imu(**TRACES[name])
    return x * 4096 / 9.81 if name == "in counts" else x


def _band(x):
    b, a = scipy.signal.butter(2, [0.1, 0.4], btype="band", fs=FS)
    return scipy.signal.filtfilt(b, a, x)


@pytest.mark.parametrize("name", list(TRACES))
def test_breath_rate_matches_scipy_numpy(name):
    seg = _trace(name)
    ours = br.calculate_breath_rate(seg, None)
    assert type(ours) is np.float64
    assert ours == pytest.approx(breath_rate_reference(seg), rel=RTOL)


def test_pure_breathing_at_0_2_hz_is_12_per_minute_whatever_row_1_and_ppg():
    t = np.arange(1500) / FS
    sine = np.sin(2 * np.pi * 0.2 * t)
    seg = np.vstack([sine, np.zeros_like(t), sine])
    rate = br.calculate_breath_rate(seg, np.zeros(0))
    assert abs(rate - 12) < 0.1
    seg[1] = np.random.default_rng(0).standard_normal(t.size) * 100
    assert br.calculate_breath_rate(seg, [1, 2, 3]) == rate
    assert br.calculate_breath_rate(imu_segment=seg, ppg_segment="anything") == rate


@pytest.mark.parametrize("seg", [
    np.vstack([np.sin(np.arange(1500) / 8), np.ones(1500), -np.sin(np.arange(1500) / 8)]),
    np.zeros((3, 1500)),
    -np.zeros((4, 300)),
], ids=["opposite phase", "all zero", "negative zeros"])
def test_cancelling_rows_give_exactly_zero(seg):
    assert br.calculate_breath_rate(seg, None) == 0.0


def test_rate_does_not_depend_on_scale():
    seg = _trace("noisy")
    assert br.calculate_breath_rate(-3 * seg, None) == pytest.approx(
        br.calculate_breath_rate(seg, None), rel=1e-10)


def test_rows_past_the_third_are_not_used_and_views_are_read():
    seg = _trace("calm 12 bpm")
    more = np.vstack([seg, np.full((2, seg.shape[1]), np.nan)])
    assert br.calculate_breath_rate(more, None) == br.calculate_breath_rate(seg, None)
    strided = np.asfortranarray(seg)[:, ::1]
    assert br.calculate_breath_rate(strided, None) == br.calculate_breath_rate(seg, None)


@pytest.mark.parametrize("seg,error,match", [
    (np.zeros((3, 15)), ValueError, "greater than padlen, which is 15"),
    (np.zeros(15), ValueError, "greater than padlen, which is 15"),
    (np.zeros(100), IndexError, "too many indices"),
    (np.zeros((2, 100)), IndexError, "index 2 is out of bounds for axis 0 with size 2"),
    (np.zeros((0, 100)), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
])
def test_breath_rate_errors(seg, error, match):
    with pytest.raises(error, match=match):
        br.calculate_breath_rate(seg, None)


@pytest.mark.parametrize("name", list(TRACES))
def test_rr_estimation_matches_numpy(name):
    x = _band(_trace(name)[0])
    phase = np.unwrap(np.angle(scipy.signal.hilbert(x)))
    ref = np.mean(np.diff(phase) / (2.0 * np.pi) * 25) * 60
    ours = br.rr_estimation(data=x, fs=25)
    assert type(ours) is np.float64 and ours == pytest.approx(ref, rel=RTOL)


def test_rr_estimation_of_one_sample_is_nan():
    assert np.isnan(br.rr_estimation(np.array([3.0]), 50))


@pytest.mark.parametrize("x,expected", [(0.1, 0.1), (0.4, 0.4), (0.25, 0.25), (0.05, 0),
                                        (0.45, 0)])
def test_estimation(x, expected):
    out = br.estimation(x, 0.1, 0.4)
    assert out == expected and type(out) is type(expected)


def test_estimation_passes_nan_and_the_object_itself():
    assert np.isnan(br.estimation(float("nan"), 0.1, 0.4))
    v = np.float64(0.3)
    assert br.estimation(x=v, low=0.1, high=0.4) is v


def test_norm_standardises_like_numpy():
    x = _trace("noisy")
    np.testing.assert_allclose(br.norm(x), (x - np.mean(x)) / np.std(x), rtol=1e-12,
                               atol=1e-12)
    assert br.norm(x).shape == x.shape
    with pytest.raises(TypeError):
        br.norm(x=x)
    assert np.all(np.isnan(br.norm(np.full(5, 2.0))))


def test_read_edf_returns_all_signals_but_the_last(tmp_path):
    path = str(tmp_path / "five.edf")
    rng = np.random.default_rng(0)
    signals = [rng.standard_normal(200) * 50 for _ in range(5)]
    headers = pyedflib.highlevel.make_signal_headers([f"s{i}" for i in range(5)],
                                                     sample_frequency=100, physical_min=-500,
                                                     physical_max=500)
    pyedflib.highlevel.write_edf(path, signals, headers)
    out = br.read_edf(path)
    reader = pyedflib.EdfReader(path)
    expected = np.vstack([reader.readSignal(i) for i in range(4)])
    reader.close()
    assert out.shape == (4, 200) and out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)
    with pytest.raises(OSError):
        br.read_edf(str(tmp_path / "missing.edf"))


def _pairs():
    for name in TRACES:
        raw = _trace(name)[2]
        yield name, raw, _band(raw)


@pytest.mark.parametrize("name,raw,filtered", list(_pairs()), ids=list(TRACES))
def test_features_match_numpy_scipy_antropy(name, raw, filtered):
    ours = br.compute_imu_rr_features(raw, filtered, FS)
    ref = imu_rr_features_reference(raw, filtered, FS)
    assert ours.shape == (11,) and ours.dtype == np.float64
    np.testing.assert_allclose(ours, ref, rtol=RTOL, atol=0)


@pytest.mark.parametrize("name,raw,filtered", list(_pairs()), ids=list(TRACES))
def test_noise_test_matches_reference(name, raw, filtered):
    assert br.is_imu_signal_noisy_rr(raw, filtered, FS) is is_noisy_reference(raw, filtered, FS)


def test_spike_makes_a_trace_noisy_without_features():
    flat = np.zeros(1500)
    flat[700] = 1.0
    assert ((flat - flat.mean()) / flat.std()).max() == pytest.approx(np.sqrt(1499))
    # Too short for the features' spectrum band: only the spike test can answer.
    assert br.is_imu_signal_noisy_rr(flat[:60], np.r_[np.zeros(59), 1.0], FS) is True
    assert br.is_imu_signal_noisy_rr(flat, flat, FS) is True


def test_downward_spike_alone_does_not_trigger_the_spike_test():
    raw = _trace("calm 12 bpm")[2]
    filtered = _band(raw)
    low = filtered.copy()
    low[700] = filtered.mean() - 7 * filtered.std() * 3
    assert np.all((low - low.mean()) / low.std() <= 5)
    assert br.is_imu_signal_noisy_rr(raw, low, FS) is is_noisy_reference(raw, low, FS)


def test_peak_features_edge_values():
    x = np.zeros(1500)
    for p in (100, 200, 300):
        x[p] = 1.0
    f = br.compute_imu_rr_features(x, x, 10)
    # the spread of the peak positions and that spread over their mean, as numpy gives them
    # (100 sqrt(2/3) samples and sqrt(1/6))
    peaks = np.array([100, 200, 300])
    assert f[5] == pytest.approx(np.std(peaks)) and f[6] == pytest.approx(
        np.std(peaks) / np.mean(peaks))
    y = np.zeros(1500)
    for p in (1100, 1200, 1300):
        y[p] = 1.0
    g = br.compute_imu_rr_features(y, y, 10)
    assert g[5] == pytest.approx(f[5]) and g[6] == pytest.approx(
        np.std(peaks + 1000) / np.mean(peaks + 1000))


def test_one_peak_and_no_peak():
    raw = _trace("calm 12 bpm")[2]
    one = np.sin(np.pi * np.arange(1500) / 1499)
    f = br.compute_imu_rr_features(raw, one, FS)
    assert f[5] == 0 and f[6] == 0
    ramp = np.linspace(0, 1, 1500)
    f = br.compute_imu_rr_features(raw, ramp, FS)
    assert np.isnan(f[5]) and np.isnan(f[6])
    assert br.is_imu_signal_noisy_rr(raw, ramp, FS) is True


def test_single_bin_band_gives_concentration_one():
    t = np.arange(1500) / FS
    x = np.sin(2 * np.pi * 0.2 * t)
    assert br.compute_imu_rr_features(x, x, FS)[7] == pytest.approx(1.0, abs=1e-12)


def test_constant_filtered_trace_is_judged_by_features():
    raw = _trace("calm 12 bpm")[2]
    const = np.full(1500, 0.5)
    f = br.compute_imu_rr_features(raw, const, FS)
    ref = imu_rr_features_reference(raw, const, FS)
    np.testing.assert_allclose(f, ref, rtol=RTOL)
    assert br.is_imu_signal_noisy_rr(raw, const, FS) is True


@pytest.mark.parametrize("filtered,error,match", [
    (np.zeros(99), ValueError, "zero-size array to reduction operation maximum"),
    (np.zeros((2, 750)), ValueError, "1-D"),
])
def test_feature_errors(filtered, error, match):
    with pytest.raises(error, match=match):
        br.compute_imu_rr_features(np.zeros(filtered.shape[-1]) + np.arange(filtered.shape[-1]),
                                   filtered, FS)


def test_constants():
    values = {"window_len_s": 30, "window_stride_s": 1, "rr_fs_low": 0.1, "rr_fs_high": 0.4,
              "ppg_fs": 25, "imu_fs": 50}
    for name, value in values.items():
        got = getattr(br, name)
        assert got == value and type(got) is type(value), name
