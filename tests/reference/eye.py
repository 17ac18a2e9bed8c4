"""EOG-like forehead signals and numpy/scipy transcriptions of the lateral-gaze detection,
shared by the tests of the eye-event modules and bench/bench_eye_events.py.

The forehead pair LF5 (left) and RF6 (right) carries the corneo-retinal potential of the eyes:
a look to the left drives LF5 up and RF6 down (and the reverse for a look to the right), held
while the gaze stays there and undone by the return saccade. On top come EEG-like background,
mains hum and slow drift."""
import copy

import numpy as np
from scipy.signal import butter, filtfilt, find_peaks, iirnotch, lfilter, lfilter_zi

from reference.signals import eeg_like, scale

FS = 125

# Directions as the gaze functions code them.
LEFTWARD, RIGHTWARD, UNKNOWN = 1, -1, 0


def saccade_steps(n, movements, fs=FS, rise_s=0.05):
    """The eye potential of a series of looks: (start s, direction, amplitude, hold s) each, a
    smooth rise over rise_s to +-amplitude (positive for a left look on LF5), held, then back."""
    t = np.arange(n) / fs
    left = np.zeros(n)
    for start, direction, amplitude, hold in movements:
        def edge(t0):
            return 0.5 * (1 - np.cos(np.pi * np.clip((t - t0) / rise_s, 0, 1)))
        left += direction * amplitude * (edge(start) - edge(start + hold))
    return left


def eog_pair(seconds=20.0, movements=(), seed=0, background=0.15, fs=FS):
    """(LF5, RF6) in microvolts: the looks of `movements` (see saccade_steps) in mirror image on
    the two channels, over EEG-like background scaled by `background` (its hum and drift
    included) and independent on each side."""
    n = int(round(seconds * fs))
    eye = saccade_steps(n, movements, fs)
    lf5 = eye + background * eeg_like(seconds=seconds, fs=fs, seed=seed)
    rf6 = -0.9 * eye + background * eeg_like(seconds=seconds, fs=fs, seed=seed + 1000)
    return lf5, rf6


def looks(seconds, seed, every=(2.0, 4.0), amplitude=(60.0, 200.0), hold=(0.4, 1.2)):
    """A random series of left and right looks for eog_pair, one every few seconds."""
    rng = np.random.default_rng(seed)
    out, t = [], 1.0
    while t < seconds - 2.5:
        out.append((t, int(rng.choice([LEFTWARD, RIGHTWARD])), float(rng.uniform(*amplitude)),
                    float(rng.uniform(*hold))))
        t += float(rng.uniform(*every))
    return out


# ---- gaze_finder, transcribed ----------------------------------------------------------------

def lateral_gaze_direction(eogl, eogr):
    peak_idx = np.argmax(-(eogl * eogr))
    l, r = np.sign(eogl[peak_idx]), np.sign(eogr[peak_idx])
    if l > 0 and r < 0:
        return LEFTWARD
    if l < 0 and r > 0:
        return RIGHTWARD
    return UNKNOWN


def candidate_eye_movements(eogl_seg, eogr_seg, fs, window_start=0, min_duration=0.25,
                            max_duration=3.0, min_threshold_amp=50, max_threshold_amp=250,
                            soft_zc_threshold=0):
    out = []
    virtual_seg = -(eogl_seg * eogr_seg)
    vmin, vmax = min_threshold_amp ** 2, max_threshold_amp ** 2
    zc = np.where(np.diff(np.sign(eogl_seg - soft_zc_threshold)))[0]
    for k in range(len(zc) - 1):
        zc0, zc1 = zc[k], zc[k + 1]
        duration = (zc1 - zc0) / fs
        if duration < min_duration or duration > max_duration:
            continue
        inner = slice(zc0 + 1, zc1 - 1)
        swing = np.max(virtual_seg[inner])
        if swing < vmin or swing > vmax:
            continue
        lp, rp = np.max(np.abs(eogl_seg[inner])), np.max(np.abs(eogr_seg[inner]))
        if lp < min_threshold_amp or lp > max_threshold_amp:
            continue
        if rp < min_threshold_amp or rp > max_threshold_amp:
            continue
        with np.errstate(invalid="ignore", divide="ignore"):
            corr = np.corrcoef(eogl_seg[inner], eogr_seg[inner])[0, 1]
        if corr > -0.5:
            continue
        out.append([zc0 / fs + window_start, zc1 / fs + window_start])
    return np.array(out)


class LfilterStage:
    """One windowed filter as scipy runs it: lfilter from the kept state, unscaled lfilter_zi
    at first."""

    def __init__(self, b, a):
        self.b, self.a = b, a
        self.z = lfilter_zi(b, a)

    def __call__(self, x):
        y, self.z = lfilter(self.b, self.a, x, zi=self.z)
        return y


