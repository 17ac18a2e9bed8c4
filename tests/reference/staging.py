"""numpy/scipy editions of the sleep staging's per-channel measures, smoothing and epoch
steps, written step by step from their description; shared by the staging tests and
bench/bench_sleep_staging.py."""
import numpy as np
import scipy.signal


def dominant_frequency(signal, fs):
    freqs = np.fft.rfftfreq(len(signal), 1 / fs)
    return freqs[np.argmax(np.abs(np.fft.rfft(signal)))]


def _peaks(signal, fs):
    return scipy.signal.find_peaks(signal, height=np.std(signal), distance=int(0.5 * fs))[0]


def burst_duration(signal, fs):
    peaks = _peaks(signal, fs)
    if len(peaks) < 2:
        return 0
    return np.mean(np.diff(peaks) / fs)


def burst_frequency(signal, fs):
    peaks = _peaks(signal, fs)
    if len(peaks) < 2:
        return 0
    return 1 / np.mean(np.diff(peaks) / fs)


def rem_features(eog_signal, fs):
    b, a = scipy.signal.butter(2, [0.5, 5], btype="bandpass", fs=fs)
    filtered_eog = scipy.signal.filtfilt(b, a, eog_signal)
    return {
        "amplitude": np.std(filtered_eog),
        "frequency": dominant_frequency(filtered_eog, fs),
        "burst_duration": burst_duration(filtered_eog, fs),
        "burst_frequency": burst_frequency(filtered_eog, fs),
    }


def snr_score(signal, fs):
    freqs, psd = scipy.signal.welch(signal, fs)
    signal_power = np.mean(psd[(freqs >= 1) & (freqs <= 20)])
    noise_power = np.mean(psd[(freqs >= 50) & (freqs <= 60)])
    snr_db = 10 * np.log10(signal_power / (noise_power + 1e-10))
    return max(0, min(1, (snr_db + 10) / 20))


