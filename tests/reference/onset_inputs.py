"""numpy/scipy editions of the sleep onset models' body and vital-sign inputs (strided
histories, heart-rate, SpO2 and movement summaries, spectrograms of whole windows), written
from their description, for the tests and the benchmarks."""
import numpy as np
from scipy.signal import spectrogram


def get_enough_data(data, step_size, numEnough):
    out = []
    for i in range(len(data) - 1, -1, -step_size):
        if len(out) < numEnough:
            out.append(data[i])
    out.reverse()
    k = numEnough - len(out)
    for i in range(len(data) - k, len(data)):
        out.append(data[i])
    return out


def imu_feature_maker(time_embedding, posture, movement_score, breath_rate):
    out = get_enough_data(posture, 3, 90)
    out.extend(get_enough_data(movement_score, 5, 36))
    out.extend(get_enough_data(breath_rate, 5, 36))
    out.extend(time_embedding)
    return out


def get_enough_data_sliced(data, step_size, numEnough):
    """get_enough_data with slices, as a Python user writes it for speed (a positive step and a
    fill that fits the history only): every step-th item back from the newest, oldest first,
    then the newest items that fill it up."""
    n = len(data)
    taken = min(max(numEnough, 0), (n + step_size - 1) // step_size)
    out = list(data[n - 1 - step_size * (taken - 1)::step_size]) if taken else []
    k = numEnough - taken
    if k > 0:
        out += data[n - k:]
    return out


def imu_feature_maker_sliced(time_embedding, posture, movement_score, breath_rate):
    out = get_enough_data_sliced(posture, 3, 90)
    out += get_enough_data_sliced(movement_score, 5, 36)
    out += get_enough_data_sliced(breath_rate, 5, 36)
    out += time_embedding
    return out


def imu_ppg_feature_maker(time_embedding, posture, hr, spo2):
    out = get_enough_data(spo2, 5, 12)
    out.extend(time_embedding)
    out.extend(get_enough_data(posture, 3, 30))
    out.extend(get_enough_data(hr, 5, 12))
    return out


def rmssd(hr_intervals):
    return np.sqrt(np.mean(np.diff(hr_intervals) ** 2))


def compute_hr_features(hr_estimates):
    hr_intervals = np.array(hr_estimates)
    hr_range = np.max(hr_estimates) - np.min(hr_estimates)
    hrv = rmssd(hr_intervals)
    mean_hr = np.mean(hr_estimates)
    std_hr = np.std(hr_estimates)
    subs = [np.mean(hr_estimates[i:i + 6]) for i in range(0, len(hr_estimates), 6)]
    return [hr_range, hrv, mean_hr, std_hr, np.max(subs) - np.min(subs), np.std(subs),
            subs[0] - subs[-1]]


def compute_spo2_features(spo2_estimates):
    mean, std = np.mean(spo2_estimates), np.std(spo2_estimates)
    lo, hi = np.min(spo2_estimates), np.max(spo2_estimates)
    return [mean, lo, hi, hi - lo, std]


def compute_imu_features(imu_mag):
    hi, lo = np.max(imu_mag), np.min(imu_mag)
    return [hi, lo, hi - lo, np.std(imu_mag), np.mean(imu_mag)]


def compute_spectrogram(signals, sampling_rate=25, window_size=5):
    window_samples = sampling_rate * window_size
    num_windows = len(signals) // window_samples
    windows = signals[:num_windows * window_samples].reshape(num_windows, window_samples)
    _, _, sxx = spectrogram(windows, fs=sampling_rate, nperseg=sampling_rate, noverlap=0,
                             nfft=sampling_rate)
    return sxx


def get_ft_from_raw_imu_ppg(imu, ppg, ppg_rate=25, imu_rate=50, ppg_window=5, imu_window=5):
    imu, ppg = imu.T, ppg.T
    red, infrared = ppg[:, 0], ppg[:, 1]
    return {
        "ppg_r": red,
        "ppg_ir": infrared,
        "r_spec": compute_spectrogram(red, sampling_rate=ppg_rate, window_size=ppg_window),
        "ir_spec": compute_spectrogram(infrared, sampling_rate=ppg_rate, window_size=ppg_window),
        "x_spec": compute_spectrogram(-0.014945 * imu[:, 1], sampling_rate=imu_rate,
                                      window_size=imu_window),
        "y_spec": compute_spectrogram(-0.014945 * imu[:, 0], sampling_rate=imu_rate,
                                      window_size=imu_window),
        "z_spec": compute_spectrogram(-0.014945 * imu[:, 2], sampling_rate=imu_rate,
                                      window_size=imu_window),
    }


def heart_rate_history(n=36, seed=0):
    """Beats per minute once per epoch: a slow fall into sleep with beat-to-beat noise."""
    rng = np.random.default_rng(seed)
    return list(72.0 - 10.0 * np.arange(n) / max(n, 1) + 2.5 * rng.standard_normal(n))


def accelerometer_axis(seconds=30, fs=50, seed=0):
    """Raw accelerometer counts of one axis: gravity, breathing sway, a turn and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * fs)) / fs
    x = 650.0 + 12.0 * np.sin(2 * np.pi * 0.25 * t) + 3.0 * rng.standard_normal(t.size)
    x[t > seconds / 2] -= 300.0
    return x


def ppg_trace(seconds=30, fs=25, seed=0, level=52000.0):
    """One PPG colour: a DC level, a 1.2 Hz pulse with its harmonic, breathing and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * fs)) / fs
    return (level + 400.0 * np.sin(2 * np.pi * 1.2 * t) + 120.0 * np.sin(2 * np.pi * 2.4 * t)
            + 80.0 * np.sin(2 * np.pi * 0.25 * t) + 25.0 * rng.standard_normal(t.size))
