"""Where the two editions of the windowed filters differ: which classes take a starting
level, and the zero-phase low-pass that only the first edition offers."""
import copy

import numpy as np
import pytest
from scipy import signal

from reference.signals import eeg_like as reference_eeg

from zyvratoolkit.utils import SlidingFilters as first
from zyvratoolkit.utils import SlidingFilters_focus as focus

FS = 125


def test_editions_are_separate_modules():
    assert first.WindowFilter is not focus.WindowFilter
    assert not hasattr(focus, "WindowButterLowpassFltFilter")


def eeg(n=1000, seed=3):
    """n samples in microvolts on a 500 uV electrode offset."""
    return reference_eeg(n / FS, FS, None, seed, offset=500.0)


# ---- first edition ----------------------------------------------------------------------

def test_first_notch_accepts_and_ignores_scale():
    f = first.WindowIIRNotchFilter(50, 30, FS)
    f.filter_data(eeg())
    f.initialize_filter_params(5)
    g = first.WindowIIRNotchFilter(50, 30, FS)
    g.initialize_filter_params()
    np.testing.assert_array_equal(f.z, g.z)
    b, a = signal.iirnotch(50, 30, FS)
    np.testing.assert_allclose(f.z, signal.lfilter_zi(b, a), rtol=1e-12)


def test_first_dc_blocker_takes_no_scale():
    with pytest.raises(TypeError):
        first.DCBlockingFilter().initialize_filter_params(2)


def test_first_chain_scale_stops_at_dc_blocker_after_lowpass_is_scaled():
    lp = first.WindowButterLowpassFilter(2, 5, FS)
    nt = first.WindowIIRNotchFilter(50, 30, FS)
    dc = first.DCBlockingFilter()
    dc.filter_data(eeg()[:50])
    dc_before = dc.z.copy()
    with pytest.raises(TypeError):
        first.WindowFilter([lp, nt, dc]).initialize_filter_params(3.0)
    np.testing.assert_allclose(lp.z, 3.0 * signal.lfilter_zi(lp.b, lp.a), rtol=1e-12)
    np.testing.assert_array_equal(dc.z, dc_before)


@pytest.mark.parametrize("order,cut", [(4, 30), (2, 5.0), (1, 0.5)])
def test_zero_phase_lowpass_matches_filtfilt_and_keeps_no_state(order, cut):
    x = eeg(2500)
    b, a = signal.butter(order, cut, fs=FS)
    f = first.WindowButterLowpassFltFilter(order, cut, FS)
    np.testing.assert_allclose(f.b, b, rtol=0, atol=1e-12 * np.abs(b).max())
    assert f.z.shape == (order,)
    for chunk in (x[:125], x[125:1125], x.reshape(2, -1)):
        ref = signal.filtfilt(b, a, np.reshape(chunk, -1))
        y1 = f.filter_data(chunk)
        y2 = f.filter_data(chunk)
        assert y1.shape == (chunk.size,) and y1.dtype == np.float64
        np.testing.assert_array_equal(y1, y2)
        # Two passes of the same recursion as scipy over the same odd extension; the
        # starting states come from an ill-conditioned lfilter_zi (~1e-9 relative for a
        # 0.5 Hz edge) multiplied by edge values of ~500, decaying inside the padding.
        np.testing.assert_allclose(y1, ref, rtol=0, atol=1e-9 * np.abs(chunk).max())


@pytest.mark.parametrize("n", [0, 5, 15, 16])
def test_zero_phase_lowpass_rejects_chunks_not_longer_than_padding(n):
    f = first.WindowButterLowpassFltFilter(4, 30, FS)  # padding 3 * (4 + 1) = 15
    x = eeg(n)
    if n <= 15:
        with pytest.raises(ValueError, match="padlen, which is 15"):
            f.filter_data(x)
        with pytest.raises(ValueError):
            signal.filtfilt(f.b, f.a, x)
    else:
        np.testing.assert_allclose(f.filter_data(x), signal.filtfilt(f.b, f.a, x),
                                   rtol=0, atol=1e-9 * np.abs(x).max())


