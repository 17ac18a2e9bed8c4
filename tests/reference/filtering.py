"""scipy references of the windowed filters, shared by tests/utils and
bench/bench_window_filters.py: a chain of scipy.signal.lfilter calls per channel, each filter
carrying its own zi from one chunk to the next, and the samples-by-channels windows the
decoders and the recorder deliver, filtered column by column."""
import numpy as np
from scipy import signal


def notch_bandpass_designs(fs):
    """The real-time EEG chain: a 50 Hz notch (Q 30), then an order-4 0.5-40 Hz band-pass."""
    return [signal.iirnotch(50, 30, fs), signal.butter(4, [0.5, 40], "band", fs=fs)]


class LfilterChain:
    """One channel's filters, each lfilter starting from lfilter_zi(b, a) * scale (the state
    the windowed filter classes start from) and carrying its zi across chunks."""

    def __init__(self, designs, scale=1.0):
        self.designs = [(np.asarray(b, float), np.asarray(a, float)) for b, a in designs]
        self.zs = [signal.lfilter_zi(b, a) * scale for b, a in self.designs]

    def filter(self, x):
        x = np.asarray(x, dtype=float)
        if x.size == 0:
            # scipy hands back uninitialised memory as the final state of an empty chunk;
            # the windowed filters keep their state instead.
            return x
        for k, (b, a) in enumerate(self.designs):
            x, self.zs[k] = signal.lfilter(b, a, x, zi=self.zs[k])
        return x


def filter_columns(chains, window):
    """One samples-by-channels window, column c through chains[c]; the results stacked back
    as samples by channels."""
    return np.column_stack([chain.filter(window[:, c]) for c, chain in enumerate(chains)])


def windows(x, length):
    """Consecutive windows of `length` samples of a samples-by-channels recording (views)."""
    return [x[i:i + length] for i in range(0, x.shape[0], length)]
