"""numpy/scipy editions of the signal-quality functions, shared by tests/quality and
bench/bench_quality.py: band information, the noise tree (with the branch it takes), the
crossing count of a level, the 14 window features, and the epoch verdict over a chain of
scipy.signal.lfilter calls; plus the quality check chain, the test signals that reach each
branch of the noise tree, and scripted quality models."""
import warnings

import numpy as np
from scipy import signal
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson

from reference.sleep_features import get_hr_peak_indices, rmssd
from reference.sleep_spectra import compute_band_powers

BANDS = [(0.5, 4), (8, 13), (13, 35), (35, 100)]
EEG_FS = 125


def band_power_information(datum, fs):
    fft_datum = np.abs(fft(datum))
    freqs = fftfreq(len(datum), 1 / fs)
    keep = np.bitwise_and(freqs <= fs / 2, freqs >= 0)
    freqs, fft_datum = freqs[keep], fft_datum[keep]
    total_pow = simpson(fft_datum, x=freqs)
    if np.allclose(total_pow, 0):
        return [0, 0, 0, 0], [0, 0, 0, 0]
    bp, bp_rel = [], []
    for low, high in BANDS:
        sel = np.bitwise_and(freqs >= low, freqs <= high)
        power = simpson(fft_datum[sel], x=freqs[sel])
        bp.append(power)
        bp_rel.append(power / total_pow)
    return bp, bp_rel


def quality_features(segment, fs):
    bp, rel = band_power_information(segment, fs)
    return np.array(list(bp) + list(rel))


# The noise tree's outcomes, named by the step that decides.
TREE_OUTCOMES = {
    "quiet": True,             # largest magnitude below 5
    "huge": True,              # largest magnitude 350 or more
    "high_band": True,         # high band share 0.2 or more
    "low_delta_calm": False,   # delta up to 22076.72, alpha up to 6033.41
    "low_delta_alpha": True,   # delta up to 22076.72, alpha above 6033.41
    "mid_delta_flat": True,    # delta up to 24951.07, beta share up to 0.13
    "mid_delta_beta": False,   # delta up to 24951.07, beta share above 0.13
    "high_delta": True,        # delta above 24951.07
}

# Each threshold with the feature it is compared with (index into quality_features; None for
# the largest magnitude).
THRESHOLDS = {"quiet": [(None, 5)], "huge": [(None, 350)], "high_band": [(7, 0.2)],
              "low_delta_calm": [(0, 22076.72), (1, 6033.41)],
              "low_delta_alpha": [(0, 22076.72), (1, 6033.41)],
              "mid_delta_flat": [(0, 22076.72), (0, 24951.07), (6, 0.13)],
              "mid_delta_beta": [(0, 22076.72), (0, 24951.07), (6, 0.13)],
              "high_delta": [(0, 24951.07)]}


def noise_branch(segment, fs):
    """(outcome name, features, largest magnitude) of the tree for a filtered segment."""
    f = quality_features(segment, fs)
    m = np.max(np.abs(segment))
    if m < 5:
        return "quiet", f, m
    if m >= 350:
        return "huge", f, m
    if f[7] >= 0.2:
        return "high_band", f, m
    if f[0] <= 22076.72:
        return ("low_delta_calm" if f[1] <= 6033.41 else "low_delta_alpha"), f, m
    if f[0] <= 24951.07:
        return ("mid_delta_flat" if f[6] <= 0.13 else "mid_delta_beta"), f, m
    return "high_delta", f, m


def is_signal_noisy(segment, fs):
    return TREE_OUTCOMES[noise_branch(segment, fs)[0]]


_BAND_SELECTIONS = {}


