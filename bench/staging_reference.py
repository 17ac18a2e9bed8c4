"""The sleep staging of an epoch as a numpy/scipy user writes it for speed, the reference the
staging benchmarks judge against (bench_sleep_staging.py, bench_sleep_onset.py): the same
steps as the transcription in tests/reference/staging.py, but every step over the four
staging channels at once (each filter one scipy.signal.lfilter call over a block of channels,
one state column per channel; the spectrogram, band powers, Welch spectra and statistics
along the samples of that block), the filter designs, Simpson weights and band selections
made once, no work whose result nothing reads (the EMG values come out 0 and 0), and the
interpreters driven directly through their native set_tensor, invoke and get_tensor, tensor
indices and shapes read once. Only what the model defines one channel or one row at a time
stays a loop: scipy's find_peaks per channel, the quality model per window row, the network
per channel (its input has a batch of one) and the fusion of the channels' results."""
import numpy as np
import scipy.signal
from reference.cleaning import dc_design
from reference.quality import BANDS, EEG_FS, check_designs
from reference.staging import EEG_NAMES, component_designs, rem_rescale, shape_onset, smooth
from scipy.special import entr
from scipy.fft import fftfreq
from scipy.integrate import simpson

CHANNELS = 4  # otel, oter, lf5, rf6: the order the staging walks its channels in


class Integrals:
    """Simpson's rule over bands of a real spectrum of length-n rows, as one product with
    weights made once: the columns are the integrals of |rfft| over the frequencies kept
    (0 to fs/2 as fftfreq gives them, or `keep`) and over each band within them."""

    def __init__(self, n, fs, bands, keep=None):
        freqs = fftfreq(n, 1 / fs)
        lo, hi = keep if keep else (0.0, fs / 2)
        kept = np.flatnonzero((freqs >= lo) & (freqs <= hi))
        self.start, self.stop = kept[0], kept[-1] + 1  # fftfreq's kept bins are rfft's
        f = freqs[self.start:self.stop]
        columns = [np.ones(f.size)] + [((f >= b_lo) & (f <= b_hi)).astype(float)
                                       for b_lo, b_hi in bands]
        self.weights = np.zeros((f.size, len(columns)))
        for j, mask in enumerate(columns):
            sel = np.flatnonzero(mask)
            # Simpson's rule is linear in the samples: the weights are its values on the
            # unit vectors.
            self.weights[sel, j] = simpson(np.eye(sel.size), x=f[sel], axis=-1)

    def __call__(self, magnitudes):
        """(total, band, band, ...) per row of the spectrum's magnitudes."""
        return magnitudes[:, self.start:self.stop] @ self.weights


class ZeroPhase:
    """scipy.signal.filtfilt (odd extension of 3 x the filter's length, lfilter forwards and
    backwards, each from lfilter_zi scaled by the first sample) along the rows of a block,
    with lfilter_zi worked out once."""

    def __init__(self, design):
        self.b, self.a = (np.asarray(c, float) for c in design)
        self.edge = 3 * max(len(self.a), len(self.b))
        self.zi = scipy.signal.lfilter_zi(self.b, self.a)

    def __call__(self, x):
        edge = self.edge
        first, last = x[:, :1], x[:, -1:]
        ext = np.concatenate([2 * first - x[:, edge:0:-1], x,
                              2 * last - x[:, -2:-(edge + 2):-1]], axis=1)
        y, _ = scipy.signal.lfilter(self.b, self.a, ext, axis=-1, zi=self.zi * ext[:, :1])
        y, _ = scipy.signal.lfilter(self.b, self.a, y[:, ::-1], axis=-1,
                                    zi=self.zi * y[:, -1:])
        return y[:, ::-1][:, edge:-edge]


def pairs(edges):
    return list(zip(edges[:-1], edges[1:]))


class Sections:
    """A chain of (b, a) sections over several channels: each section one lfilter call along
    the samples of a (channels, n) block from one state column per channel, the states of the
    channels not in the block left as they are."""

    def __init__(self, designs, channels=CHANNELS):
        self.designs = [(np.asarray(b, float), np.asarray(a, float)) for b, a in designs]
        self.zi = [np.tile(scipy.signal.lfilter_zi(b, a), (channels, 1)) for b, a in self.designs]

    def filter(self, x, rows):
        for k, (b, a) in enumerate(self.designs):
            x, self.zi[k][rows] = scipy.signal.lfilter(b, a, x, axis=-1, zi=self.zi[k][rows])
        return x