class GazeChains:
    """The three chains of gaze_finder as scipy lfilter stages, from their initial state, run
    as the steps read: each stage called on each channel in turn."""

    def __init__(self):
        self.base = [LfilterStage(*iirnotch(60, 12, 125)), LfilterStage(*iirnotch(50, 10, 125))]
        self.left = [LfilterStage(*butter(2, [0.3, 10], btype="band", fs=125))]
        self.right = [LfilterStage(*butter(2, [0.3, 10], btype="band", fs=125))]

    @staticmethod
    def run(stages, x):
        for s in stages:
            x = s(x)
        return x

    def filter_window(self, eogl, eogr):
        """(left, right) through the notch chain in turn, then each through its band-pass,
        after taking out each channel's mean."""
        eogl = eogl - np.mean(eogl)
        eogr = eogr - np.mean(eogr)
        return (self.run(self.base, eogl), self.run(self.base, eogr),
                self.run(self.left, eogl), self.run(self.right, eogr))

    def band_preview(self, eogl, eogr):
        """The band-passed pair of a window as the next filter_window will give it, the
        chains left as they are."""
        return (self.run(copy.deepcopy(self.left), eogl - np.mean(eogl)),
                self.run(copy.deepcopy(self.right), eogr - np.mean(eogr)))


class GazeChainsJoint:
    """The same chains as a numpy/scipy user writes them for speed: both channels demeaned
    into one preallocated two-row buffer, whose rows end to end are the one signal the notch
    chain filters (each notch one lfilter call over both channels), and both rows through the
    band-pass in one two-row lfilter call, the states carried. `left` and `right` show the
    band-pass states (the rows of the two-row state) for reading."""

    def __init__(self):
        self.base = [LfilterStage(*iirnotch(60, 12, 125)), LfilterStage(*iirnotch(50, 10, 125))]
        self.b, self.a = butter(2, [0.3, 10], btype="band", fs=125)
        self.left, self.right = [LfilterStage(self.b, self.a)], [LfilterStage(self.b, self.a)]
        self.z = np.vstack([self.left[0].z, self.right[0].z])
        self.buf = np.empty((2, 0))

    def filter_window(self, eogl, eogr):
        n = len(eogl)
        if self.buf.shape[1] != n:
            self.buf = np.empty((2, n))
        buf = self.buf
        np.subtract(eogl, np.mean(eogl), out=buf[0])
        np.subtract(eogr, np.mean(eogr), out=buf[1])
        base = buf.reshape(-1)
        for s in self.base:
            base = s(base)
        band, self.z = lfilter(self.b, self.a, buf, zi=self.z)
        self.left[0].z, self.right[0].z = self.z
        return base[:n], base[n:], band[0], band[1]

    def band_preview(self, eogl, eogr):
        return tuple(lfilter(self.b, self.a, np.vstack([eogl - np.mean(eogl),
                                                          eogr - np.mean(eogr)]), zi=self.z)[0])


def detect_gaze(chains, eogl, eogr, fs, group_endpoints, groupings, prev_endpoint_timestamp,
                window_time_offset=0, min_dist_from_prev=0.75, min_duration=0.25,
                max_duration=3.0, min_threshold_amp=100, max_threshold_amp=250,
                soft_zc_threshold=0):
    eogl_base, eogr_base, eogl, eogr = chains.filter_window(eogl, eogr)
    window_start = window_time_offset - len(eogl) / fs
    cands = candidate_eye_movements(eogl, eogr, fs, window_start, min_duration=min_duration,
                                    max_duration=max_duration,
                                    min_threshold_amp=min_threshold_amp,
                                    max_threshold_amp=max_threshold_amp,
                                    soft_zc_threshold=soft_zc_threshold)
    gaze_ids = []
    if len(cands) == 0:
        return gaze_ids, group_endpoints, groupings, prev_endpoint_timestamp
    for t0, t1 in cands:
        if t0 - prev_endpoint_timestamp >= min_dist_from_prev:
            if len(group_endpoints) > 0:
                groupings.append([group_endpoints[0][0], group_endpoints[-1][1]])
            start = max(0, int((t0 - window_start) * fs))
            stop = int((t1 - window_start) * fs)
            dl = eogl_base[start:stop] - eogl_base[start:stop][0]
            dr = eogr_base[start:stop] - eogr_base[start:stop][0]
            gaze_ids.append(lateral_gaze_direction(dl, dr))
            group_endpoints = [[t0, t1]]
            prev_endpoint_timestamp = t1
        elif len(group_endpoints) > 0 and t1 <= group_endpoints[-1][-1]:
            continue
        else:
            group_endpoints.append([t0, t1])
            prev_endpoint_timestamp = t1
    return gaze_ids, group_endpoints, groupings, prev_endpoint_timestamp


