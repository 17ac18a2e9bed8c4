"""The brain-component filter bank in numpy/scipy, shared by its tests and its benchmark: the
six kinds of per-channel chains (scipy iirnotch/butter designs, lfilter from lfilter_zi
carried from call to call), the split of a samples-by-six window into EEG, EOG and EMG
components and the frequency-wave band powers (scipy.fft, fftfreq, simpson, dB floored at
1e-7). `transform` is the cleaner applied to whole 125-sample blocks (None: no cleaner)."""
import numpy as np
from scipy.signal import butter

from reference.cleaning import LfilterChain, dc_design, preprocess_data_online
from reference.focus import band_powers, notches

FS = 125
SELECTION = [0, 1, 3, 4]
WAVE_EDGES = [0.5, 4, 8, 13, 30, 40]


def chain_designs(fs=FS):
    """(b, a) sections of each chain kind, in stage order."""
    return {
        "eeg_filters": [dc_design(0.99)] + notches(fs) + [butter(2, [1, 20], "band", fs=fs)],
        "eog_filters": [dc_design(0.9)] + notches(fs) + [butter(2, [0.3, 10], "band", fs=fs)],
        "emg_filters": [dc_design(0.9)] + notches(fs) + [butter(1, 10, "high", fs=fs)],
        "check_filters": [dc_design(0.9)] + notches(fs) + [butter(1, [0.5, 35], "band", fs=fs)],
        "prefilters": [dc_design(0.99)],
        "freq_wave_eeg_filters":
            [dc_design(0.99)] + notches(fs) + [butter(1, [0.5, 40], "band", fs=fs)],
    }


class Block:
    """A cleaner given as a plain function of a block."""

    def __init__(self, fn):
        self.transform = fn


class BrainBank:
    """GetRawBrainComponents in numpy/scipy: one LfilterChain per channel and kind."""

    def __init__(self, fs=FS, transform=None, wave_transform=None):
        self.fs = fs
        designs = chain_designs(fs)
        self.chains = {k: [LfilterChain(d) for _ in range(4)] for k, d in designs.items()}
        self.asr = None if transform is None else Block(transform)
        self.asr_freq_wave = None if wave_transform is None else Block(wave_transform)

    def _pre(self, rows, asr):
        return preprocess_data_online(rows, self.fs, filters=self.chains["prefilters"], asr=asr,
                                      asr_window_len_s=1)

    def filter(self, window):
        pre = self._pre(window["EEG"].T[SELECTION], self.asr)
        c = self.chains
        eeg, eog, emg = [], [], []
        for k in range(4):
            eog.append(c["eog_filters"][k].filter_data(pre[k]))
            eeg.append(c["eeg_filters"][k].filter_data(pre[k]))
            emg.append(c["emg_filters"][k].filter_data(pre[k]))
        return np.array(eeg), np.array(eog), np.array(emg)

    def frequency_wave_filter(self, data):
        pre = self._pre(data[SELECTION], self.asr_freq_wave)
        waves = [[] for _ in range(5)]
        for i in range(4):
            x = self.chains["freq_wave_eeg_filters"][i].filter_data(pre[i]) * 1e-6
            for b, v in enumerate(band_powers(x, self.fs, WAVE_EDGES, normalize=False)):
                waves[b].append(v)
        for w in waves:
            w.append(np.mean(w[:4]))
        return tuple(np.array(w) for w in waves)