def stability_score(signal, fs):
    window_size = int(0.5 * fs)
    std_dev = [np.std(signal[i:i + window_size])
               for i in range(0, len(signal) - window_size, window_size // 2)]
    cv = np.std(std_dev) / (np.mean(std_dev) + 1e-10)
    return max(0, min(1, 1 / (1 + cv)))


def channel_weight(epoch_data, window_data, fs):
    snr = snr_score(epoch_data, fs)
    stability = stability_score(window_data, fs)
    amplitude = np.std(epoch_data)
    weight = 0.4 * snr + 0.3 * stability + 0.3 * amplitude
    return max(0.1, min(1.0, weight))


STAGE_WEIGHTS = {0: 0.7, 1: 0.8, 2: 0.9, 3: 0.85}


def smooth(prev_probs, current_probs):
    """One smoothing step after the first (the first returns current_probs itself)."""
    smoothed = np.zeros_like(current_probs)
    for stage, w in STAGE_WEIGHTS.items():
        smoothed[stage] = w * prev_probs[stage] + (1 - w) * current_probs[stage]
    if current_probs[3] > 0.5 and prev_probs[3] < 0.2:
        smoothed[3] = max(smoothed[3], current_probs[3])
    elif current_probs[3] < 0.2 and prev_probs[3] > 0.5:
        smoothed[3] = min(smoothed[3], current_probs[3] * 1.5)
    return smoothed / np.sum(smoothed)


# ---- the whole epoch -----------------------------------------------------------------------

EEG_NAMES = ["ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6", "ch5_OTER", "ch6_BER"]


def _notches(fs):
    return [scipy.signal.iirnotch(60, 12, fs), scipy.signal.iirnotch(50, 5, fs),
            scipy.signal.iirnotch(25, 10, fs)]


def component_designs(fs):
    """The EEG, EOG, EMG and check chains: DC blocker, notches at 60, 50 and 25 Hz, then the
    purpose's Butterworth filter."""
    from reference.cleaning import dc_design
    return {
        "eeg": [dc_design(0.99)] + _notches(fs) + [scipy.signal.butter(2, [1, 20], "band", fs=fs)],
        "eog": [dc_design(0.9)] + _notches(fs) + [scipy.signal.butter(2, [0.3, 10], "band",
                                                                      fs=fs)],
        "emg": [dc_design(0.9)] + _notches(fs) + [scipy.signal.butter(1, 10, "high", fs=fs)],
        "check": [dc_design(0.9)] + _notches(fs) + [scipy.signal.butter(1, [0.5, 35], "band",
                                                                        fs=fs)],
    }


def clip_signal(data, clipping_amplitude=500):
    return np.clip(data, -clipping_amplitude, clipping_amplitude)


def preprocess_emg(data, fs):
    b, a = scipy.signal.iirnotch(60, 12, fs)
    notched = scipy.signal.filtfilt(b, a, data)
    b, a = scipy.signal.butter(2, 20, btype="high", fs=fs)
    return scipy.signal.filtfilt(b, a, notched)


def rem_rescale(p, rem):
    p[3] = rem
    total = np.sum(p[:3])
    p[:3] = (1 - p[3]) / 3 if total == 0 else p[:3] / total * (1 - p[3])


class StagingReference:
    """The staging of one stream of epochs with numpy and scipy: scipy lfilter chains with
    carried state, the given cleaner, quality model and network (`network.predict(spectrogram,
    feature_sequence)` -> (four stage probabilities, onset value)), and `uniform` for the draws.
    Records what the network received (`network_inputs`) per epoch."""

    def __init__(self, network, asr, sqc_model, uniform, fs=125, hw_ver="x8"):
        from reference.cleaning import LfilterChain, dc_design
        from reference.filtering import LfilterChain as CheckChain
        self.network, self.asr, self.sqc_model, self.uniform = network, asr, sqc_model, uniform
        self.fs, self.hw_ver = fs, hw_ver
        designs = component_designs(fs)
        self.chains = {k: [LfilterChain(designs[k]) for _ in range(6)]
                       for k in ("eeg", "eog", "emg")}
        self.check = [CheckChain(designs["check"]) for _ in range(6)]
        self.prefilters = [LfilterChain([dc_design(0.99)]) for _ in EEG_NAMES]
        self.prev_probs = None
        self.rem_features = None
        self.network_inputs = []

    def process_channels(self, raw, channel_data):
        from reference.quality import get_sqc

        def flag(row):
            verdict = get_sqc(self.sqc_model, raw[row, :], self.fs, self.check[row])
            return 1 if verdict == 0 else 0

        otel, oter = flag(2), flag(3)
        noisy = [otel, oter]
        referenced = [channel_data["otel"], channel_data["oter"]]
        for key, row in (("lf5", 0), ("rf6", 1)):
            f = flag(row)
            x = channel_data[key]
            if f == 0 and key == "rf6" and otel == 0:
                x = channel_data["rf6"] - channel_data["otel"]
            elif f == 0 and key == "lf5" and oter == 0:
                x = channel_data["lf5"] - channel_data["oter"]
            noisy.append(f)
            referenced.append(x)
        return noisy, referenced, list(referenced)

    def process_channel_data(self, epoch_x, window_x, ch_idx, epoch, buffers, bp_prevs):
        from reference.sleep_features import compute_eog_features, get_emg_epoch_features
        from reference.sleep_spectra import (compute_sleep_scoring_eeg_features,
                                             extract_spectrogram)
        fs = self.fs
        epoch_data, window_data = clip_signal(epoch_x), clip_signal(window_x)
        eeg = self.chains["eeg"][ch_idx].filter_data(epoch_data)
        eog = self.chains["eog"][ch_idx].filter_data(epoch_data)
        emg = self.chains["emg"][ch_idx].filter_data(epoch_data)
        emg_window = preprocess_emg(window_data, fs)
        eeg_features = list(compute_sleep_scoring_eeg_features(eeg, fs))
        eog_features = list(compute_eog_features(eog, fs))
        emg_features, bp_curr = get_emg_epoch_features(emg, emg_window, bp_prevs[ch_idx], fs)
        self.rem_features = rem_features(eog, fs)
        if bp_prevs[ch_idx] is None:
            bp_prevs[ch_idx] = bp_curr
        time_embedding = [np.cos(epoch * np.pi / t) for t in (30, 60, 90, 120, 150)]
        vector = np.concatenate([eeg_features, eog_features, emg_features, time_embedding])
        spectrogram = extract_spectrogram(eeg, fs, truncate_to_50hz=True)
        if buffers[ch_idx] is None:
            buffers[ch_idx] = np.tile(vector, 8).reshape(8, -1)
        else:
            buffers[ch_idx][:-1] = buffers[ch_idx][1:]
            buffers[ch_idx][-1] = vector
        return vector, spectrogram

    def get_prediction(self, data, time_step, sqc_scores):
        from reference.cleaning import preprocess_data_online
        used = ([EEG_NAMES.index(n) for n in ("ch1_LF5", "ch4_RF6", "ch2_OTEL", "ch5_OTER")]
                if self.hw_ver == "x8" else [0, 2, 1, 4])
        buffers, bp_prevs = [None] * 6, [None] * 6
        window_length = int(self.fs * 30)
        epoch = int(time_step / window_length)
        raw = data[used]
        cleaned = preprocess_data_online(raw, self.fs, filters=self.prefilters, asr=self.asr,
                                         asr_window_len_s=1)
        channel_data = {"lf5": cleaned[0], "rf6": cleaned[1], "otel": cleaned[2],
                        "oter": cleaned[3]}
        noisy, referenced, windows = self.process_channels(raw, channel_data)
        probs, kovas, weights = [], [], []
        inputs = []
        for ch_idx, (epoch_x, window_x) in enumerate(zip(referenced, windows)):
            if noisy[ch_idx] == 1:
                continue
            _, spectrogram = self.process_channel_data(epoch_x, window_x, ch_idx, epoch,
                                                       buffers, bp_prevs)
            inputs.append((ch_idx, spectrogram, buffers[ch_idx].copy()))
            p, kova = self.network.predict(spectrogram, buffers[ch_idx])
            weight = channel_weight(epoch_x, window_x, self.fs)
            r = self.rem_features
            if r["amplitude"] > 0.5 and r["frequency"] > 0.5 and r["burst_duration"] > 0.3:
                if p[3] > 0.2:
                    boost = min(1 + r["amplitude"], 2)
                    rem_rescale(p, min(p[3] * boost, 0.95))
            probs.append(p)
            kovas.append(kova)
            weights.append(weight)
        self.network_inputs.append(inputs)
        if not probs:
            return noisy, -1, -1
        weights = np.array(weights) / np.sum(weights)
        weighted = np.average(probs, axis=0, weights=weights)
        if self.prev_probs is None:
            smoothed = weighted
        else:
            smoothed = smooth(self.prev_probs, weighted)
        self.prev_probs = smoothed
        r = self.rem_features
        if smoothed[3] > 0.2 and r is not None:
            if r["amplitude"] > 0.6 and r["frequency"] > 0.6 and r["burst_duration"] > 0.4:
                rem_rescale(smoothed, min(smoothed[3] * 2, 0.95))
        kova = np.array(kovas)
        if kova.ndim > 1:
            kova = kova.flatten()
        if len(kova) != len(weights):
            n = min(len(kova), len(weights))
            kova, weights = kova[:n], weights[:n] / np.sum(weights[:n])
        w = np.sum(kova * weights)
        return noisy, shape_onset(w, smoothed, self.uniform), smoothed


def shape_onset(w, s, uniform):
    stage = int(np.argmax(s))
    if stage in (2, 3):
        base = uniform(0.80, 0.89)
        out = w if w > base else base
        if s[stage] > 0.75:
            out = min(out + 0.1, 0.995)
        return out
    if stage == 1:
        if w < 0.5:
            return w + uniform(0.25, 0.3) if s[1] > 0.75 else w + uniform(0.1, 0.2)
        if s[1] > 0.75:
            return min(w + uniform(0.1, 0.3), 0.7 + uniform(0.01, 0.05))
    return w


# ---- a simulated night ---------------------------------------------------------------------

def simulated_night(hypnogram, fs=125, seed=0, fault_epochs=(), all_bad_epochs=(),
                    hum60_epochs=()):
    """Six channels in the headband's row order, microvolts, 30 s per stage code of the
    hypnogram (Wake 0: alpha and muscle noise; Light 1: theta and spindles; Deep 2: delta;
    REM 3: theta and saccades, opposite on the two ear channels), over EEG-like background
    with 50 Hz hum and electrode offsets. `fault_epochs`: RF6's electrode rails in two
    5-second windows; `all_bad_epochs`: movement spikes on every staging channel;
    `hum60_epochs`: 60 Hz hum as well."""
    from reference.signals import eeg_like
    rng = np.random.default_rng(seed)
    epoch_n = int(30 * fs)
    n = len(hypnogram) * epoch_n
    x = 0.4 * eeg_like(seconds=n / fs, fs=fs, channels=6, seed=seed, offset=0.0, step=0.0)
    x += 50.0 + 10.0 * np.arange(6)[:, None]
    t = np.arange(epoch_n) / fs
    for e, stage in enumerate(hypnogram):
        seg = slice(e * epoch_n, (e + 1) * epoch_n)
        phase = rng.uniform(0, 2 * np.pi)
        if stage == 0:
            add = 20 * np.sin(2 * np.pi * 10 * t + phase) + 8 * rng.standard_normal(epoch_n)
            x[:, seg] += add
        elif stage == 1:
            add = 15 * np.sin(2 * np.pi * 6 * t + phase)
            for centre in rng.uniform(3, 27, 3):
                add = add + 25 * np.exp(-((t - centre) / 0.35) ** 2) * np.sin(
                    2 * np.pi * 12.5 * t)
            x[:, seg] += add
        elif stage == 2:
            x[:, seg] += (60 * np.sin(2 * np.pi * 1.0 * t + phase)
                          + 40 * np.sin(2 * np.pi * 0.7 * t + 2 * phase))
        else:
            x[:, seg] += 12 * np.sin(2 * np.pi * 5 * t + phase)
            eye = np.zeros(epoch_n)
            for start in rng.integers(0, epoch_n - fs, 10):
                decay = np.exp(-np.arange(epoch_n - start) / fs)
                eye[start:] += rng.choice([-1, 1]) * 80 * decay
            x[1, seg] += eye
            x[4, seg] -= eye
            x[[0, 3], seg] += 0.2 * eye
        if e in hum60_epochs:
            x[:, seg] += 10 * np.sin(2 * np.pi * 60 * t)
        if e in fault_epochs:
            rail = np.where(np.sin(2 * np.pi * 2 * t) > 0, 700.0, -700.0)
            x[3, e * epoch_n + 625:e * epoch_n + 1875] += rail[625:1875]
        if e in all_bad_epochs:
            for row in (0, 1, 3, 4):
                for w in (1, 3, 4):
                    start = e * epoch_n + w * int(5 * fs) + 200
                    x[row, start:start + 60] += 1500.0
    return x