def assert_clear_of_thresholds(l, r, fs, bounds, margin):
    """Every quantity the candidate search compares lies farther than `margin` (relative)
    from its bound, so rounding of the filters cannot move a decision."""
    level = bounds.get("soft_zc_threshold", 0)
    s = scale(l)
    assert np.min(np.abs(l - level)) > margin * s
    zc = np.where(np.diff(np.sign(l - level)))[0]
    lo, hi = bounds["min_threshold_amp"], bounds["max_threshold_amp"]
    for z0, z1 in zip(zc[:-1], zc[1:]):
        d = (z1 - z0) / fs
        if d < bounds["min_duration"] or d > bounds["max_duration"] or z1 - z0 <= 2:
            continue
        inner = slice(z0 + 1, z1 - 1)
        for v, a, b in ((np.max(-(l[inner] * r[inner])), lo ** 2, hi ** 2),
                        (np.max(np.abs(l[inner])), lo, hi), (np.max(np.abs(r[inner])), lo, hi)):
            assert min(abs(v - a), abs(v - b)) > margin * max(a, b)
        c = np.corrcoef(l[inner], r[inner])[0, 1]
        assert abs(c + 0.5) > margin


# ---- gaze_tracker, transcribed ---------------------------------------------------------------

def tracker_gaze(lf5_data, rf6_data):
    """(code, peak index or None, left and right band-passed differences there)."""
    fs = 125
    l = np.diff(lf5_data)
    r = np.diff(rf6_data)
    b, a = butter(2, [0.5, 4], btype="bandpass", fs=fs)
    l = filtfilt(b, a, l)
    r = filtfilt(b, a, r)
    eog = -1 * l * r
    peaks, _ = find_peaks(eog, distance=int(0.3 * fs), height=2 * np.std(eog),
                          prominence=2 * np.std(eog))
    if len(peaks) == 0:
        return UNKNOWN, None, None, None
    k = peaks[0]
    dl, dr = np.sign(l[k]), np.sign(r[k])
    code = UNKNOWN
    if dl > 0 and dr < 0:
        code = LEFTWARD
    elif dl < 0 and dr > 0:
        code = RIGHTWARD
    return code, k, l[k], r[k]


# ---- gesture, transcribed --------------------------------------------------------------------

class GestureChains(GazeChains):
    """The gesture module's chains: the same notches, then a DC blocker (alpha 0.99) and a
    first-order 10 Hz low-pass per channel, all from their initial states."""

    def __init__(self):
        super().__init__()
        self.left = [LfilterStage(np.array([1.0, -1.0]), np.array([1.0, -0.99])),
                     LfilterStage(*butter(1, 10, btype="low", fs=125))]
        self.right = [LfilterStage(np.array([1.0, -1.0]), np.array([1.0, -0.99])),
                      LfilterStage(*butter(1, 10, btype="low", fs=125))]


def detect_gaze_gesture(chains, eogl, eogr, fs, min_dist_from_prev=0.75, min_duration=0.25,
                        max_duration=3.0, min_threshold_amp=100, max_threshold_amp=250,
                        soft_zc_threshold=0):
    """The gesture edition: (codes, printed lines)."""
    lines = []
    eogl = eogl - np.mean(eogl)
    eogr = eogr - np.mean(eogr)
    eogl_base = chains.run(chains.base, eogl)
    eogr_base = chains.run(chains.base, eogr)
    eogl = chains.run(chains.left, eogl)
    eogr = chains.run(chains.right, eogr)
    zc = np.where(np.diff(np.sign(eogl - soft_zc_threshold)))[0]
    lines.append(f"zero_crossing_points:  {zc}")
    for z0, z1 in zip(zc[:-1], zc[1:]):
        lines.append(f"Max biên độ np.max(np.abs(eogl_seg[zc0:zc1])):  "
                     f"{np.max(np.abs(eogl[z0:z1]))}")
    cands = candidate_eye_movements(eogl, eogr, fs, 0, min_duration=min_duration,
                                    max_duration=max_duration,
                                    min_threshold_amp=min_threshold_amp,
                                    max_threshold_amp=max_threshold_amp,
                                    soft_zc_threshold=soft_zc_threshold)
    lines.append(f"CANDIDATE NUM:  {len(cands)}")
    gaze_ids, group_endpoints, prev = [], [], 0
    for t0, t1 in cands:
        if t0 - prev >= min_dist_from_prev or prev == 0:
            start = max(0, int(t0 * fs))
            stop = int(t1 * fs)
            dl = eogl_base[start:stop] - eogl_base[start:stop][0]
            dr = eogr_base[start:stop] - eogr_base[start:stop][0]
            lines.append(f"eogl_deflection_data, eogr_deflection_data:  {dl.shape} {dr.shape}")
            gaze_ids.append(lateral_gaze_direction(dl, dr))
            group_endpoints = [[t0, t1]]
            prev = t1
        elif len(group_endpoints) > 0 and t1 <= group_endpoints[-1][-1]:
            continue
        else:
            group_endpoints.append([t0, t1])
            prev = t1
    return gaze_ids, lines