def test_zero_phase_lowpass_in_a_chain():
    x = eeg(1000)
    chain = first.WindowFilter([first.WindowButterLowpassFltFilter(4, 30, FS),
                                first.DCBlockingFilter()])
    y = np.concatenate([chain.filter_data(x[:500]), chain.filter_data(x[500:])])
    b, a = signal.butter(4, 30, fs=FS)
    smooth = np.concatenate([signal.filtfilt(b, a, x[:500]), signal.filtfilt(b, a, x[500:])])
    ref, _ = signal.lfilter([1, -1], [1, -0.99], smooth, zi=[-1.0])
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-9 * np.abs(x).max())


# ---- second (focus) edition -------------------------------------------------------------

@pytest.mark.parametrize("level", [3, 3.0, -12.5])
def test_focus_dc_blocker_started_at_a_level_returns_zeros(level):
    f = focus.DCBlockingFilter()
    f.initialize_filter_params(level)
    np.testing.assert_array_equal(f.z, [-float(level)])
    np.testing.assert_array_equal(f.filter_data(np.full(40, float(level))), np.zeros(40))
    f.initialize_filter_params()
    np.testing.assert_array_equal(f.z, [-1.0])
    assert f.filter_data([7.0])[0] == 6.0


def test_focus_notch_refuses_scale_and_keeps_its_design():
    f = focus.WindowIIRNotchFilter(50, 30, FS)
    f.filter_data(eeg())
    b, a, z = f.b, f.a, f.z
    with pytest.raises(TypeError):
        f.initialize_filter_params(2)
    assert f.b is b and f.a is a and f.z is z


def test_focus_chain_scale_stops_at_notch_after_dc_blocker_is_scaled():
    dc = focus.DCBlockingFilter()
    nt = focus.WindowIIRNotchFilter(50, 30, FS)
    nt.filter_data(eeg())
    nt_before = nt.z.copy()
    with pytest.raises(TypeError):
        focus.WindowFilter([dc, nt]).initialize_filter_params(2)
    np.testing.assert_array_equal(dc.z, [-2.0])
    np.testing.assert_array_equal(nt.z, nt_before)


def test_focus_chain_of_dc_blocker_and_lowpass_takes_any_scale():
    dc = focus.DCBlockingFilter()
    lp = focus.WindowButterLowpassFilter(2, 5, FS)
    chain = focus.WindowFilter([dc, lp])
    assert chain.initialize_filter_params(2) is None
    np.testing.assert_array_equal(dc.z, [-2.0])
    np.testing.assert_allclose(lp.z, 2 * signal.lfilter_zi(lp.b, lp.a), rtol=1e-12)
    # A deep copy keeps the scaled states and runs on independently.
    dup = copy.deepcopy(chain)
    dup.filter_data(eeg()[:100])
    np.testing.assert_array_equal(dc.z, [-2.0])


def test_zero_phase_lowpass_pads_float32_input_as_filtfilt_does():
    # filtfilt builds its odd extension in the input's dtype; float32 edge values round
    # differently from float64 ones, which moves the first and last samples by ~1e-5.
    x = eeg(600).astype(np.float32)
    b, a = signal.butter(2, 5.0, fs=FS)
    ref = signal.filtfilt(b, a, x)
    y = first.WindowButterLowpassFltFilter(2, 5.0, FS).filter_data(x)
    assert y.dtype == np.float64
    # Same float32 extension and float64 passes: only recursion rounding remains.
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-9 * np.abs(x).max())
    y64 = first.WindowButterLowpassFltFilter(2, 5.0, FS).filter_data(x.astype(np.float64))
    assert np.abs(y64 - ref).max() > 1e-7  # the float32 padding does show
