"""numpy/scipy editions of the sleep features beyond the spectra (sleep_spectra.py): the EOG,
EMG and onset-EMG epoch values, the focus band ratios and power vector, the heartbeat peaks and
the RMSSD of beat times, shared by the tests and the benchmarks."""
import numpy as np
from scipy import signal
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson

from reference.sleep_spectra import compute_psd_windows


def get_saccade_features(eog_data, fs):
    velocity = np.diff(eog_data) * fs
    return [np.mean(velocity), np.max(velocity)]


def compute_eog_features(eog_datum, fs):
    deflection = np.abs(eog_datum)
    max_deflection = np.max(deflection)
    p60 = np.percentile(deflection, 60)
    p90 = np.percentile(deflection, 90)
    low, high = compute_psd_windows(eog_datum, fs, window_length=30, window_stride=30,
                                    bands=[0.3, 4, 10]).flatten()
    mean_vel, max_vel = get_saccade_features(eog_datum, fs)
    return np.asarray([max_deflection, p60, p90, mean_vel, max_vel, low, high,
                       np.max(eog_datum) - np.min(eog_datum)])


def get_emg_epoch_features(emg_epoch_data, windowed_emg_data, bp_prev, fs):
    emg_bp = compute_psd_windows(windowed_emg_data, fs, window_length=30, window_stride=30,
                                 bands=[10, fs / 2], normalize=False)
    emg_bp_mean = np.mean(emg_bp)
    emg_bp_var = np.var(emg_bp)
    bp_change = 0 if bp_prev is None else (bp_prev - emg_bp_mean) / bp_prev
    return np.asarray([emg_bp_var, bp_change]), emg_bp_mean


def get_kova_emg_epoch_features(emg_epoch_data, fs):
    emg_sub_bps = compute_psd_windows(emg_epoch_data, fs, window_length=30, window_stride=30,
                                      bands=[30, 40, 50, 60], normalize=False).flatten()
    p25 = np.percentile(np.abs(emg_epoch_data), 25)
    return np.asarray([emg_sub_bps[0], emg_sub_bps[1], emg_sub_bps[2], p25])


def _relative_powers(x, fs, lo, hi, edges):
    """hi None keeps the range up to fs / 2, computed after the frequency grid
    (fftfreq(n, 1 / fs)) as power_calculation computes it: a rate that is no number is refused
    by the grid's division first."""
    mag = np.abs(fft(x))
    freqs = fftfreq(len(x), 1 / fs)
    keep = np.bitwise_and(freqs <= (fs / 2 if hi is None else hi), freqs >= lo)
    mag, freqs = mag[keep], freqs[keep]
    total_pow = simpson(mag, x=freqs)
    out = []
    for j in range(1, len(edges)):
        sel = np.bitwise_and(freqs >= edges[j - 1], freqs <= edges[j])
        out.append(simpson(mag[sel], x=freqs[sel]) / total_pow)
    return out


def compute_band_power_ratios1(datum, fs, inverse=0):
    theta, alpha, low_beta, high_beta, gamma = _relative_powers(
        datum, fs, 2, 45, [4, 8, 11.5, 20, 30, 45])
    if inverse == 1:
        return np.asarray([alpha / high_beta, alpha / gamma])
    return np.asarray([theta / alpha, high_beta / alpha, gamma / alpha])


def power_calculation(datum, fs):
    b, a = signal.butter(1, [2, 45], btype="band", fs=fs)
    filtered = signal.filtfilt(b, a, datum)
    delta, theta, alpha, low_beta, high_beta, gamma = _relative_powers(
        filtered, fs, 2, None, [2, 4, 8, 12, 20, 30, 45])
    return np.asarray([delta, theta, alpha, high_beta, gamma])


def get_hr_peak_indices(sig):
    first_derivative = np.diff(sig)
    second_derivative = np.diff(first_derivative)
    first_div_zero_crossings = np.where(np.diff(np.sign(first_derivative)))[0]
    if len(first_div_zero_crossings) == 0:
        return np.array([])
    positive_maxima_inds = first_div_zero_crossings[
        second_derivative[first_div_zero_crossings] < 0]
    if len(positive_maxima_inds) == 0:
        return np.array([])
    return positive_maxima_inds + 1


