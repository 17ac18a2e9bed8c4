"""A Python model of the muscle-event state machine over scipy's filters and band powers, for
the tests of emg_events: the whole state after each window, from the same windows."""
import numpy as np
from scipy.signal import butter, filtfilt, iirnotch

from reference.spectra import band_powers as band_powers_reference

THRESHOLD, COMPARE, TREND_LEN, DECAY, NOISE, CHANNELS = 2, 1.09, 2, 3, 150, 4


def clean_emg(row, fs):
    b, a = iirnotch(60, 12, fs)
    notched = filtfilt(b, a, row)
    b, a = butter(2, 20, btype="high", fs=fs)
    return filtfilt(b, a, notched)


class MuscleModel:
    def __init__(self):
        self.trends = [[] for _ in range(CHANNELS)]
        self.references = [None] * CHANNELS
        self.scaled = np.zeros(CHANNELS)
        self.decays = [DECAY] * CHANNELS

    def step(self, rows, fs):
        cleaned = [clean_emg(np.asarray(r, dtype=float), fs) for r in rows]
        with np.errstate(all="ignore"):
            for c, row in enumerate(cleaned):
                bp = np.float64(band_powers_reference(row, fs, [20, fs / 2], False)[0])
                trend = self.trends[c]
                if len(trend) < TREND_LEN:
                    trend.append(bp)
                else:
                    trend[:-1] = trend[1:]
                    trend[-1] = bp
                mask = 1 if np.max(np.abs(row)) > 10 else 0
                if self.references[c] is None:
                    self.references[c] = bp
                scaled = bp / self.references[c]
                self.scaled[c] = scaled * mask
                if scaled < THRESHOLD or self.decays[c] <= 0:
                    self.references[c] = min(trend)
                    self.decays[c] = DECAY
                self.decays[c] -= 1
            s = self.scaled
            if not (np.any(s >= THRESHOLD) and not np.any(s >= NOISE)):
                return False, "unknowned"
            ratio = np.float64(s[0]) / np.float64(s[1])
            if s[0] > THRESHOLD and s[1] > THRESHOLD and 1 / COMPARE <= ratio <= COMPARE:
                return True, "both"
            if s[0] > THRESHOLD and ratio > COMPARE:
                return True, "left"
            if s[1] > THRESHOLD and ratio < 1 / COMPARE:
                return True, "right"
            return True, "unknowned"
