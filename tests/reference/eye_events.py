"""numpy/scipy transcriptions of the online eye-event detectors (blinks; gaze behind the quality
gate) and of the gaze quality stand-in's features, ear-side EOG signals with blinks and a
forehead session with quiet stretches and a muscle burst, shared by the eye-event tests and
bench/bench_eye_events.py."""

import numpy as np

FS = 125


def sqc_features(x, fs):
    """The gaze quality stand-in's six features of a window, in numpy."""
    x = np.asarray(x, dtype=np.float64)
    power = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(len(x), 1 / fs)
    total = power[(f >= 0.5) & (f <= 35)].sum()
    low = power[(f >= 0.5) & (f <= 4)].sum()
    high = power[(f >= 15) & (f <= 35)].sum()
    return np.array([
        np.std(x),
        np.max(np.abs(x)),
        np.mean(np.abs(np.diff(x))),
        np.sum(x[:-1] * x[1:] < 0) / (len(x) / fs),
        low / total if total != 0 else 0.0,
        high / total if total != 0 else 0.0,
    ])


# ---- blinks on the ear-side pair ------------------------------------------------------------

def blink_pair(seconds=20.0, blinks=(), seed=0, background=0.15, fs=FS):
    """(OTEL, OTER) raw samples in microvolts: each blink (time s, amplitude uV, width s) a
    smooth negative dip on both sides (the detector negates its input), the right side a little
    smaller and later, over EEG-like background (hum, drift and an electrode step included)
    scaled by `background` and independent on each side."""
    from reference.signals import eeg_like

    n = int(round(seconds * fs))
    t = np.arange(n) / fs
    left = background * eeg_like(seconds=seconds, fs=fs, seed=seed)
    right = background * eeg_like(seconds=seconds, fs=fs, seed=seed + 500)
    for at, amplitude, width in blinks:
        for side, gain, lag in ((left, 1.0, 0.0), (right, 0.85, 0.008)):
            u = np.clip((t - at - lag) / width, 0.0, 1.0)
            side -= gain * amplitude * np.sin(np.pi * u) ** 2
    return left, right


def blink_train(seconds, seed, every=(1.5, 4.0), amplitude=(250.0, 420.0), width=(0.2, 0.35)):
    """A random series of blinks for blink_pair, one every few seconds."""
    rng = np.random.default_rng(seed)
    out, t = [], 1.0
    while t < seconds - 1.0:
        out.append((t, float(rng.uniform(*amplitude)), float(rng.uniform(*width))))
        t += float(rng.uniform(*every))
    return out


def virtual_channel(l, r):
    return np.mean(np.vstack([l, r]), axis=0)


def candidate_blink_region(eogl, eogr, amplitude_std_dev_thresh=50):
    return bool(np.std(virtual_channel(eogl, eogr)) >= amplitude_std_dev_thresh)


def get_consective_inds(inds):
    if len(inds) == 0:
        return []
    runs, current = [], [inds[0]]
    for x in inds[1:]:
        if x == current[-1] + 1:
            current.append(x)
        else:
            runs.append(current)
            current = [x]
    runs.append(current)
    return runs


def get_blink_peak_inds(eogl_seg, eogr_seg, fs, start_idx=0, min_blink_amp=100,
                        max_blink_amp=400, min_blink_prominence=125, lr_correlation_thresh=0.6,
                        margins=None):
    """The blink peaks, in numpy and scipy. `margins`, a list, receives each compared quantity's
    distance from its limit, relative to the limit's scale (fixtures keep them clear)."""
    import warnings

    from scipy.signal import peak_prominences

    v = virtual_channel(eogl_seg, eogr_seg)
    above = np.where(v >= min_blink_amp)[0]
    if margins is not None and len(v):
        margins.append(np.min(np.abs(v - min_blink_amp)) / min_blink_amp)
    candidates = [run[int(np.argmax(v[run]))] for run in get_consective_inds(list(above))]
    if not candidates:
        return []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        prominences = peak_prominences(v, candidates)[0]
    out, corr = [], None
    for p, prom in zip(candidates, prominences):
        if margins is not None:
            margins.append(abs(prom - min_blink_prominence) / min_blink_prominence)
        if prom < min_blink_prominence:
            continue
        if margins is not None:
            margins.append(min(abs(eogl_seg[p] - max_blink_amp),
                               abs(eogr_seg[p] - max_blink_amp)) / max_blink_amp)
        if eogl_seg[p] > max_blink_amp or eogr_seg[p] > max_blink_amp:
            continue
        if corr is None:
            corr = np.corrcoef(eogl_seg, eogr_seg)[0, 1]
            if margins is not None:
                margins.append(abs(corr - lr_correlation_thresh))
        if corr < lr_correlation_thresh:
            continue
        out.append(start_idx + p)
    return out


