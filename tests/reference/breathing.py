"""Accelerometer breathing traces shared by the tests and the benchmarks: three axes at
50 Hz in m/s^2, gravity split over the axes, a breathing oscillation on each axis (its own
amplitude and sign), slow postural drift, sensor noise and, on request, movement bursts."""
import numpy as np

IMU_FS = 50


def breathing_imu(seconds=30.0, rate_bpm=14.0, seed=0, drift=0.02, noise=0.004,
                  bursts=0, fs=IMU_FS):
    """Shape (3, n). `rate_bpm` is the breathing rate; the amplitude and the rate wander a
    little from breath to breath, as they do in sleep."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * fs))
    t = np.arange(n) / fs
    wander = np.cumsum(rng.standard_normal(n)) * (0.02 / np.sqrt(fs))
    phase = 2 * np.pi * (rate_bpm / 60.0) * t + wander + rng.uniform(0, 2 * np.pi)
    breath = np.sin(phase) * (1 + 0.15 * np.sin(2 * np.pi * 0.013 * t))
    gravity = np.array([1.8, -2.4, 9.3])
    gains = np.array([0.012, 0.004, -0.009])
    x = gravity[:, None] + gains[:, None] * breath[None, :]
    x = x + drift * np.outer([1.0, -0.5, 0.3], t / seconds)
    x = x + noise * rng.standard_normal((3, n))
    for _ in range(bursts):
        start = rng.integers(0, n - fs)
        x[:, start:start + fs // 2] += 0.5 * rng.standard_normal((3, fs // 2))
    return x


def breath_rate_reference(imu_segment, fs=IMU_FS):
    """The breathing rate with scipy and numpy: order-2 band-pass 0.1-0.4 Hz forward and
    backward, mean of rows 0 and 2, mean instantaneous frequency of the analytic signal."""
    from scipy.signal import butter, filtfilt, hilbert

    b, a = butter(2, [0.1, 0.4], btype="band", fs=50)
    filtered = filtfilt(b, a, imu_segment)
    breathing = np.mean(filtered[[0, 2], :], axis=0)
    phase = np.unwrap(np.angle(hilbert(breathing)))
    return np.mean(np.diff(phase) / (2.0 * np.pi) * fs) * 60


def imu_rr_features_reference(raw, filtered, fs):
    """The eleven breathing features with numpy, scipy and antropy."""
    import antropy
    from scipy.fft import fft, fftfreq
    from scipy.signal import find_peaks

    stats = [np.max(np.abs(filtered)), np.std(raw), np.std(filtered),
             np.max(raw) - np.min(raw), np.max(filtered) - np.min(filtered)]
    peaks, _ = find_peaks(filtered, distance=fs * 2)
    with np.errstate(all="ignore"):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            spread = np.std(peaks)
            peak_stats = [spread, spread / np.mean(peaks)]
    mags = np.abs(fft(filtered))
    freqs = fftfreq(len(filtered), 1 / fs)
    band = mags[(freqs >= 0.1) & (freqs <= 0.5)]
    with np.errstate(all="ignore"):
        concentration = [np.max(band / np.sum(band))]
    ae = antropy.app_entropy(filtered)
    with np.errstate(all="ignore"):
        se = antropy.spectral_entropy(filtered, fs)
    dfa = antropy.detrended_fluctuation(np.ascontiguousarray(raw, dtype=float))
    entropies = [0 if np.isnan(ae) else ae, 0 if np.isnan(se) else se, dfa]
    return np.array(stats + peak_stats + concentration + entropies, dtype=float)


def is_noisy_reference(raw, filtered, fs):
    z = (filtered - np.mean(filtered)) / np.std(filtered)
    if np.any(z > 5):
        return True
    return not np.all(np.isfinite(imu_rr_features_reference(raw, filtered, fs)))