def is_signal_noisy_numpy(segment, fs):
    """is_signal_noisy as a numpy user writes it for a stream of windows: the magnitude tests
    first (no spectrum when they decide), the real FFT, and the frequencies and band selections
    of a window length computed once; the same integrals, the same tree."""
    m = np.max(np.abs(segment))
    if m < 5 or m >= 350:
        return True
    n = len(segment)
    key = (n, fs)
    if key not in _BAND_SELECTIONS:
        freqs = fftfreq(n, 1 / fs)
        keep = np.flatnonzero((freqs <= fs / 2) & (freqs >= 0))
        f = freqs[keep]
        _BAND_SELECTIONS[key] = keep, f, [
            (np.flatnonzero((f >= lo) & (f <= hi)),) for lo, hi in BANDS]
    keep, f, selections = _BAND_SELECTIONS[key]
    mag = np.abs(np.fft.rfft(segment))[keep]
    total = simpson(mag, x=f)
    if np.allclose(total, 0):
        return TREE_OUTCOMES["low_delta_calm"]
    delta, alpha, beta, high = (simpson(mag[s], x=f[s]) for s, in selections)
    if high / total >= 0.2:
        return True
    if delta <= 22076.72:
        return bool(alpha > 6033.41)
    if delta <= 24951.07:
        return bool(beta / total <= 0.13)
    return True


def crossings(segment, level=100):
    return int(np.sum(np.diff(np.sign(segment - level)) != 0))


def signal_status(segment, fs, counter=0):
    if not is_signal_noisy(segment, fs):
        return 0, 0
    counter += 1
    no_contact = counter >= 3 and crossings(segment) >= len(segment) / fs * 10
    return (2 if no_contact else 1), counter


def time_domain_features(data):
    return np.array([np.max(np.abs(data)), np.max(data), np.min(data),
                     np.max(data) - np.min(data), np.mean(data), np.std(data)])


def window_features(data, fs=EEG_FS):
    bp, rel = band_power_information(data, fs)
    return np.concatenate((time_domain_features(data), np.array(list(bp) + list(rel))), axis=0)


# ---- filter chains ---------------------------------------------------------------------

def check_chain(sf, fs=EEG_FS):
    """The per-channel quality chain the sleep staging keeps: DC blocker (0.9), notches at 60
    (Q 12), 50 (Q 5) and 25 Hz (Q 10), then an order-1 0.5-35 Hz band-pass."""
    return sf.WindowFilter([sf.DCBlockingFilter(alpha=0.9), sf.WindowIIRNotchFilter(60, 12, fs),
                            sf.WindowIIRNotchFilter(50, 5, fs),
                            sf.WindowIIRNotchFilter(25, 10, fs),
                            sf.WindowButterBandpassFilter(1, 0.5, 35, fs)])


def check_designs(fs=EEG_FS):
    return [([1, -1], [1, -0.9]), signal.iirnotch(60, 12, fs), signal.iirnotch(50, 5, fs),
            signal.iirnotch(25, 10, fs), signal.butter(1, [0.5, 35], "band", fs=fs)]


class ScriptedModel:
    """A quality model whose predict answers from a script of classes (scores with the
    largest at that class, `columns` wide), recording every input it was given."""

    def __init__(self, classes=(), columns=2, default=1, dtype=np.float32):
        self.classes = list(classes)
        self.columns, self.default, self.dtype = columns, default, dtype
        self.inputs = []

    def predict(self, input_data_list):
        self.inputs.append(input_data_list)
        k = len(self.inputs) - 1
        cls = self.classes[k] if k < len(self.classes) else self.default
        scores = np.full((1, self.columns), 0.1, dtype=self.dtype)
        scores[0, cls] = 0.9
        return scores


def get_sqc(sqc_model, epoch_signal, fs, lfilter_chain, threshold_bad=1):
    """The verdict over a reference.filtering.LfilterChain (scipy lfilter with carried zi)."""
    num_bad = 0
    length = stride = int(fs * 5)
    for i in range(0, len(epoch_signal), stride):
        if i + length > len(epoch_signal):
            return 1
        filtered = lfilter_chain.filter(epoch_signal[i:i + length])
        features = window_features(filtered, EEG_FS)
        y_pred = np.argmax(sqc_model.predict([features.tolist()]), axis=1)
        if y_pred[0] == 0:
            num_bad += 1
        if num_bad > threshold_bad:
            return 0
    return 1


