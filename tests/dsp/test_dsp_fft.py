"""The core's transforms (fft, ifft, rfft, irfft, fftfreq, rfftfreq) against scipy.fft on
EEG-like signals, over lengths that take every path: powers of the written-out radices,
small primes through the generic butterfly, large primes through Bluestein's algorithm,
and even lengths whose half length has a large prime factor."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.fft as sf

from reference.signals import eeg_like
from zyvratoolkit import _core_fft as core

EPS = np.finfo(np.float64).eps

LENGTHS = [
    1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 25, 47, 49, 53, 64, 97, 121, 125, 250, 251,
    256, 343, 1009, 2401, 3750, 3761, 7919, 10007, 37501,
    2 * 10007,  # even length, half length prime: Bluestein under the real split
    4 * 10007,
    2 * 3 * 5 * 1009,  # a large prime factor times small ones
    7 * 7 * 1009,
]


def bound(n, norm):
    # Each transform's error per bin is a few eps * log2(n) * ||x||_2 (rounding in log2(n)
    # passes of unit-norm butterflies); 32 covers both sides and the DC bin, a long sum.
    return 32 * EPS * max(1.0, np.log2(n)) * norm


def signal(n, seed=0):
    return eeg_like(seconds=n / 125 + 0.1, fs=125, seed=seed)[:n]


def complex_signal(n, seed=0):
    return signal(n, seed) + 1j * signal(n, seed + 1000)[::-1]


@pytest.mark.parametrize("n", LENGTHS)
def test_real_input_matches_scipy(n):
    x = signal(n, seed=n)
    lim = bound(n, np.linalg.norm(x))
    ours = core.fft(x)
    assert ours.dtype == np.complex128 and ours.shape == (n,)
    assert np.max(np.abs(ours - sf.fft(x))) <= lim
    half = core.rfft(x)
    assert half.shape == (n // 2 + 1,)
    assert np.max(np.abs(half - sf.rfft(x))) <= lim
    # The upper half of a real signal's spectrum is the exact mirror of the lower half.
    np.testing.assert_array_equal(ours[n // 2 + 1:], np.conj(ours[1:(n + 1) // 2][::-1]))
    np.testing.assert_array_equal(ours[:n // 2 + 1], half)
    assert half[0].imag == 0 and (n % 2 or half[-1].imag == 0)


@pytest.mark.parametrize("n", LENGTHS)
def test_complex_input_and_inverse_match_scipy(n):
    z = complex_signal(n, seed=n)
    lim = bound(n, np.linalg.norm(z))
    spectrum = core.fft(z)
    assert np.max(np.abs(spectrum - sf.fft(z))) <= lim
    assert np.max(np.abs(core.ifft(z) - sf.ifft(z))) <= lim / n
    # Round trip: the spectrum's norm is sqrt(n) ||z||, the inverse divides by n, so each
    # of the two transforms adds at most the same normwise bound.
    assert np.max(np.abs(core.ifft(spectrum) - z)) <= 2 * bound(n, np.linalg.norm(z))


@pytest.mark.parametrize("n", LENGTHS)
def test_irfft_matches_scipy_and_inverts_rfft(n):
    x = signal(n, seed=3 * n)
    lim = bound(n, np.linalg.norm(x))
    spectrum = sf.rfft(x)
    ours = core.irfft(spectrum, n)
    # The spectrum's norm is about sqrt(n) ||x|| and the inverse divides by n.
    assert ours.dtype == np.float64 and ours.shape == (n,)
    assert np.max(np.abs(ours - sf.irfft(spectrum, n))) <= lim / np.sqrt(n)
    assert np.max(np.abs(core.irfft(core.rfft(x), n) - x)) <= 2 * lim / np.sqrt(n)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 8, 250, 251])
def test_irfft_ignores_the_imaginary_parts_scipy_ignores(n):
    rng = np.random.default_rng(n)
    bins = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    # Bin 0, and the Nyquist bin of an even length, carry imaginary parts that no real
    # signal has; both libraries drop them.
    want = sf.irfft(bins, n)
    np.testing.assert_allclose(core.irfft(bins, n), want, rtol=0,
                               atol=bound(n, np.linalg.norm(bins) * np.sqrt(2)) / np.sqrt(n))


@pytest.mark.parametrize("n,points", [(250, 300), (250, 200), (251, 1009), (3750, 3761),
                                      (8, 1), (5, 37501)])
def test_zero_fill_and_crop_to_n_points(n, points):
    x = signal(n, seed=1)
    z = complex_signal(n, seed=2)
    lim = bound(points, np.linalg.norm(x))
    assert np.max(np.abs(core.fft(x, points) - sf.fft(x, points))) <= lim
    assert np.max(np.abs(core.rfft(x, points) - sf.rfft(x, points))) <= lim
    lim = bound(points, np.linalg.norm(z))
    assert np.max(np.abs(core.fft(z, points) - sf.fft(z, points))) <= lim
    assert np.max(np.abs(core.ifft(z, points) - sf.ifft(z, points))) <= lim / points
    bins = sf.rfft(x)
    assert np.max(np.abs(core.irfft(bins, points) - sf.irfft(bins, points))) <= \
        bound(points, np.linalg.norm(bins)) / np.sqrt(points)
    assert core.irfft(bins).shape == sf.irfft(bins).shape


def test_tones_land_on_their_bins():
    # A pure 50 Hz hum over a whole number of periods: one pair of bins, n/2 each.
    n = 3750
    x = np.cos(2 * np.pi * 50 * np.arange(n) / 125)
    mag = np.abs(core.fft(x))
    k = 50 * n // 125
    assert mag[k] == pytest.approx(n / 2, rel=1e-12) and mag[n - k] == mag[k]
    mag[[k, n - k]] = 0
    assert mag.max() < 1e-9 * n


@pytest.mark.parametrize("call", [
    lambda: core.fft(np.zeros(0)),
    lambda: core.fft(np.zeros(0, complex)),
    lambda: core.ifft(np.zeros(0, complex)),
    lambda: core.rfft(np.zeros(0)),
])
def test_no_points_is_an_error_as_in_scipy(call):
    with pytest.raises(ValueError, match=r"invalid number of data points \(0\) specified"):
        call()


@pytest.mark.parametrize("bins,points", [(1, 0), (0, 0)])
def test_irfft_with_no_points_is_an_error_as_in_scipy(bins, points):
    x = np.ones(bins, complex)
    with pytest.raises(ValueError) as ours:
        core.irfft(x, points)
    with pytest.raises(ValueError) as theirs:
        sf.irfft(x)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 250, 251, 3750, 37501])
@pytest.mark.parametrize("d", [1.0, 1 / 125, 0.02, 0.37])
def test_frequency_grids_equal_numpy(n, d):
    np.testing.assert_array_equal(core.fftfreq(n, d), np.fft.fftfreq(n, d))
    np.testing.assert_array_equal(core.rfftfreq(n, d), np.fft.rfftfreq(n, d))


def test_non_finite_samples_spread_as_in_scipy():
    x = signal(250)
    x[17] = np.nan
    assert np.isnan(core.fft(x)).all() and np.isnan(sf.fft(x)).all()
    z = complex_signal(251)
    z[3] = np.inf
    assert np.array_equal(np.isfinite(core.fft(z)), np.isfinite(sf.fft(z)))


def test_threads_share_plans_safely():
    # More lengths than the plan cache holds, each transformed in several threads at once,
    # so plans are built, shared and evicted while others use them.
    lengths = [250, 251, 1009, 3750, 3761, 10007, 2 * 10007] + list(range(300, 330))
    inputs = {n: complex_signal(n, seed=n) for n in lengths}
    serial = {n: (core.fft(inputs[n]), core.rfft(inputs[n].real)) for n in lengths}

    def work(n):
        return n, core.fft(inputs[n]), core.rfft(inputs[n].real)

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(work, lengths * 6))
    for n, spectrum, half in results:
        np.testing.assert_array_equal(spectrum, serial[n][0])
        np.testing.assert_array_equal(half, serial[n][1])
