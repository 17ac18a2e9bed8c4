"""Recorded-looking accelerometer traces (50 Hz, three axes by samples) and a vectorised numpy
version of the posture rules, shared by the posture tests and the posture benchmark.

Device frame of the rules: +y points up when the wearer sits upright, -z when lying on the
back, +x when lying on the left side. Raw counts are what the headband records: m/s² divided
by -0.014945, with the x and y rows exchanged."""
import warnings

import numpy as np

G = 9.8
LIMIT = 9.8 + 0.5
COUNTS_TO_MS2 = -0.014945
FS = 50

# The unit gravity direction of each still posture, (x, y, z).
GRAVITY = {
    "upright": (0.0, 1.0, 0.0),
    "head dropped": (0.0, -1.0, 0.0),
    "supine": (0.0, 0.0, -1.0),
    "prone": (0.0, 0.0, 1.0),
    "left": (1.0, 0.0, 0.0),
    "right": (-1.0, 0.0, 0.0),
}


def _breathing_and_noise(rng, n, fs):
    t = np.arange(n) / fs
    breathing = 0.06 * np.sin(2 * np.pi * 0.25 * t + rng.uniform(0, 2 * np.pi))
    return breathing + 0.03 * rng.standard_normal((3, n))


def _tilted(direction, degrees, rng):
    """The direction turned by up to `degrees` about a random axis (a wearer never lies
    exactly square)."""
    d = np.asarray(direction, dtype=float)
    axis = rng.standard_normal(3)
    axis -= axis.dot(d) * d
    axis /= np.linalg.norm(axis)
    a = np.radians(rng.uniform(-degrees, degrees))
    return d * np.cos(a) + np.cross(axis, d) * np.sin(a)


def still(posture, seconds=120.0, fs=FS, seed=0, tilt=15.0):
    """Lying or sitting still: gravity (tilted a little), breathing and sensor noise, with a few
    short movement bursts that the magnitude limit drops."""
    rng = np.random.default_rng(seed)
    n = int(seconds * fs)
    g = G * _tilted(GRAVITY[posture], tilt, rng)
    x = g[:, None] + _breathing_and_noise(rng, n, fs)
    for start in rng.integers(0, max(1, n - fs), size=max(1, n // (60 * fs))):
        x[:, start:start + fs // 2] += rng.normal(0, 6.0, (3, 1))  # a jerk of the head
    return x


def turning(start="supine", end="left", seconds=240.0, fs=FS, seed=0):
    """Rolling slowly from one posture to another: the gravity direction swings along the
    great circle between them over the whole trace."""
    rng = np.random.default_rng(seed)
    n = int(seconds * fs)
    a, b = np.asarray(GRAVITY[start]), np.asarray(GRAVITY[end])
    angle = np.arccos(np.clip(a.dot(b), -1, 1))
    s = np.linspace(0, 1, n)
    ortho = b - a.dot(b) * a
    if np.linalg.norm(ortho) == 0:  # the same posture (or its opposite): no turn to make
        ortho, angle = np.zeros(3), 0.0
    else:
        ortho /= np.linalg.norm(ortho)
    direction = np.outer(a, np.cos(s * angle)) + np.outer(ortho, np.sin(s * angle))
    return G * direction + _breathing_and_noise(rng, n, fs)


def walking(seconds=120.0, fs=FS, seed=0):
    """Upright and walking: steps at about 1.8 Hz shake the vertical axis by several m/s², so
    many samples exceed the limit; sway on the other two axes."""
    rng = np.random.default_rng(seed)
    n = int(seconds * fs)
    t = np.arange(n) / fs
    step = 1.8 + 0.05 * rng.standard_normal()
    x = np.zeros((3, n))
    x[1] = G + 3.5 * np.sin(2 * np.pi * step * t) + 1.0 * np.sin(4 * np.pi * step * t + 0.4)
    x[0] = 1.2 * np.sin(np.pi * step * t)
    x[2] = -1.0 + 0.8 * np.sin(2 * np.pi * step * t + 1.0)
    return x + 0.1 * rng.standard_normal((3, n))


def night(hours=8.0, fs=FS, seed=0):
    """A night in m/s²: stretches of still postures joined by turns."""
    rng = np.random.default_rng(seed)
    stretches, total = [], 0
    names = ["supine", "left", "supine", "right", "prone", "left", "supine"]
    k = 0
    while total < hours * 3600 * fs:
        minutes = rng.uniform(10, 60)
        stretches.append(still(names[k % len(names)], seconds=minutes * 60, fs=fs, seed=seed + k))
        stretches.append(turning(names[k % len(names)], names[(k + 1) % len(names)],
                              seconds=20, fs=fs, seed=seed + k))
        total += stretches[-1].shape[1] + stretches[-2].shape[1]
        k += 1
    return np.concatenate(stretches, axis=1)[:, :int(hours * 3600 * fs)]


def block(columns, n=20):
    """n identical samples of one reading (three axes by samples)."""
    return np.repeat(np.asarray(columns, dtype=float)[:, None], n, axis=1)


def to_counts(ms2):
    """What the headband records for an m/s² trace: counts rounded to integers, rows 0 and 1
    exchanged (x from row 1, y from row 0)."""
    x, y, z = ms2
    return np.round(np.vstack([y, x, z]) / COUNTS_TO_MS2)


# ---- the rules in numpy --------------------------------------------------------------------

def angle(v, g=G):
    return np.degrees(np.arcsin(np.clip(v, -g, g) / g))


def infer(x, y, z, g=G):
    """infer_posture, element by element over arrays of window means."""
    pitch, yaw = angle(y, g), angle(x, g)
    steep = np.where(y > 0, "upright", "head dropped")
    flat = np.where(z <= 0, "supine", "prone")
    side = np.where(x >= 0, "left", "right")
    return np.where(np.abs(pitch) > 45, steep, np.where(np.abs(yaw) <= 30, flat, side))


def window_labels(x, y, z, window):
    """The label of every whole window of `window` samples, all windows at once."""
    k = x.shape[0] // window
    w = [a[:k * window].reshape(k, window) for a in (x, y, z)]
    keep = np.sqrt(w[0] ** 2 + w[1] ** 2 + w[2] ** 2) <= LIMIT
    count = keep.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = [np.where(keep, a, 0.0).sum(axis=1) / count for a in w]
    labels = infer(*means)
    return np.where(count == 0, "movement", labels)


def axes(data):
    """The unit test and the axes it selects: m/s² rows as they stand, or converted counts."""
    data = np.asarray(data, dtype=np.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        units = np.nanmean(np.abs(data), axis=1).sum()
    if units < 300:
        return data[0], data[1], data[2]
    return COUNTS_TO_MS2 * data[1], COUNTS_TO_MS2 * data[0], COUNTS_TO_MS2 * data[2]


def get_posture(data, imu_fs, window_size=None):
    """The label of the last whole window, or None."""
    x, y, z = axes(data)
    window = int(imu_fs * (30 if window_size is None else window_size))
    if x.shape[0] < window:
        return None
    s = (x.shape[0] // window - 1) * window
    return str(window_labels(x[s:s + window], y[s:s + window], z[s:s + window], window)[0])