def direct_network(interpreter):
    """The stage network's interpreter driven directly: (stage probabilities, onset)."""
    interpreter.allocate_tensors()
    features, spectrogram = interpreter.get_input_details()[:2]
    stages, onset = interpreter.get_output_details()[:2]
    f_index, f_shape = features["index"], tuple(int(d) for d in features["shape"])
    s_index, s_shape = spectrogram["index"], tuple(int(d) for d in spectrogram["shape"])
    o_stages, o_onset = stages["index"], onset["index"]
    set_tensor, invoke, get_tensor = (interpreter.set_tensor, interpreter.invoke,
                                      interpreter.get_tensor)

    def run(spectrogram, feats):
        set_tensor(s_index, spectrogram.reshape(s_shape).astype(np.float32))
        set_tensor(f_index, feats.reshape(f_shape).astype(np.float32))
        invoke()
        return get_tensor(o_stages).squeeze(), get_tensor(o_onset).squeeze()
    return run


def direct_quality(interpreter):
    """The quality model's interpreter driven directly: the class of one row of 14 features."""
    interpreter.allocate_tensors()
    detail = interpreter.get_input_details()[0]
    index, shape = detail["index"], tuple(int(d) for d in detail["shape"])
    out = interpreter.get_output_details()[0]["index"]
    set_tensor, invoke, get_tensor = (interpreter.set_tensor, interpreter.invoke,
                                      interpreter.get_tensor)

    def run(row):
        set_tensor(index, row.reshape(shape).astype(np.float32))
        invoke()
        return int(np.argmax(get_tensor(out)[0]))
    return run


