"""The band-power focus calculator in numpy/scipy, shared by the focus tests and
bench/bench_focus_scoring.py: the 13-value band vector of one channel (five relative powers of
the 2-45 Hz band-passed row over 2 Hz to fs/2, then eight quotients), the noise gate, the
online preprocessing with its block walk, and the whole score of a two-second window with its
calibration, model blend and score filter, step by step as a Python original would run them."""
import copy
import warnings

import numpy as np
from scipy.signal import butter, lfilter, lfilter_zi

from reference.focus import focus_chain, prefilter_chain
from reference.quality import is_signal_noisy
from reference.sleep_features import compute_band_power_ratios1
from reference.sleep_features import power_calculation as five_powers
from reference.sleep_spectra import compute_band_powers

FS = 125
TIME_REF = (2, 14)


def band_vector(datum, fs=FS):
    with np.errstate(all="ignore"):
        d, t, a, hb, g = five_powers(datum, fs)
        ratios = [d / a, d / hb, d / g, t / a, t / hb, t / g, a / hb, a / g]
    return np.concatenate([np.array([d, t, a, hb, g]), np.array(ratios)])


class BandVector:
    """band_vector as a competent numpy user writes it for many rows of one length: the
    band-pass designed once with its initial state (filtfilt's steps: odd extension of 3 x 3
    samples, forward and backward lfilter from the scaled initial state), the spectrum by
    rfft (the row is real), and every Simpson integral over the fixed frequencies as one
    product with weights made once (Simpson's rule is linear in the values). `low` is the
    lowest frequency of the spectrum kept (the focus features' power_calculation keeps it
    from 0 Hz)."""

    def __init__(self, n, fs=FS, low=2):
        from scipy.fft import fftfreq
        from scipy.integrate import simpson
        self.b, self.a = butter(1, [2, 45], btype="band", fs=fs)
        self.zi = lfilter_zi(self.b, self.a)
        self.pad = 3 * max(len(self.a), len(self.b))
        # fft's frequencies, whose kept ones index rfft's output too (fftfreq counts the
        # Nyquist frequency of an even length as negative, so it is left out, as there)
        freqs = fftfreq(n, 1 / fs)
        self.keep = np.flatnonzero((freqs <= fs / 2) & (freqs >= low))
        f = freqs[self.keep]
        eye = np.eye(len(f))
        edges = [2, 4, 8, 12, 20, 30, 45]
        rows = [simpson(eye, x=f)]
        for lo, hi in zip(edges[:-1], edges[1:]):
            sel = (f >= lo) & (f <= hi)
            w = np.zeros(len(f))
            w[sel] = simpson(eye[np.ix_(sel, sel)], x=f[sel])
            rows.append(w)
        self.weights = np.array(rows)
        self.five = [1, 2, 3, 5, 6]  # delta, theta, alpha, high beta, gamma

    def __call__(self, datum):
        p = self.pad
        ext = np.concatenate((2 * datum[0] - datum[p:0:-1], datum,
                              2 * datum[-1] - datum[-2:-p - 2:-1]))
        y, _ = lfilter(self.b, self.a, ext, zi=self.zi * ext[0])
        y, _ = lfilter(self.b, self.a, y[::-1], zi=self.zi * y[-1])
        mag = np.abs(np.fft.rfft(y[::-1][p:-p]))[self.keep]
        powers = self.weights @ mag
        d, t, a, hb, g = powers[self.five] / powers[0]
        with np.errstate(all="ignore"):
            return np.array([d, t, a, hb, g, d / a, d / hb, d / g, t / a, t / hb, t / g,
                             a / hb, a / g])


def is_noisy(row, fs=FS, channel_std_dev=15):
    if np.any(np.abs(row) > 5 * channel_std_dev):
        return True
    return is_signal_noisy(row, fs)


def preprocess(data, fs, chains=None, transform=None, window_s=2):
    """All rows through their chains, then whole blocks through `transform` in time order."""
    work = np.empty(data.shape)
    for r in range(data.shape[0]):
        work[r] = data[r] if chains is None else chains[r](data[r])
    if transform is not None:
        step = int(fs * window_s)
        for t in range(0, data.shape[1], step):
            if t + step > data.shape[1]:
                break
            work[:, t:t + step] = transform(work[:, t:t + step])
    return work


def sig(x):
    return 1 / (1 + np.exp(-4 * x))


def calculate_score(value, reference, percent):
    return sig((value - reference) / reference) * percent


def score_filter():
    return butter(1, 0.01, btype="low", fs=0.5)