def blink_chain(fs=FS):
    """The blink detector's filters as scipy coefficients, each with lfilter_zi's state."""
    from scipy.signal import butter, iirnotch, lfilter_zi

    stages = [iirnotch(60, 12, fs), iirnotch(50, 10, fs), butter(2, [0.1, 10], "band", fs=fs)]
    return [[b, a, lfilter_zi(b, a)] for b, a in stages]


class BlinkFinder:
    """The online blink detector in numpy/scipy: lfilter stages carrying their state, full
    histories, regions and detections as the package's BlinkFinder keeps them. `margins`
    collects the distances of every thresholded quantity from its limit."""

    def __init__(self, fs=FS):
        self.fs = fs
        self.left_chain, self.right_chain = blink_chain(fs), blink_chain(fs)
        self.eogl_hist, self.eogr_hist = [], []
        self.regions, self.detected = [], []
        self.margins = []

    @staticmethod
    def _filter(chain, x):
        from scipy.signal import lfilter

        for stage in chain:
            x, stage[2] = lfilter(stage[0], stage[1], x, zi=stage[2])
        return x

    def get_blink(self, otel, oter):
        left = np.array(otel) * -1
        right = np.array(oter) * -1
        self.eogl_hist.extend(self._filter(self.left_chain, left).tolist())
        self.eogr_hist.extend(self._filter(self.right_chain, right).tolist())
        n = int(0.25 * self.fs)
        spread = np.std(virtual_channel(self.eogl_hist[-n:], self.eogr_hist[-n:]))
        self.margins.append(abs(spread - 50) / 50)
        if spread >= 50:
            midpoint = int(len(self.eogl_hist) - 0.25 * self.fs / 2)
            ext = int(1 / 2 * self.fs)
            self.regions.append([midpoint - ext if midpoint - ext > 0 else 0, midpoint + ext])
        expired = []
        for start, end in self.regions:
            if len(self.eogl_hist) >= end:
                expired.append([start, end])
                found = get_blink_peak_inds(np.array(self.eogl_hist[start:end]),
                                            np.array(self.eogr_hist[start:end]), self.fs,
                                            start_idx=start, lr_correlation_thresh=0.5,
                                            margins=self.margins)
                for p in found:
                    if not self.detected or p > self.detected[-1]:
                        self.detected.append(p)
        for e in expired:
            self.regions.remove(e)


class BlinkStream:
    """The online blink detector as a numpy/scipy user writes it for speed: both channels
    through each lfilter stage in one two-row call (states carried), the histories in one
    two-row buffer that doubles when full, the blink test as a dot product of the newest
    stretch, the same regions and detections as BlinkFinder."""

    def __init__(self, fs=FS, capacity=1 << 12):
        self.fs = fs
        self.stages = [[b, a, np.vstack([z, z])] for b, a, z in blink_chain(fs)]
        self.hist = np.empty((2, capacity))
        self.n = 0
        self.regions, self.detected = [], []
        self.tested = int(0.25 * fs)
        self.half = 0.25 * fs / 2
        self.extension = int(1 / 2 * fs)

    def get_blink(self, otel, oter):
        from scipy.signal import lfilter

        x = np.array([otel, oter], dtype=np.float64)
        x *= -1
        for stage in self.stages:
            x, stage[2] = lfilter(stage[0], stage[1], x, zi=stage[2])
        m = x.shape[1]
        if self.n + m > self.hist.shape[1]:
            grown = np.empty((2, max(2 * self.hist.shape[1], self.n + m)))
            grown[:, :self.n] = self.hist[:, :self.n]
            self.hist = grown
        self.hist[:, self.n:self.n + m] = x
        self.n += m
        tail = self.hist[:, max(self.n - self.tested, 0):self.n]
        # std((l + r) / 2) >= 50, squared and without the halving: sum of squared
        # deviations of l + r against (2 * 50)^2 per sample.
        s = tail[0] + tail[1]
        s -= s.mean()
        if s @ s >= 1e4 * len(s):
            midpoint = int(self.n - self.half)
            start = midpoint - self.extension
            self.regions.append([start if start > 0 else 0, midpoint + self.extension])
        if self.regions and self.regions[0][1] <= self.n:
            expired = []
            for start, end in self.regions:
                if self.n >= end:
                    expired.append([start, end])
                    for p in get_blink_peak_inds(self.hist[0, start:end], self.hist[1, start:end],
                                                 self.fs, start_idx=start,
                                                 lr_correlation_thresh=0.5):
                        if not self.detected or p > self.detected[-1]:
                            print("\nBlink detected\n")
                            self.detected.append(p)
            for e in expired:
                self.regions.remove(e)


# ---- the online gaze detector with its quality gate ------------------------------------------

def sqc_preprocess(x, fs=FS):
    """The gaze detector's quality preprocessing of windows along the last axis: the window's
    mean removed, signal_tools.base_filter's three zero-phase notches (60, 50 and 25 Hz), then
    preprocess_sqc_data's causal 0.5-35 Hz band-pass from rest."""
    from scipy.signal import butter, filtfilt, iirnotch, lfilter

    x = np.asarray(x, dtype=np.float64)
    x = x - np.mean(x, axis=-1, keepdims=True)
    for w0, q in ((60, 12), (50, 10), (25, 5)):
        b, a = iirnotch(w0, q, fs)
        x = filtfilt(b, a, x, axis=-1)
    b, a = butter(1, [0.5 / (fs / 2), 35 / (fs / 2)], btype="band")
    return lfilter(b, a, x, axis=-1)


