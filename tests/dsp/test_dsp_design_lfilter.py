"""Core filter design and causal filtering, through signal_tools, against scipy.signal:
impulse and step responses expose every coefficient of b and a."""
import numpy as np
import pytest
import scipy.signal as ss

from reference.signals import eeg_like, scale
from zyvratoolkit.utils import signal_tools as st

# The design repeats numpy's rounding step by step; where numpy's vectorised tangent
# differs from the C library's by an ulp the coefficients move by ~1e-16 relative, which a
# band-pass of order <= 5 turns into < 1e-11 of the response's scale.
RTOL = 1e-10

DESIGNS = [
    (lo, hi, fs, order)
    for fs, bands in [
        (125, [(0.5, 35), (1, 20), (8, 13), (0.3, 10), (30, 60)]),
        (50, [(0.1, 0.5), (0.2, 3), (1, 20)]),
        (25, [(0.5, 4), (0.7, 3.5)]),
        (250.0, [(0.5, 45), (13, 30)]),
    ]
    for lo, hi in bands
    for order in (1, 2, 3, 4, 5)
]


@pytest.mark.parametrize("lo,hi,fs,order", DESIGNS)
def test_band_pass_impulse_and_step_responses(lo, hi, fs, order):
    b, a = ss.butter(order, [lo / (0.5 * fs), hi / (0.5 * fs)], btype="band")
    for probe in (np.r_[1.0, np.zeros(399)], np.ones(400)):
        ours = st.butter_bandpass_lfilter(probe, lo, hi, fs, order)
        ref = ss.lfilter(b, a, probe)
        np.testing.assert_allclose(ours, ref, rtol=0, atol=RTOL * scale(ref))


@pytest.mark.parametrize("fs", [125, 50, 25, 250.0])
@pytest.mark.parametrize("order", [1, 2, 4, 6])
def test_low_and_high_pass_designs_through_zero_phase_runs(fs, order):
    x = eeg_like(seconds=8, fs=fs, seed=order)
    for cut in (0.1 * fs, 0.3 * fs):
        for btype, fn in (("low", st.butter_lowpass_filter), ("high", st.butter_highpass_filter)):
            ref = ss.filtfilt(*ss.butter(order, cut, btype=btype, fs=fs), x)
            np.testing.assert_allclose(fn(x, cut, fs, order), ref, rtol=0,
                                       atol=RTOL * scale(ref))


@pytest.mark.parametrize("f0,q,fs", [(50, 10, 125), (60, 12, 125), (25, 5, 125), (50, 30, 250),
                                      (60, 35, 500.0), (62.5, 10, 125)])
def test_notch_design(f0, q, fs):
    impulse = np.r_[np.zeros(20), 1.0, np.zeros(40)]
    ref = ss.filtfilt(*ss.iirnotch(f0, q, fs), impulse)
    np.testing.assert_allclose(st.notch_filter(impulse, fs, f0, q), ref, rtol=0,
                               atol=RTOL * scale(ref))


def test_high_orders_of_causal_band_pass_stay_exact():
    # Transfer-function band-passes of order 8 are badly conditioned: any rounding
    # difference in b, a shows up; matching scipy here shows the arithmetic is the same.
    x = eeg_like(seconds=20, fs=125, seed=8)
    b, a = ss.butter(8, [0.5 / 62.5, 35 / 62.5], btype="band")
    ref = ss.lfilter(b, a, x)
    np.testing.assert_allclose(st.butter_bandpass_lfilter(x, 0.5, 35, 125, 8), ref, rtol=0,
                               atol=RTOL * scale(ref))


def test_causal_filtering_starts_from_rest():
    x = np.full(300, 7.0)
    b, a = ss.butter(2, [1 / 62.5, 20 / 62.5], btype="band")
    out = st.butter_bandpass_lfilter(x, 1, 20, 125, 2)
    assert out[0] == pytest.approx(7.0 * b[0] / a[0], rel=1e-15)
    np.testing.assert_array_equal(out, ss.lfilter(b, a, x))
