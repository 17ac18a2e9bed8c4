"""Core filter design and causal filtering, through signal_tools, against scipy.signal:
impulse and step responses expose every coefficient of b and a."""
import numpy as np
import pytest
import scipy.signal as ss

from reference.filter_accuracy import EPS, FLOOR, expansion_atol, rounding_bound, tangent_spread
from reference.signals import eeg_like, scale
from zyvratoolkit.utils import SlidingFilters as sf
from zyvratoolkit.utils import signal_tools as st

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
    def design(wn):
        return ss.butter(order, wn, btype="band")

    edges = [lo / (0.5 * fs), hi / (0.5 * fs)]
    b, a = design(edges)
    f = sf.WindowButterBandpassFilter(order, lo, hi, fs)
    # The same design steps in double precision. b is the gain times binomial coefficients
    # (zeros at z = 1 and -1): within a few ulps of its largest. a is the poles expanded into
    # a polynomial, as accurate as that expansion's conditioning allows, and as scipy's own
    # prewarping tangents, which some CPUs round a few ulps otherwise, allow.
    np.testing.assert_allclose(f.b, b, rtol=0, atol=8 * EPS * np.abs(b).max())
    np.testing.assert_array_less(
        np.abs(f.a - a), expansion_atol(a) + tangent_spread(design, edges))
    if np.abs(np.roots(a)).max() >= 1:
        return  # unstable once rounded to double (0.1-0.5 Hz order 5): no response to compare
    for probe in (np.r_[1.0, np.zeros(399)], np.ones(400)):
        ours = st.butter_bandpass_lfilter(probe, lo, hi, fs, order)
        ref = ss.lfilter(b, a, probe)
        # Every coefficient shows in these responses; rounding moves them by the design's
        # conditioning (one pass).
        np.testing.assert_allclose(ours, ref, rtol=0, atol=rounding_bound(a) * scale(ref))


@pytest.mark.parametrize("fs", [125, 50, 25, 250.0])
@pytest.mark.parametrize("order", [1, 2, 4, 6])
def test_low_and_high_pass_designs_through_zero_phase_runs(fs, order):
    x = eeg_like(seconds=8, fs=fs, seed=order)
    for cut in (0.1 * fs, 0.3 * fs):
        for btype, fn in (("low", st.butter_lowpass_filter), ("high", st.butter_highpass_filter)):
            b, a = ss.butter(order, cut, btype=btype, fs=fs)
            ref = ss.filtfilt(b, a, x)
            # Two passes: rounding moves the output by the design's conditioning.
            np.testing.assert_allclose(fn(x, cut, fs, order), ref, rtol=0,
                                       atol=rounding_bound(a, passes=2) * scale(ref))


@pytest.mark.parametrize("f0,q,fs", [(50, 10, 125), (60, 12, 125), (25, 5, 125), (50, 30, 250),
                                      (60, 35, 500.0), (62.5, 10, 125)])
def test_notch_design(f0, q, fs):
    impulse = np.r_[np.zeros(20), 1.0, np.zeros(40)]
    ref = ss.filtfilt(*ss.iirnotch(f0, q, fs), impulse)
    # A second-order section with poles well inside the unit circle: well-conditioned.
    np.testing.assert_allclose(st.notch_filter(impulse, fs, f0, q), ref, rtol=0,
                               atol=FLOOR * scale(ref))


def test_high_orders_of_causal_band_pass_are_as_accurate_as_scipy():
    # An order-8 band-pass from 0.5 Hz in (b, a) form has kappa ~ 3e14: double rounding
    # alone moves its output by ~1e-3 of the scale, so scipy's result is no yardstick. Each
    # result is held to its own coefficients run in extended precision (2048x less rounding):
    # ours no farther than 4x scipy's distance (the same recursion's rounding, whose largest
    # random-sign sum varies by up to ~3x between equally accurate runs).
    x = eeg_like(seconds=20, fs=125, seed=8)
    b, a = ss.butter(8, [0.5 / 62.5, 35 / 62.5], btype="band")
    f = sf.WindowButterBandpassFilter(8, 0.5, 35, 125)
    if np.finfo(np.longdouble).eps > 1e-18:
        pytest.skip("the reference needs extended precision (x86-64 long double)")
    ld = np.longdouble
    exact = ss.lfilter(np.asarray(b, ld), np.asarray(a, ld), np.asarray(x, ld))
    ours_exact = ss.lfilter(np.asarray(f.b, ld), np.asarray(f.a, ld), np.asarray(x, ld))
    ours = st.butter_bandpass_lfilter(x, 0.5, 35, 125, 8)
    theirs = ss.lfilter(b, a, x)
    assert np.abs(ours - ours_exact).max() <= 4 * np.abs(theirs - exact).max()
    # Still the same filter: within its conditioning of scipy's output (one pass).
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=rounding_bound(a) * scale(theirs))


def test_causal_filtering_starts_from_rest():
    x = np.full(300, 7.0)
    b, a = ss.butter(2, [1 / 62.5, 20 / 62.5], btype="band")
    out = st.butter_bandpass_lfilter(x, 1, 20, 125, 2)
    assert out[0] == pytest.approx(7.0 * b[0] / a[0], rel=1e-15)
    # A well-conditioned design (order 2): only rounding separates the two.
    np.testing.assert_allclose(out, ss.lfilter(b, a, x), rtol=0, atol=FLOOR * 7.0)