class GazeFinder:
    """eye_gesture's GazeFinder in numpy/scipy: both channels' quality preprocessing in one
    two-row pass, the gate by their correlation, otherwise the quality stand-in (`quality`, a
    models.standins.GazeQuality, with the feature `means` and `stds`) on each channel's
    features, and reference.eye.detect_gaze over scipy chains on usable windows. `margins`
    collects the distance of the correlation from the gate and of each model output from
    0.5, where rounding decides, and `searched` the band-passed pairs the candidate search
    sees (both only with `record`); `outcomes` counts the windows passed by correlation,
    passed by the model and refused. With `two_rows` false each channel is preprocessed on
    its own, the steps as they read."""

    def __init__(self, quality, means, stds, params, chains=None, record=True, two_rows=True):
        from reference import eye

        self.quality, self.means, self.stds = quality, means, stds
        self.params = dict(params)
        self.min_dist = self.params.pop("min_dist_from_prev")
        self.chains = eye.GazeChainsJoint() if chains is None else chains
        self.group_endpoints, self.groupings = [], []
        self.prev_endpoint_timestamp = -self.min_dist
        self.detections, self.i_segment = [], 0
        self.record, self.two_rows = record, two_rows
        self.margins = []
        self.outcomes = {"correlation": 0, "model": 0, "refused": 0}
        self.searched = []  # the band-passed pairs detect_gaze searched

    def get_gaze(self, lf5_data, rf6_data):
        from reference import eye

        if self.two_rows:
            sqc = sqc_preprocess(np.vstack([lf5_data, rf6_data]))
        else:
            sqc = [sqc_preprocess(lf5_data), sqc_preprocess(rf6_data)]
        corr = np.corrcoef(sqc[0], sqc[1])[0, 1]
        if self.record:
            self.margins.append(abs(corr + 0.6))
        if corr < -0.6:
            self.outcomes["correlation"] += 1
        else:
            rounded = []
            for x in sqc:
                z = ((sqc_features(x, FS) - self.means) / self.stds).astype(np.float32)
                p = self.quality.reference(z)
                if self.record:
                    self.margins.append(abs(p - 0.5))
                rounded.append(np.round(p))
            if any(r != 0 for r in rounded):
                self.outcomes["refused"] += 1
                print("Left/Right EOG channels not stable for gaze detection")
                return
            self.outcomes["model"] += 1
        offset = self.i_segment / FS
        # The band-passed pair the candidate search will see, from copies of the chains.
        if self.record:
            self.searched.append(self.chains.band_preview(lf5_data, rf6_data))
        gazes, self.group_endpoints, self.groupings, self.prev_endpoint_timestamp = \
            eye.detect_gaze(self.chains, lf5_data, rf6_data, FS, self.group_endpoints,
                            self.groupings, self.prev_endpoint_timestamp, offset,
                            self.min_dist, **self.params)
        if gazes:
            label = {1: "Leftward Gaze", -1: "Rightward Gaze", 0: "Unknown Gaze"}[gazes[-1]]
            print(f"Gaze detected at time t= {offset}: {label}")
            self.detections.append([offset, label])


def gaze_session(seconds=60.0, seed=0, quiet=((14.0, 24.0),), burst=(27.0, 34.0),
                 burst_uv=150.0):
    """(LF5, RF6) in microvolts for the gaze detector behind its gate: looks every few seconds
    (reference.eye.looks) except in the `quiet` stretches, where the two channels carry
    independent background only and the quality model has to judge them, and a 20-45 Hz
    muscle burst of `burst_uv` on RF6 over `burst` (s), which spoils the channels'
    anti-correlation and the right channel's quality."""
    from scipy.signal import butter, filtfilt

    from reference import eye

    moves = [m for m in eye.looks(seconds, seed)
             if not any(a - 1.5 <= m[0] <= b for a, b in quiet)]
    lf5, rf6 = eye.eog_pair(seconds, moves, seed=seed)
    t = np.arange(len(lf5)) / FS
    b, a = butter(4, [20, 45], btype="band", fs=FS)
    noise = filtfilt(b, a, np.random.default_rng(seed + 7).standard_normal(len(lf5)))
    rf6 = rf6 + burst_uv * noise / np.std(noise) * ((t >= burst[0]) & (t < burst[1]))
    return lf5, rf6


def gaze_windows(lf5, rf6, n=500, stride=62):
    """Overlapping windows of a stream as its feeder cuts them: (LF5, RF6, end sample)."""
    return [(lf5[e - n:e], rf6[e - n:e], e) for e in range(n, len(lf5) + 1, stride)]