class FocusReference:
    """One stream of windows. `transform` cleans a 4 x 125 block (the twin of the calculator's
    cleaner); `predict` maps the (1, 7, 13) sequence to the model's (1, 1) output; `table` is
    the percentile table. `lines` collects what the calculator prints."""

    def __init__(self, transform, predict, table, smoothing_last=35.0):
        self.transform, self.predict, self.table = transform, predict, np.asarray(table)
        self.smoothing_last = smoothing_last
        self.power_alls, self.focus_scores, self.focus_scores_smoothed = [], [], []
        self.energy = ([], [], [])
        self.refs = [None, None, None]
        self.i_segment, self.cntNAN, self.flgBegin = 2, 0, False
        self.previous = None
        self.zi = None
        self.lines = []
        self.clean_rows = []  # per call, the forehead rows that passed the noise gate

    def get_focus(self, window):
        window = np.asarray(window, dtype=np.float64)
        data_2s = window[[0, 1, 3, 4], :]
        focus_filter = focus_chain(FS)
        focus_filters = [copy.deepcopy(focus_filter) for _ in range(2)]
        prefilter = prefilter_chain(FS)
        prefilters = [copy.deepcopy(prefilter) for _ in range(4)]
        try:
            pre = preprocess(data_2s, FS, prefilters, self.transform, window_s=1)[[0, 2]]
            self.previous = pre
        except Exception:
            if self.previous is None:
                raise AttributeError("previous_filtered_data")
            pre = self.previous
        filtered = preprocess(pre, FS, focus_filters)
        clean = [c for c in range(len(filtered)) if not is_noisy(filtered[c], FS, 14)]
        self.clean_rows.append(clean)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            self.power_alls.append(np.nanmean([band_vector(filtered[c]) for c in (0, 1)],
                                              axis=0))
        prediction = None
        if len(self.power_alls) > 6:
            prediction = self.predict(np.array(self.power_alls[-7:]).reshape(1, 7, 13))
        betas, ratios = [], []
        for c in clean:
            betas.append(compute_band_powers(filtered[c], FS, [12, 20], normalize=True)[0])
            ratios.append(compute_band_power_ratios1(filtered[c], FS))
        if not betas:
            score = self.smoothing_last
            self.cntNAN += 1
        else:
            mean_beta = np.nanmean(betas)
            means = [np.nanmean([r[k] for r in ratios]) for k in range(3)]
            above = np.where(self.table > mean_beta)[0]
            score = above[0] if len(above) else 100
            percent = 100
            calibrating = TIME_REF[0] <= self.i_segment <= TIME_REF[1]
            if calibrating:
                self.i_segment += 2
                for k in range(3):
                    self.energy[k].append(means[k])
                    self.refs[k] = np.nanmean(self.energy[k])
                percent = 70
            subs = [calculate_score(means[k], self.refs[k], percent) for k in range(3)]
            score_update = (subs[0] + subs[1] + subs[2]) / 3
            if calibrating:
                self.lines.append(f"score: {score}; score_update: {score_update}")
            score = 0.5 * score + 0.5 * score_update
        self.combined = score
        if prediction is None:
            score = score * 0.7
        elif prediction > 0.8:
            score = score * 0.6 + prediction * 100 * 0.4
        else:
            score = score * 0.7 + prediction * 100 * 0.3
        self.focus_scores.append(score)
        b, a = score_filter()
        if not self.flgBegin:
            self.flgBegin = True
            self.zi = lfilter_zi(b, a) * np.ravel(score)[0]
            processed = float(np.ravel(score)[0])
        else:
            y, self.zi = lfilter(b, a, np.ravel(score)[:1], zi=self.zi)
            processed = y[0]
        self.focus_scores_smoothed.append(processed)
        return processed / 100


def sigmoid_model(params):
    """predict of a sigmoid-capped linear stand-in (tests/models/standins.py's Linear)."""
    def predict(x):
        return 1 / (1 + np.exp(-params.reference([x])))
    return predict


class FocusPowers(BandVector):
    """The focus features' power_calculation (reference.focus.power_calculation) written as
    BandVector: the spectrum from 0 Hz, and the three ratios to alpha beside the 13 values."""

    def __init__(self, n, fs=FS):
        super().__init__(n, fs, low=0)

    def __call__(self, datum):
        vec = super().__call__(datum)
        t, a, hb, g = vec[1], vec[2], vec[3], vec[4]
        return vec, np.array([t / a, hb / a, g / a])

