"""Core FFT, frequency grid and Simpson integration, through compute_band_powers over the
whole kept range, against scipy.fft and scipy.integrate.simpson (scipy >= 1.11 rule for
an even number of points)."""
import numpy as np
import pytest
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson

from reference.signals import eeg_like
from zyvratoolkit.utils import signal_tools as st

# Different FFT butterflies (and Bluestein lengths) than pocketfft: magnitudes agree to a
# few ulps of the largest, so integrals agree to ~1e-13 relative.
RTOL = 1e-12

LENGTHS = list(range(1, 41)) + [97, 101, 128, 250, 251, 256, 1000, 1009, 3750, 7919, 8192]


def whole_range(x, fs):
    mag = np.abs(fft(x))
    f = fftfreq(len(x), 1 / fs)
    keep = (f <= fs / 2.0) & (f >= 0)
    return simpson(mag[keep], x=f[keep])


@pytest.mark.parametrize("n", LENGTHS)
def test_fft_and_simpson_over_the_kept_range(n):
    x = eeg_like(seconds=n / 125 + 0.1, fs=125, seed=n)[:n]
    ours = st.compute_band_powers(x, 125, [0, 62.5], False)[0]
    assert ours == pytest.approx(whole_range(x, 125), rel=RTOL, abs=1e-300)


@pytest.mark.parametrize("fs", [125, 50, 25, 1.0, 0.37])
def test_frequency_grid_edges(fs):
    # Bands whose edges sit on bins: inclusion depends on the grid values to the last bit.
    n = 300
    x = eeg_like(seconds=n / fs + 1, fs=fs, seed=1)[:n]
    f = fftfreq(n, 1 / fs)
    edges = [f[3], f[10], f[57], f[149]]
    mag = np.abs(fft(x))
    want = [simpson(mag[(f >= lo) & (f <= hi)], x=f[(f >= lo) & (f <= hi)])
            for lo, hi in zip(edges[:-1], edges[1:])]
    np.testing.assert_allclose(st.compute_band_powers(x, fs, edges, False), want, rtol=RTOL)


def test_pure_tone_lands_in_its_band():
    t = np.arange(1000) / 125
    x = 10 * np.sin(2 * np.pi * 10 * t)
    delta, theta, alpha = st.compute_band_powers(x, 125)
    assert alpha > 0.5 and delta < 0.05 and theta < 0.05
