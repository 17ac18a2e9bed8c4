"""Core zero-phase filtering (default padding) through signal_tools against
scipy.signal.filtfilt: steady-state starts, odd reflection at both edges, lengths, NaN; the
steady-state solve against exact arithmetic."""
from fractions import Fraction

import numpy as np
import pytest
import scipy.signal as ss

from reference.filter_accuracy import (EPS, FLOOR, exact_lfilter_zi, filtfilt_reference,
                                       rounding_bound)
from reference.signals import eeg_like, scale
from zyvratoolkit.utils import SlidingFilters as sf
from zyvratoolkit.utils import signal_tools as st


def close(ours, ref, bound=FLOOR):
    """Within bound * scale: FLOOR (far below a wrong pad length or start state) for
    well-conditioned designs, else the design's rounding_bound."""
    np.testing.assert_allclose(ours, ref, rtol=0, atol=bound * max(scale(ref), 1e-300))


@pytest.mark.parametrize("level", [0.0, 1.0, -250.0, 1e6])
def test_constant_passes_a_low_pass_unchanged(level):
    x = np.full(200, level)
    out = st.butter_lowpass_filter(x, 10, 125, 4)
    close(out, ss.filtfilt(*ss.butter(4, 10, btype="low", fs=125), x))
    np.testing.assert_allclose(out, level, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("order", [1, 2, 3, 4])
def test_steps_ramps_and_edges(order):
    n = 500
    t = np.arange(n) / 125
    probes = [np.where(t > 1.3, 80.0, -20.0), 30 * t + 5, np.r_[np.zeros(n - 1), 1.0],
              np.r_[1.0, np.zeros(n - 1)]]
    b, a = ss.butter(order, [0.5, 35], btype="band", fs=125)
    for x in probes:
        # Two passes: rounding moves the output by the design's conditioning (order 4:
        # kappa ~ 2e7, so ~1e-8 of the scale).
        close(st.butter_bandpass_filter(x, 0.5, 35, 125, order), ss.filtfilt(b, a, x),
              rounding_bound(a, passes=2))


@pytest.mark.parametrize("extra", [1, 2, 7])
def test_shortest_runs_reflect_correctly(extra):
    # Just over the edge extension: the reflection reaches the far end of the run.
    b, a = ss.butter(2, [1, 20], btype="band", fs=125)
    n = 3 * len(a) + extra
    x = eeg_like(seconds=1, fs=125, seed=extra)[:n]
    close(st.butter_bandpass_filter(x, 1, 20, 125, 2), ss.filtfilt(b, a, x))


def test_nan_at_the_start_spoils_the_whole_run_as_in_scipy():
    x = eeg_like(seconds=2, fs=125)
    x[0] = np.nan
    assert np.isnan(st.notch_filter(x, 125)).all()
    assert np.isnan(ss.filtfilt(*ss.iirnotch(50, 10, 125), x)).all()


def test_long_multichannel_recording():
    # Large enough to be split over threads, one channel each: rows must stay in order.
    x = eeg_like(seconds=600, fs=125, channels=6, seed=6)
    b, a = ss.butter(2, [0.5, 40], btype="band", fs=125)
    # Each design's conditioning bounds the difference (two passes, then one).
    close(st.butter_bandpass_filter(x, 0.5, 40, 125, 2), ss.filtfilt(b, a, x),
          rounding_bound(a, passes=2))
    bc, ac = ss.butter(3, [0.5 / 62.5, 40 / 62.5], btype="band")
    close(st.butter_bandpass_lfilter(x, 0.5, 40, 125, 3), ss.lfilter(bc, ac, x),
          rounding_bound(ac))


# Designs whose steady-state system (I - companion(a).T) has condition numbers from 1e8 to
# 1e17: poles crowd z = 1 as the lower edge falls and the order rises.
ILL_CONDITIONED = [
    lambda: sf.WindowButterBandpassFilter(4, 0.5, 35, 125),
    lambda: sf.WindowButterBandpassFilter(4, 0.3, 10, 125),
    lambda: sf.WindowButterBandpassFilter(3, 0.1, 0.5, 50),
    lambda: sf.WindowButterBandpassFilter(4, 0.1, 0.5, 50),
    lambda: sf.WindowButterBandpassFilter(4, 0.5, 4, 125),
    lambda: sf.WindowButterBandpassFilter(8, 0.5, 35, 125),
    lambda: sf.WindowButterLowpassFilter(8, 5, 125),
    lambda: sf.WindowButterHighpassFilter(8, 0.5, 125),
]


@pytest.mark.parametrize("make", ILL_CONDITIONED)
def test_steady_state_is_exact_whatever_the_conditioning(make):
    f = make()
    exact = exact_lfilter_zi(f.b, f.a)
    # Sums of exact products, each rounded once, then one division: ~1.5 ulp per value,
    # where elimination in double would lose up to all digits (condition number * eps).
    for ours, want in zip(f.z, exact):
        assert abs(Fraction(float(ours)) - want) <= 2 * EPS * abs(want)


SCIPY_DESIGNS = [
    lambda: ss.butter(4, [0.5, 35], btype="band", fs=125),
    lambda: ss.butter(4, [0.3, 10], btype="band", fs=125),
    lambda: ss.butter(3, [0.1, 0.5], btype="band", fs=50),
    lambda: ss.butter(4, [0.1, 0.5], btype="band", fs=50),
    lambda: ss.butter(4, [0.5, 4], btype="band", fs=125),
    lambda: ss.butter(8, 5, btype="low", fs=125),
    lambda: ss.butter(8, 0.5, btype="high", fs=125),
]


@pytest.mark.parametrize("design", SCIPY_DESIGNS)
def test_zero_phase_of_scipys_coefficients_is_as_accurate_as_scipy(design):
    # The zero-phase low-pass class filters with whatever b, a it holds: scipy's own
    # coefficients here, so only the steady state and the recursion's rounding differ.
    b, a = design()
    f = sf.WindowButterLowpassFltFilter(1, 5, 125)
    f.b, f.a = b, a
    ours_err = theirs_err = 0.0
    for seed in range(4):
        x = eeg_like(seconds=12, fs=125, seed=seed)
        exact = filtfilt_reference(b, a, x)
        ours, theirs = f.filter_data(x), ss.filtfilt(b, a, x)
        ours_err = max(ours_err, np.abs(ours - exact).max())
        theirs_err = max(theirs_err, np.abs(theirs - exact).max())
        # The design's conditioning bounds the difference of two double runs (two passes).
        if rounding_bound(a, passes=2) < 1e-3:
            close(ours, theirs, rounding_bound(a, passes=2))
    # Both carry the rounding of the same recursion (ours from an exact start state); the
    # largest of many random-sign rounding sums varies by up to ~3x between such runs.
    assert ours_err <= 4 * theirs_err


SINGULAR = [
    ([1.0, -1.0], [1.0, -1.0]),  # a pole at z = 1
    ([1.0, 0.0, 0.0], [1.0, -1.5, 0.5]),
    ([1.0, 0.0, 0.0], [1.0, 0.0, -1.0]),
    ([1.0, 0.0, 0.0], [2.0, -3.0, 1.0]),
    ([1.0, 0.0, 0.0], [1.0, -0.3, -0.7]),  # singular once 1 - 0.3 rounds to 0.7
    ([1.0, 0.0], [0.0, 0.0, 1.0, -1.0]),  # leading zeros of a dropped first
]


@pytest.mark.parametrize("b,a", SINGULAR)
def test_singular_steady_state_raises_linalg_error_as_scipy(b, a):
    x = eeg_like(seconds=1, fs=125)
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        ss.filtfilt(b, a, x)
    f = sf.WindowButterLowpassFltFilter(1, 5, 125)
    f.b, f.a = np.array(b), np.array(a)
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        f.filter_data(x)


@pytest.mark.parametrize("b,a", [([1.0, 2.0], [1.0, np.nan]), ([np.nan, 1.0], [1.0, 0.5]),
                                 ([1.0, np.inf], [1.0, 0.5]), ([1.0, 2.0, 3.0], [1.0, np.inf, 0.2])])
def test_non_finite_coefficients_spread_as_in_scipy(b, a):
    x = eeg_like(seconds=1, fs=125)
    f = sf.WindowButterLowpassFltFilter(1, 5, 125)
    f.b, f.a = np.array(b), np.array(a)
    with np.errstate(all="ignore"):
        ref = ss.filtfilt(b, a, x)
    np.testing.assert_array_equal(np.isnan(f.filter_data(x)), np.isnan(ref))
