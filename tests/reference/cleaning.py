"""numpy/scipy editions of the online EEG cleaning, shared by the tests and the benchmarks:
the principal-component clamp of the artefact cleaner (numpy.linalg.eigh) and a reference
recording to fit it on, filter chains that carry scipy.signal.lfilter's state from call to
call, and the cleaning step itself."""
import numpy as np
from scipy import signal

from reference.signals import eeg_like


class ClampReference:
    """The artefact cleaner's clamp in numpy: components of the reference's population
    covariance; in a block, a component whose mean square exceeds cutoff**2 times its
    variance is scaled to exactly that mean square."""

    def __init__(self, cutoff=5.0):
        self.cutoff = cutoff

    def fit(self, x):
        x = np.asarray(x, dtype=np.float64)
        centred = x - x.mean(axis=1, keepdims=True)
        cov = centred @ centred.T / x.shape[1]
        lam, vec = np.linalg.eigh(cov)
        self.lam = np.maximum(lam, 0.0)
        self.vec = vec
        return self

    def clamped(self, block):
        """Indices of the components the block exceeds."""
        y = self.vec.T @ (block - block.mean(axis=1, keepdims=True))
        return np.flatnonzero(np.mean(y * y, axis=1) > self.cutoff ** 2 * self.lam)

    def transform(self, block):
        block = np.asarray(block, dtype=np.float64)
        m = block.mean(axis=1, keepdims=True)
        y = self.vec.T @ (block - m)
        ms = np.mean(y * y, axis=1)
        limit = self.cutoff ** 2 * self.lam
        over = ms > limit
        if not over.any():
            return block.copy()
        y[over] *= np.sqrt(limit[over] / ms[over])[:, None]
        return m + self.vec @ y


class LfilterChain:
    """A chain of (b, a) sections filtered with scipy.signal.lfilter, each from
    lfilter_zi(b, a) (the windowed filters' initial state) and carrying its state on."""

    def __init__(self, designs):
        self.designs = [(np.asarray(b, float), np.asarray(a, float)) for b, a in designs]
        self.zi = [signal.lfilter_zi(b, a) for b, a in self.designs]

    def filter_data(self, x):
        for k, (b, a) in enumerate(self.designs):
            x, self.zi[k] = signal.lfilter(b, a, x, zi=self.zi[k])
        return x


def dc_design(alpha=0.99):
    return [1.0, -1.0], [1.0, -alpha]


def preprocess_data_online(data, fs, channels=None, filters=None, asr=None,
                           asr_window_len_s=2):
    """The online cleaning step written out with numpy."""
    out = np.zeros(data.shape)
    for r in range(data.shape[0]):
        out[r] = data[r] if filters is None else filters[r].filter_data(data[r, :])
    if asr is not None:
        step = int(fs * asr_window_len_s)
        for i in range(0, data.shape[1], step):
            if i + step > data.shape[1]:
                break
            out[:, i:i + step] = asr.transform(out[:, i:i + step])
    return out if channels is None else out[channels, :]


def mixed_reference(seconds=80, seed=3, scales=(1.0, 2.0, 4.0, 8.0), fs=125):
    """Four channels of EEG-like noise mixed by a fixed matrix, with components of well
    separated variance."""
    rng = np.random.default_rng(seed)
    sources = eeg_like(seconds, fs, channels=len(scales), seed=seed, offset=0.0, step=0.0,
                       hum_hz=40.0)
    sources = sources - sources.mean(axis=1, keepdims=True)
    sources = sources / sources.std(axis=1, keepdims=True) * np.array(scales)[:, None]
    q, _ = np.linalg.qr(rng.standard_normal((len(scales), len(scales))))
    return q @ sources + 100.0
