"""is_ppg_segment_valid_hr: rhythm, peak heights and fast-noise share of a PPG segment,
against a numpy/scipy edition of the same three quantities."""
import numpy as np
import pytest

from reference import quality as ref
from zyvratoolkit.utils import channel_pick as cp

FS = 25
T = np.arange(250) / FS
REGULAR = np.arange(0.4, 10, 0.84)  # 21 samples apart
ONES = np.ones(len(REGULAR))


def raw_of(filtered, extra=0.0):
    """The raw segment: the pulses on an offset and a slow drift, plus `extra`."""
    return filtered + 500 + 0.2 * np.sin(2 * np.pi * 0.1 * T) + extra


CASES = {
    # name: (filtered, extra raw content, valid, quantity that decides)
    "regular": (ref.pulse_train(REGULAR, ONES), 0.0, True, None),
    "irregular": (ref.pulse_train(np.cumsum([0.4] + [0.5, 1.3] * 6)[:12], np.ones(12)), 0.0,
                  False, "hrv"),
    "uneven_heights": (ref.pulse_train(REGULAR, np.tile([1.0, 3.0], 6)), 0.0, False, "spread"),
    "fast_noise": (ref.pulse_train(REGULAR, ONES), 2 * np.sin(2 * np.pi * 8 * T), False,
                   "noise"),
    "one_peak": (ref.pulse_train([5.0], [1.0]), 0.0, True, None),
    "one_peak_fast_noise": (ref.pulse_train([5.0], [1.0]), 2 * np.sin(2 * np.pi * 8 * T),
                            False, "noise"),
    "no_peak": (np.linspace(-1, 1, 250), 0.0, False, "peaks"),
}
LIMITS = {"hrv": 0.2, "spread": 0.7, "noise": 0.4}


# Fewer than three peaks leave rmssd without differences: numpy warns and answers NaN.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", list(CASES))
def test_validity_table(name):
    filtered, extra, valid, decider = CASES[name]
    raw = raw_of(filtered, extra)
    hrv, spread, noise = ref.ppg_quantities(raw, filtered, FS)
    values = {"hrv": hrv, "spread": spread, "noise": noise}
    # The tests run in the order of LIMITS: those before the deciding one are well inside
    # their limits (or NaN, which passes), the deciding one is well past its limit.
    order = list(LIMITS)
    before = order if decider is None else order[:order.index(decider)] if decider in order else []
    for q in before:
        assert np.isnan(values[q]) or values[q] < 0.8 * LIMITS[q], (q, values[q])
    if decider in LIMITS:
        assert values[decider] > 1.3 * LIMITS[decider], (decider, values[decider])
    got = cp.is_ppg_segment_valid_hr(raw, filtered, FS)
    assert got is valid


def test_raw_mean_has_no_effect(monkeypatch):
    filtered, extra, _, _ = CASES["fast_noise"]
    seen = []
    band_powers = cp.compute_band_powers

    def recording(datum, fs, bands, normalize):
        seen.append((np.array(datum), fs, list(bands), normalize))
        return band_powers(datum, fs, bands, normalize)

    monkeypatch.setattr(cp, "compute_band_powers", recording)
    for offset in (0.0, 1e4):
        assert cp.is_ppg_segment_valid_hr(raw_of(filtered, extra) + offset, filtered, FS) is False
    (d0, fs0, b0, n0), (d1, _, b1, _) = seen
    assert fs0 == FS and b0 == b1 == [3.2, 12.5] and n0 is True
    # The band powers get the mean-removed segment, the same whatever the offset; mean
    # removal of values near 1e4 rounds at about 1e4 * eps.
    np.testing.assert_allclose(d0, raw_of(filtered, extra) - np.mean(raw_of(filtered, extra)),
                               rtol=0, atol=1e-12)
    np.testing.assert_allclose(d1, d0, rtol=0, atol=1e-10)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_limits_are_strict_greater_than(monkeypatch):
    filtered = ref.pulse_train(REGULAR, ONES)
    raw = raw_of(filtered)
    # rhythm: the module's current rmssd decides
    monkeypatch.setattr(cp, "rmssd", lambda times: 0.2)
    assert cp.is_ppg_segment_valid_hr(raw, filtered, FS) is True
    assert cp.is_ppg_segment_valid_hr(raw, filtered, FS, max_hrv=np.nextafter(0.2, 0)) is False
    monkeypatch.undo()
    # peak heights: two peaks of heights 0 and 1.4 spread by numpy's std of them
    uneven = ref.pulse_train([2.0, 6.0], [1.0, 2.4])
    heights = uneven[ref.get_hr_peak_indices(uneven)]
    spread = np.std(heights)
    assert 0.6 < spread < 0.8
    assert cp.is_ppg_segment_valid_hr(raw_of(uneven), uneven, FS, max_peak_std=spread) is True
    assert cp.is_ppg_segment_valid_hr(raw_of(uneven), uneven, FS,
                                      max_peak_std=np.nextafter(spread, 0)) is False
    # noise share: the module's current compute_band_powers decides
    monkeypatch.setattr(cp, "compute_band_powers", lambda d, fs, bands, normalize: [0.4])
    assert cp.is_ppg_segment_valid_hr(raw, filtered, FS) is True
    monkeypatch.setattr(cp, "compute_band_powers", lambda d, fs, bands, normalize: [0.4000001])
    assert cp.is_ppg_segment_valid_hr(raw, filtered, FS) is False


def test_later_tests_are_not_computed_after_a_failure(monkeypatch):
    calls = []
    monkeypatch.setattr(cp, "compute_band_powers",
                        lambda *a, **k: calls.append(a) or [0.0])
    filtered, _, _, _ = CASES["irregular"]
    assert cp.is_ppg_segment_valid_hr(raw_of(filtered), filtered, FS) is False
    assert calls == []


def test_arguments_by_keyword_and_noise_band_from_the_cutoff(monkeypatch):
    seen = []
    monkeypatch.setattr(cp, "compute_band_powers",
                        lambda d, fs, bands, normalize: seen.append(bands) or [0.0])
    filtered = ref.pulse_train(REGULAR, ONES)
    got = cp.is_ppg_segment_valid_hr(signal_segment=raw_of(filtered),
                                     filtered_signal_segment=filtered, fs=50, max_hrv=1,
                                     max_peak_std=1, max_noise_bp=1, fs_noise_cutoff=5)
    assert got is True and seen == [[5, 25.0]]
    with pytest.raises(TypeError):
        cp.is_ppg_segment_valid_hr(raw_of(filtered), filtered)
