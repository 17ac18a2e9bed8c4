"""Core zero-phase filtering (default padding) through signal_tools against
scipy.signal.filtfilt: steady-state starts, odd reflection at both edges, lengths, NaN."""
import numpy as np
import pytest
import scipy.signal as ss

from reference.signals import eeg_like, scale
from zyvratoolkit.utils import signal_tools as st

# Same arithmetic as scipy's (the steady-state solve included): only reordered rounding
# could remain, 1e-10 of the scale is far below a wrong pad length or start state.
RTOL = 1e-10


def close(ours, ref):
    np.testing.assert_allclose(ours, ref, rtol=0, atol=RTOL * max(scale(ref), 1e-300))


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
        close(st.butter_bandpass_filter(x, 0.5, 35, 125, order), ss.filtfilt(b, a, x))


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
    close(st.butter_bandpass_filter(x, 0.5, 40, 125, 2), ss.filtfilt(b, a, x))
    bc, ac = ss.butter(3, [0.5 / 62.5, 40 / 62.5], btype="band")
    close(st.butter_bandpass_lfilter(x, 0.5, 40, 125, 3), ss.lfilter(bc, ac, x))
