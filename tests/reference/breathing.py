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
