"""scipy's band powers, shared by the tests and the benchmarks: the magnitude spectrum from
scipy.fft over the non-negative bins of fftfreq(N, 1/fs), each band integrated with
scipy.integrate.simpson over the bins within its inclusive edges, divided by the integral
over all kept bins when normalize is true (numpy's scalar division, warnings included); and
the frequency at which a Welch spectrum peaks within a band."""
import numpy as np
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson
from scipy.signal import welch

DEFAULT_BANDS = (0.5, 4, 8, 13)


def band_powers(datum, fs, bands=DEFAULT_BANDS, normalize=True):
    mag = np.abs(fft(datum))
    freqs = fftfreq(len(datum), 1 / fs)
    keep = (freqs <= fs / 2.0) & (freqs >= 0)
    mag, freqs = mag[keep], freqs[keep]
    total = simpson(mag, x=freqs)
    out = []
    for lo, hi in zip(bands[:-1], bands[1:]):
        sel = (freqs <= hi) & (freqs >= lo)
        value = simpson(mag[sel], x=freqs[sel])
        out.append(value / total if normalize else value)
    return out


def peak_frequency(x, fs, low, high, seconds=20):
    """Where the Welch spectrum of x (mean removed, segments of `seconds`) peaks in [low, high]."""
    f, p = welch(x - x.mean(), fs, nperseg=int(seconds * fs))
    keep = (f >= low) & (f <= high)
    return f[keep][np.argmax(p[keep])]
