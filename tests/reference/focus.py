"""The focus features in numpy/scipy, shared by the focus tests: band powers (scipy.fft,
fftfreq, simpson, filtfilt of butter(1, ...)), EOG/EMG/coupling values (np.percentile,
np.diff, hilbert, np.unwrap, np.corrcoef), the calculator's filter chains as scipy lfilter
cascades from lfilter_zi (unscaled), and the whole feature pipeline of one window."""
import warnings

import numpy as np
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson
from scipy.signal import butter, filtfilt, hilbert, iirnotch, lfilter, lfilter_zi

EDGES = [2, 4, 8, 12, 20, 30, 45]


def band_powers(x, fs, bands=(0.5, 4, 8, 13), normalize=True, use_butter_filter=False):
    if use_butter_filter:
        b, a = butter(1, [bands[0], bands[-1]], btype="band", fs=fs)
        x = filtfilt(b, a, x)
    mag = np.abs(fft(x))
    f = fftfreq(len(x), 1 / fs)
    keep = (f >= 0) & (f <= fs / 2.0)
    mag, f = mag[keep], f[keep]
    total = simpson(mag, x=f)
    out = []
    for lo, hi in zip(bands[:-1], bands[1:]):
        sel = (f >= lo) & (f <= hi)
        p = simpson(mag[sel], x=f[sel])
        out.append(p / total if normalize else 10 * np.log10(max(p, 1e-7)))
    return out


def power_calculation(x, fs):
    d, t, a, _, hb, g = band_powers(x, fs, EDGES, True, True)
    return (np.array([d, t, a, hb, g, d / a, d / hb, d / g, t / a, t / hb, t / g, a / hb, a / g]),
            np.array([t / a, hb / a, g / a]))


def eog_features(x, fs):
    d = np.abs(x)
    v = np.diff(x) * fs
    return np.array([d.max(), np.percentile(d, 60), np.percentile(d, 90), v.mean(), v.max(),
                     *band_powers(x, fs, [0.3, 4, 10]), x.max() - x.min()])


def preprocess_emg(x, fs):
    b, a = iirnotch(60, 12, fs)
    x = filtfilt(b, a, x)
    b, a = butter(2, 20, btype="high", fs=fs)
    return filtfilt(b, a, x)


def emg_features(x, fs):
    return np.array([0.0, band_powers(x, fs, [10, fs / 2], normalize=False)[0]])


def pac(x, fs, f_pha=(2, 4), f_amp=(20, 30)):
    def band(lo, hi):
        b, a = butter(1, [lo, hi], btype="band", fs=fs)
        return filtfilt(b, a, x)

    amp = np.abs(hilbert(band(*f_amp)))
    pha = np.unwrap(np.angle(hilbert(band(*f_pha))))
    return np.array([amp.mean(), amp.std(), pha.mean(), pha.std(), np.corrcoef(pha, amp)[0, 1]])


class Chain:
    """A cascade of (b, a) sections filtered with lfilter, each from its unscaled lfilter_zi."""

    def __init__(self, sections):
        self.sections = [(b, a, lfilter_zi(b, a)) for b, a in sections]

    def __call__(self, x):
        out = []
        for b, a, z in self.sections:
            x, z = lfilter(b, a, x, zi=z)
            out.append((b, a, z))
        self.sections = out
        return x


def notches(fs):
    return [iirnotch(60, 12, fs), iirnotch(50, 5, fs), iirnotch(25, 10, fs)]


def dc(alpha):
    return (np.array([1.0, -1.0]), np.array([1.0, -alpha]))


def focus_chain(fs=125):
    return Chain(notches(fs) + [butter(1, [0.5, 45], btype="band", fs=fs)])


def prefilter_chain(fs=125):
    return Chain([dc(0.99)])


def eog_chain(fs=125):
    return Chain([dc(0.9)] + notches(fs) + [butter(2, [0.3, 10], btype="band", fs=fs)])


def emg_chain(fs=125):
    return Chain([dc(0.9)] + notches(fs) + [butter(1, 10, btype="high", fs=fs)])


def imu_chain(fs=50):
    return Chain([butter(2, [0.1, 10], btype="band", fs=fs)])


def ppg_chain(fs=25):
    return Chain([butter(2, [0.5, 3], btype="band", fs=fs)])


class Pipeline:
    """The focus calculator's EEG and IMU work in numpy/scipy; `transform` cleans a block of
    the four prefiltered rows (None: no cleaner)."""

    def __init__(self, fs=125, imu_fs=50):
        self.fs, self.imu_fs = fs, imu_fs
        self.pre = [prefilter_chain(fs) for _ in range(4)]
        self.focus = [focus_chain(fs) for _ in range(2)]
        self.eog = [eog_chain(fs) for _ in range(2)]
        self.emg = [emg_chain(fs) for _ in range(2)]
        self.imu = [imu_chain(imu_fs) for _ in range(3)]

    def features(self, eeg, transform=None, use_eog=False, use_emg=False, use_pac=True):
        fs = self.fs
        rows = eeg[[0, 1, 3, 4], :]
        pre = np.array([self.pre[r](rows[r]) for r in range(4)])
        if transform is not None:
            for s in range(0, pre.shape[1] - fs + 1, fs):
                pre[:, s:s + fs] = transform(pre[:, s:s + fs])
        pre = pre[[0, 2]]
        foc = [self.focus[c](pre[c]) for c in range(2)]
        eog = [self.eog[c](pre[c]) for c in range(2)]
        emg = [self.emg[c](pre[c]) for c in range(2)]
        powers, ratios, low_beta = [], [], []
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            for c in range(2):
                p, r = power_calculation(foc[c], fs)
                ratios.append(r)
                low_beta.append(band_powers(foc[c], fs, [12, 20])[0])
                if use_eog:
                    p = np.concatenate([p, eog_features(eog[c], fs)])
                if use_emg:
                    p = np.concatenate([p, emg_features(preprocess_emg(emg[c], fs), fs)])
                if use_pac:
                    p = np.concatenate([p, pac(foc[c], fs)])
                powers.append(p)
            return (np.nanmean(powers, axis=0)[:, None], np.nanmean(ratios, axis=0),
                    np.nanmean(low_beta))

    def imu_features(self, imu):
        if imu.shape[1] == 3:
            imu = imu.T
        n = len(imu[0])
        L = int(0.5 * self.imu_fs)
        flag = False
        for s in range(0, n, L):
            flag = np.var(imu[0][s:s + L]) > 30
            if flag:
                break
        s = sum(np.mean(np.abs(imu[k] * -0.0005978)) for k in range(3))
        k = -0.014945 if s < 1 else -0.0005978
        x = self.imu[0](imu[1] * k)
        y = self.imu[1](imu[0] * k)
        z = self.imu[2](imu[2] * k)
        return np.array([x.std(), y.std(), z.std(), x.mean(), y.mean(), z.mean()])[:, None], flag


def ppg_features(segment, fs=25):
    out = [ppg_chain(fs)(segment[k]) for k in range(3)]
    return np.array([o.std() for o in out] + [o.mean() for o in out])[:, None]