def rmssd(hr_intervals):
    diffs = [hr_intervals[i] - hr_intervals[i - 1] for i in range(1, len(hr_intervals))]
    successive = np.array(np.diff(diffs))
    return np.sqrt(np.mean(successive ** 2))


def night_bundles(eeg, eog, emg, fs, channels):
    """The per-epoch bundle of the sleep staging (spectrogram, EEG, EOG and EMG values) for a
    whole night at once, as a numpy user computes a recorded night: rows of `eeg`, `eog` and
    `emg` are epoch-channels (epoch by epoch, `channels` rows each) and every transform runs
    over all of them along the last axis. Each channel's EMG reference is its first epoch's
    band power, as the staging carries it."""
    from scipy import stats

    from reference.sleep_spectra import MIN_FFT_MAG
    n = eeg.shape[1]
    freqs = fftfreq(n, 1 / fs)

    def integrals(x, edges, lo_keep=0.0, hi_keep=fs / 2, relative=True, total_edges=None):
        mag = np.abs(fft(x, axis=-1))
        keep = (freqs >= lo_keep) & (freqs <= hi_keep)
        m, f = mag[:, keep], freqs[keep]
        total = simpson(m, x=f, axis=-1)
        out = []
        for lo, hi in zip(edges[:-1], edges[1:]):
            sel = (f >= lo) & (f <= hi)
            band = simpson(m[:, sel], x=f[sel], axis=-1)
            out.append(band / total if relative else
                       10 * np.log10(np.maximum(band, MIN_FFT_MAG)))
        return np.stack(out, axis=1)

    npoints, noverlap = int(1.28 * fs), int(0.28 * fs)
    _, _, zxx = signal.stft(eeg, fs, nperseg=npoints, noverlap=noverlap, window="hann", axis=-1)
    mag = np.abs(zxx).transpose(0, 2, 1)[:, ::-1, :65]
    spectrograms = mag / np.sum(mag, axis=2, keepdims=True)

    bp = integrals(eeg, [2, 4, 8, 13, 20])
    b, a = signal.butter(1, [2, 20], btype="band", fs=fs)
    d, th, al, si, be = integrals(signal.filtfilt(b, a, eeg, axis=-1),
                                  [2, 4, 8, 12, 16, 20]).T
    ratios = np.stack([d / th, d / al, d / si, d / be, th / al, th / si, th / be, al / si,
                       al / be, si / be], axis=1)
    st = np.stack([np.median(eeg, axis=1), np.mean(eeg, axis=1), np.std(eeg, axis=1),
                   np.min(eeg, axis=1), np.max(eeg, axis=1), np.mean(np.abs(eeg), axis=1)],
                  axis=1)
    slow, fast = integrals(eeg, [0.5, 8, 20], lo_keep=0.5, hi_keep=20).T
    eeg_values = np.concatenate([bp, ratios, st, ((slow - fast) / (slow + fast))[:, None],
                                 stats.entropy(np.abs(eeg), axis=1)[:, None]], axis=1)

    deflection = np.abs(eog)
    p60, p90 = np.percentile(deflection, [60, 90], axis=1)
    velocity = np.diff(eog, axis=1) * fs
    eog_values = np.concatenate([np.max(deflection, axis=1)[:, None], p60[:, None],
                                 p90[:, None], np.mean(velocity, axis=1)[:, None],
                                 np.max(velocity, axis=1)[:, None],
                                 integrals(eog, [0.3, 4, 10]),
                                 (np.max(eog, axis=1) - np.min(eog, axis=1))[:, None]], axis=1)

    emg_bp = integrals(emg, [10, fs / 2], relative=False)[:, 0]
    prev = np.resize(emg_bp[:channels], len(emg_bp))
    change = (prev - emg_bp) / prev
    change[:channels] = 0
    emg_values = np.stack([np.zeros_like(emg_bp), change], axis=1)
    return spectrograms, eeg_values, eog_values, emg_values, emg_bp
