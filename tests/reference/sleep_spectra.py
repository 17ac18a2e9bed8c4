"""numpy/scipy editions of the sleep features' spectra, shared by the tests and the benchmarks:
band powers relative or in decibels (raw magnitude integral floored at 1e-7), the same over
whole windows of a longer segment, the row-normalised Hann STFT magnitude spectrogram of an
epoch (latest frame first, 65 bins up to 50 Hz) and the rfft magnitude spectrum."""
import numpy as np
from scipy import signal
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson

MIN_FFT_MAG = 1e-7
DEFAULT_BANDS = [0.5, 4, 8, 13]


def compute_band_powers(datum, fs, bands=DEFAULT_BANDS, normalize=True):
    mag = np.abs(fft(datum))
    freqs = fftfreq(len(datum), 1 / fs)
    keep = np.bitwise_and(freqs <= fs / 2, freqs >= 0)
    mag, freqs = mag[keep], freqs[keep]
    total_pow = simpson(mag, x=freqs)
    out = []
    for j in range(1, len(bands)):
        sel = np.bitwise_and(freqs >= bands[j - 1], freqs <= bands[j])
        band_pow = simpson(mag[sel], x=freqs[sel])
        if normalize:
            out.append(band_pow / total_pow)
        else:
            out.append(10 * np.log10(max(band_pow, MIN_FFT_MAG)))
    return out


def compute_psd_windows(datum, fs, window_length=10, window_stride=5, bands=DEFAULT_BANDS,
                        normalize=True):
    samples_per_window = int(fs * window_length)
    stride = int(fs * window_stride)
    rows = []
    for i in range(0, len(datum), stride):
        if i + samples_per_window > len(datum):
            break
        rows.append(compute_band_powers(datum[i:i + samples_per_window], fs, bands, normalize))
    return np.asarray(rows)


def extract_spectrogram(datum, fs, window_len=1.28, overlapping_len=0.28, return_f_t=False,
                        truncate_to_50hz=True):
    npoints = int(window_len * fs)
    noverlap = int(overlapping_len * fs)
    f, t, zxx = signal.stft(np.squeeze(datum), fs, nperseg=npoints, noverlap=noverlap,
                            window="hann")
    mag = np.flipud(np.abs(zxx).T)
    if truncate_to_50hz:
        mag = mag[:, :65]
    mag = mag / np.sum(mag, axis=1, keepdims=True)
    if return_f_t:
        return f, t[::-1], mag
    return mag


def compute_fft(sig, fs, padding_duration=0):
    return np.abs(np.fft.rfft(sig, n=len(sig)))


def _band_integrals(datum, fs, edges, lo_keep=0.0, hi_keep=None):
    mag = np.abs(fft(datum))
    freqs = fftfreq(len(datum), 1 / fs)
    hi_keep = fs / 2 if hi_keep is None else hi_keep
    keep = np.bitwise_and(freqs >= lo_keep, freqs <= hi_keep)
    mag, freqs = mag[keep], freqs[keep]
    total = simpson(mag, x=freqs)
    bands = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        sel = np.bitwise_and(freqs >= lo, freqs <= hi)
        bands.append(simpson(mag[sel], x=freqs[sel]) / total)
    return bands


def compute_band_power_ratios(datum, fs):
    b, a = signal.butter(1, [2, 20], btype="band", fs=fs)
    f_datum = signal.filtfilt(b, a, datum)
    delta, theta, alpha, sigma, beta = _band_integrals(f_datum, fs, [2, 4, 8, 12, 16, 20])
    return np.asarray([delta / theta, delta / alpha, delta / sigma, delta / beta,
                       theta / alpha, theta / sigma, theta / beta, alpha / sigma,
                       alpha / beta, sigma / beta])


def compute_z_ratio(datum, fs):
    slow, fast = _band_integrals(datum, fs, [0.5, 8, 20], lo_keep=0.5, hi_keep=20)
    return (slow - fast) / (slow + fast)


def compute_sleep_scoring_eeg_features(datum, fs):
    from scipy import stats
    bp = compute_psd_windows(datum, fs, window_length=30, window_stride=30,
                             bands=[2, 4, 8, 13, 20]).flatten()
    ratios = compute_band_power_ratios(datum, fs)
    st = [np.median(datum), np.mean(datum), np.std(datum), np.min(datum), np.max(datum),
          np.mean(np.abs(datum))]
    return np.concatenate([bp, ratios, st, [compute_z_ratio(datum, fs)],
                           [stats.entropy(np.abs(datum))]])