class StrongStaging:
    """get_prediction(data, time_step, sqc_scores) -> (noisy flags, onset, probabilities), as
    the staging computes it; `network(spectrogram, features)` -> (probabilities, onset),
    `quality(row of 14 features)` -> class, `asr.transform(block)` the cleaner, `uniform` for
    the draws."""

    def __init__(self, network, asr, quality, uniform, fs=125, hw_ver="x8"):
        self.network, self.asr, self.quality, self.uniform = network, asr, quality, uniform
        self.fs, self.hw_ver = fs, hw_ver
        designs = component_designs(fs)
        self.eeg_chain = Sections(designs["eeg"])
        self.eog_chain = Sections(designs["eog"])
        self.check = Sections(check_designs(fs))
        self.prefilter = Sections([dc_design(0.99)])
        self.rem_band = ZeroPhase(scipy.signal.butter(2, [0.5, 5], btype="bandpass", fs=fs))
        self.prev_probs = None
        self.used = ([EEG_NAMES.index(n) for n in ("ch1_LF5", "ch4_RF6", "ch2_OTEL", "ch5_OTER")]
                     if hw_ver == "x8" else [0, 2, 1, 4])
        self.window = int(5 * fs)
        n = int(30 * fs)
        self.quality_bands = Integrals(self.window, EEG_FS, BANDS)
        self.eeg_bands = Integrals(n, fs, pairs([2, 4, 8, 13, 20]))
        self.ratio_bands = Integrals(n, fs, pairs([2, 4, 8, 12, 16, 20]))
        self.z_bands = Integrals(n, fs, pairs([0.5, 8, 20]), keep=(0.5, 20))
        self.eog_bands = Integrals(n, fs, pairs([0.3, 4, 10]))
        self.ratio_filter = ZeroPhase(scipy.signal.butter(1, [2, 20], btype="band", fs=fs))
        # The spectrogram's frames: 1.28 s Hann windows 1 s apart over the epoch with half a
        # window of zeros at each end (scipy.signal.stft's boundary); its scaling cancels in
        # the normalisation of each frame.
        self.frame, self.hop = int(1.28 * fs), int(1.28 * fs) - int(0.28 * fs)
        self.hann = scipy.signal.get_window("hann", self.frame)
        self.padded = None
        self.welch = None

    # ---- quality -------------------------------------------------------------------------

    def window_features(self, x):
        """The 14 quality features of each row of x: its magnitudes, then band powers."""
        integrals = self.quality_bands(np.abs(np.fft.rfft(x, axis=-1)))
        total, bp = integrals[:, 0], integrals[:, 1:]
        rel = bp / total[:, None]
        silent = np.isclose(total, 0)
        bp[silent], rel[silent] = 0, 0
        hi, lo = x.max(axis=1), x.min(axis=1)
        return np.column_stack([np.abs(x).max(axis=1), hi, lo, hi - lo, x.mean(axis=1),
                                x.std(axis=1), bp, rel])

    def usable(self, raw):
        """Per row of raw: 1 for a usable epoch, 0 once more than one 5-s window is bad. The
        check chain filters the whole epoch of every row at once; a row whose verdict comes
        before its last window has its chain's state taken again up to that window, as the
        staging's chain stops there."""
        n, rows = raw.shape[1], len(raw)
        count = n // self.window
        start = [z.copy() for z in self.check.zi]
        filtered = self.check.filter(raw[:, :count * self.window], slice(None))
        features = self.window_features(filtered.reshape(rows * count, self.window))
        verdict = np.ones(rows, int)
        for r in range(rows):
            bad = 0
            for w in range(count):
                if self.quality(features[r * count + w]) == 0:
                    bad += 1
                if bad > 1:
                    verdict[r] = 0
                    if w + 1 < count:
                        x = raw[r, :(w + 1) * self.window]
                        for k, (b, a) in enumerate(self.check.designs):
                            x, self.check.zi[k][r] = scipy.signal.lfilter(b, a, x,
                                                                          zi=start[k][r])
                    break
        return verdict

    def bundle(self, eeg, eog):
        """Spectrograms, the 22 EEG values and the 8 EOG values of each row, as the staging's
        feature steps compute them."""
        fs = self.fs
        if self.padded is None or self.padded.shape[0] != len(eeg):
            self.padded = np.zeros((len(eeg), eeg.shape[1] + self.frame))
        half = self.frame // 2
        self.padded[:, half:half + eeg.shape[1]] = eeg
        frames = np.lib.stride_tricks.sliding_window_view(self.padded, self.frame, axis=-1)
        mag = np.abs(np.fft.rfft(frames[:, ::self.hop] * self.hann, axis=-1))[:, ::-1, :65]
        spectrograms = mag / mag.sum(axis=2, keepdims=True)

        eeg_i = self.eeg_bands(np.abs(np.fft.rfft(eeg, axis=-1)))
        ratio_i = self.ratio_bands(np.abs(np.fft.rfft(self.ratio_filter(eeg), axis=-1)))
        z_i = self.z_bands(np.abs(np.fft.rfft(eeg, axis=-1)))
        d, th, al, si, be = (ratio_i[:, 1:] / ratio_i[:, :1]).T
        slow, fast = (z_i[:, 1:] / z_i[:, :1]).T
        absolute = np.abs(eeg)
        eeg_values = np.column_stack([
            eeg_i[:, 1:] / eeg_i[:, :1],
            d / th, d / al, d / si, d / be, th / al, th / si, th / be, al / si, al / be,
            si / be,
            np.median(eeg, axis=1), eeg.mean(axis=1), eeg.std(axis=1), eeg.min(axis=1),
            eeg.max(axis=1), absolute.mean(axis=1), (slow - fast) / (slow + fast),
            entr(absolute / absolute.sum(axis=1, keepdims=True)).sum(axis=1)])

        deflection = np.abs(eog)
        p60, p90 = np.percentile(deflection, [60, 90], axis=1)
        velocity = np.diff(eog, axis=1) * fs
        eog_i = self.eog_bands(np.abs(np.fft.rfft(eog, axis=-1)))
        hi, lo = eog.max(axis=1), eog.min(axis=1)
        eog_values = np.column_stack([deflection.max(axis=1), p60, p90, velocity.mean(axis=1),
                                      velocity.max(axis=1), eog_i[:, 1:] / eog_i[:, :1],
                                      hi - lo])
        return spectrograms, eeg_values, eog_values

    # ---- the epoch -----------------------------------------------------------------------

    def rem(self, eog):
        fs = self.fs
        f = self.rem_band(eog)
        amplitude = f.std(axis=1)
        freqs = np.fft.rfftfreq(f.shape[1], 1 / fs)
        dominant = freqs[np.argmax(np.abs(np.fft.rfft(f, axis=-1)), axis=1)]
        out = []
        for k, row in enumerate(f):
            peaks = scipy.signal.find_peaks(row, height=amplitude[k], distance=int(0.5 * fs))[0]
            duration = np.mean(np.diff(peaks) / fs) if len(peaks) >= 2 else 0
            out.append((amplitude[k], dominant[k], duration))
        return out

    def weights(self, x):
        """Each row's weight: its signal-to-noise score from Welch's spectrum (256-sample Hann
        segments half overlapping, each less its mean, one-sided density), its stability
        over half-second windows and its spread."""
        fs = self.fs
        if self.welch is None:
            self.welch = self.welch_setup(x.shape[1])
        window, scale, signal_bins, noise_bins = self.welch
        segments = np.lib.stride_tricks.sliding_window_view(x, window.size, axis=-1)[
            :, ::window.size // 2]
        segments = (segments - segments.mean(axis=2, keepdims=True)) * window
        psd = (np.abs(np.fft.rfft(segments, axis=-1)) ** 2).mean(axis=1) * scale
        signal_power = psd[:, signal_bins].mean(axis=1)
        noise_power = psd[:, noise_bins].mean(axis=1)
        snr = np.clip((10 * np.log10(signal_power / (noise_power + 1e-10)) + 10) / 20, 0, 1)
        size = int(0.5 * fs)
        starts = np.arange(0, x.shape[1] - size, size // 2)
        spread = np.lib.stride_tricks.sliding_window_view(x, size, axis=-1)[:, starts].std(axis=2)
        cv = spread.std(axis=1) / (spread.mean(axis=1) + 1e-10)
        stability = np.clip(1 / (1 + cv), 0, 1)
        return np.clip(0.4 * snr + 0.3 * stability + 0.3 * x.std(axis=1), 0.1, 1.0)

    def welch_setup(self, n):
        fs = self.fs
        size = min(256, n)
        window = scipy.signal.get_window("hann", size)
        freqs = np.fft.rfftfreq(size, 1 / fs)
        # Density scaling, doubled for the one-sided spectrum: neither band holds the zero or
        # the Nyquist bin, which are not doubled.
        scale = 2 / (fs * (window * window).sum())
        return (window, scale, np.flatnonzero((freqs >= 1) & (freqs <= 20)),
                np.flatnonzero((freqs >= 50) & (freqs <= 60)))

    def get_prediction(self, data, time_step, sqc_scores):
        fs = self.fs
        epoch = int(time_step / int(fs * 30))
        raw = data[self.used]
        cleaned = self.prefilter.filter(raw, slice(None))
        step = int(fs)
        for i in range(0, cleaned.shape[1] - step + 1, step):
            cleaned[:, i:i + step] = self.asr.transform(cleaned[:, i:i + step])
        lf5, rf6, otel, oter = cleaned
        # raw rows: lf5, rf6, otel, oter; flags in the staging's order otel, oter, lf5, rf6
        ok_lf5, ok_rf6, ok_otel, ok_oter = self.usable(raw)
        noisy = [1 - ok_otel, 1 - ok_oter, 1 - ok_lf5, 1 - ok_rf6]
        x = np.stack([otel, oter, lf5 - oter if ok_lf5 and ok_oter else lf5,
                      rf6 - otel if ok_rf6 and ok_otel else rf6])
        active = [k for k in range(CHANNELS) if noisy[k] == 0]
        if not active:
            return noisy, -1, -1
        xa = x[active]
        clipped = np.clip(xa, -500, 500)
        eeg = self.eeg_chain.filter(clipped, active)
        eog = self.eog_chain.filter(clipped, active)
        spectrograms, eeg_values, eog_values = self.bundle(eeg, eog)
        # The EMG values are the variance of the window's one band power and its change from
        # an earlier epoch's power, which an epoch's staging never holds: 0 and 0 whatever the
        # samples, so the EMG chain and the window's filters, whose outputs feed nothing else,
        # are not run.
        emg_values = np.zeros((len(active), 2))
        embedding = np.cos(epoch * np.pi / np.array([30, 60, 90, 120, 150]))
        vectors = np.column_stack([eeg_values, eog_values, emg_values,
                                   np.tile(embedding, (len(active), 1))])
        rems = self.rem(eog)
        weights = self.weights(xa)
        probs, kovas = [], []
        for k in range(len(active)):
            p, kova = self.network(spectrograms[k], np.tile(vectors[k], (8, 1)))
            amplitude, frequency, duration = rems[k]
            if amplitude > 0.5 and frequency > 0.5 and duration > 0.3 and p[3] > 0.2:
                rem_rescale(p, min(p[3] * min(1 + amplitude, 2), 0.95))
            probs.append(p)
            kovas.append(kova)
        weights = weights / weights.sum()
        weighted = np.average(probs, axis=0, weights=weights)
        smoothed = weighted if self.prev_probs is None else smooth(self.prev_probs, weighted)
        self.prev_probs = smoothed
        amplitude, frequency, duration = rems[-1]
        if smoothed[3] > 0.2 and amplitude > 0.6 and frequency > 0.6 and duration > 0.4:
            rem_rescale(smoothed, min(smoothed[3] * 2, 0.95))
        kova = np.asarray(kovas).reshape(-1)
        n = min(len(kova), len(weights))
        w = np.sum(kova[:n] * (weights[:n] / weights[:n].sum()))
        return noisy, shape_onset(w, smoothed, self.uniform), smoothed