# ---- segments that reach each outcome of the noise tree ---------------------------------

def multisine(freqs, amplitude, n, fs):
    """Sines of equal amplitude on the given bins with Schroeder phases, whose sum stays
    low (peak about 1.2 amplitude x sqrt(count)), so band powers grow without the
    amplitude limits getting in the way."""
    t = np.arange(n) / fs
    k = len(freqs)
    x = np.zeros(n)
    for j, f in enumerate(freqs):
        x += amplitude * np.cos(2 * np.pi * f * t - np.pi * j * (j + 1) / k)
    return x


def lowpassed_noise(n, fs, sigma, seed, cutoff=30.0):
    rng = np.random.default_rng(seed)
    b, a = signal.butter(4, cutoff, fs=fs)
    return sigma * signal.filtfilt(b, a, rng.standard_normal(n))


def tree_segment(outcome, n=625, fs=EEG_FS, seed=0):
    """A band-limited filtered segment whose features lie well inside the given outcome of
    the noise tree (checked by the tests against THRESHOLDS)."""
    bin_hz = fs / n
    delta = np.arange(round(0.6 / bin_hz), round(3.8 / bin_hz) + 1) * bin_hz
    # Delta power per unit amplitude of the delta sines (they sit on bins, so it adds up).
    per_unit = band_power_information(multisine(delta, 1.0, n, fs), fs)[0][0]
    base = lowpassed_noise(n, fs, 3.0, seed)
    if outcome == "quiet":
        return lowpassed_noise(n, fs, 0.8, seed)
    if outcome == "huge":
        return base + 420 * np.sin(2 * np.pi * 10 * np.arange(n) / fs)
    if outcome == "high_band":
        return base + 40 * np.sin(2 * np.pi * 45 * np.arange(n) / fs)
    if outcome == "low_delta_calm":
        return base + 20 * np.sin(2 * np.pi * 10 * np.arange(n) / fs)
    if outcome == "low_delta_alpha":
        return base + multisine([9, 10, 11, 12], 50, n, fs)
    if outcome == "mid_delta_flat":
        return base + multisine(delta, 23300 / per_unit, n, fs)
    if outcome == "mid_delta_beta":
        return (base + multisine(delta, 23300 / per_unit, n, fs)
                + multisine([15, 20, 25, 30], 30, n, fs))
    if outcome == "high_delta":
        return base + multisine(delta, 40000 / per_unit, n, fs)
    raise KeyError(outcome)


# ---- PPG segment validity ---------------------------------------------------------------

def ppg_quantities(raw, filtered, fs, fs_noise_cutoff=3.2):
    """(hrv, peak height spread, noise share) of a PPG segment; NaN where undefined."""
    peaks = get_hr_peak_indices(filtered)
    with warnings.catch_warnings():
        # Fewer than three peaks: the mean of no differences, NaN with numpy's warning.
        warnings.simplefilter("ignore", RuntimeWarning)
        hrv = rmssd(peaks / fs)
    spread = np.std(filtered[peaks.astype(int)]) if len(peaks) else np.nan
    noise = compute_band_powers(raw - np.mean(raw), fs, bands=[fs_noise_cutoff, fs / 2],
                                normalize=True)[0]
    return hrv, spread, noise


def pulse_train(beat_times, heights, seconds=10.0, fs=25, width=0.08):
    """A filtered-looking PPG: one Gaussian pulse per beat, each with its own height."""
    t = np.arange(int(seconds * fs)) / fs
    x = np.zeros_like(t)
    for bt, h in zip(beat_times, heights):
        x += h * np.exp(-0.5 * ((t - bt) / width) ** 2)
    return x - 0.3 * np.mean(x)
