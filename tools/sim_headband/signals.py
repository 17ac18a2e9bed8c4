"""What the simulated headband measures: signals a headband on a resting or sleeping head
would send, or the deterministic test patterns of ``protocol``.

``SIGNALS`` names the choices (the simulator's ``signals`` setting):

* "eyes_closed" (the default): awake at rest with the eyes closed. EEG in microvolts (one
  device count is 1 uV, the unit of the recording and of the EDF export): a 1/f background
  of about 12 uV rms, a waxing and waning alpha rhythm near 10 Hz that is strongest behind
  the ears, some beta; nothing comes near the EDF's +-32,767 limit.
* "eyes_open": the same head with the eyes open: alpha mostly blocked, a little more beta.
* "night": a scripted night of sleep (``NIGHT``, seven and a half hours of 90-minute cycles
  of light, deep and REM sleep), starting ``night_start`` seconds into the script: theta in
  light sleep, spindles near 13 Hz in N2, large slow waves in N3, low mixed activity with
  theta in REM. ``stage_at(t)`` tells the stage the script gives at second ``t``.
* "pattern": the test patterns of ``protocol`` (sines up to the full 24-bit range, a ramp,
  PPG counts far above the EDF limit), which the link and stream tests compare bit for bit.

In every realistic choice the accelerometer (256 counts per g, the host's 9.8/256 scale)
holds gravity (upright when awake, lying on the back at night, on the side for a while),
a small breathing movement near 15 breaths a minute and sensor noise; the PPG (arbitrary
units, kept below the EDF limit) holds a pulse wave with a dicrotic notch at about 64 beats
a minute awake and 56 asleep, the heart rate swinging with breathing, and a breathing
baseline; heart rate and SpO2 follow the same pulse.

Every value is a pure function of the sample index, so the simulator and the tests compute
the same samples: ``block(signals, stream, n, k)`` gives samples n .. n+k-1 as a numpy int64
array (one row per sample, the decoder's column order), ``vital(signals, stream, i)`` the
heart-rate or SpO2 value of packet i.
"""

from __future__ import annotations

import math
import random

import numpy as np

from . import protocol as P

SIGNALS = ("eyes_closed", "eyes_open", "night", "pattern")
DEFAULT = "eyes_closed"

STAGES = ("W", "N1", "N2", "N3", "REM")

# The night's script: (minutes, stage).
NIGHT = (
    (8, "W"), (6, "N1"), (20, "N2"), (35, "N3"), (12, "N2"), (10, "REM"),
    (4, "W"), (5, "N1"), (25, "N2"), (25, "N3"), (15, "N2"), (20, "REM"),
    (25, "N2"), (15, "N3"), (25, "N2"), (25, "REM"),
    (3, "W"), (35, "N2"), (5, "N3"), (20, "N2"), (30, "REM"),
    (35, "N2"), (35, "REM"), (12, "W"),
)
# Seconds over which one stage's activity turns into the next's.
BLEND_S = 30.0
# Minutes into the night during which the sleeper lies on the left side.
ON_SIDE_MIN = (200.0, 260.0)

# EEG: rms in uV of each activity, by stage (eyes closed and eyes open are "W" with or
# without alpha).
_GAINS = {
    #              background alpha beta theta delta spindle
    "eyes_closed": (12.0, 13.0, 3.0, 2.0, 0.0, 0.0),
    "eyes_open":   (12.0, 3.0, 5.0, 2.0, 0.0, 0.0),
    "W":           (12.0, 9.0, 4.0, 2.0, 0.0, 0.0),
    "N1":          (12.0, 2.0, 2.0, 8.0, 4.0, 0.0),
    "N2":          (13.0, 1.0, 2.0, 7.0, 12.0, 9.0),
    "N3":          (12.0, 0.0, 1.0, 6.0, 40.0, 2.0),
    "REM":         (10.0, 3.0, 3.0, 7.0, 5.0, 0.0),
}
_ACTIVITIES = ("background", "alpha", "beta", "theta", "delta", "spindle")
# Channels: ch1 LF5, ch2 over the left ear, ch3 behind the left ear, ch4 RF6, ch5 and ch6 on
# the right. Forehead channels sit near the forehead reference and see less of everything;
# alpha is strongest behind the ears.
_CHANNEL_GAIN = (0.6, 0.9, 1.0, 0.6, 0.9, 1.0)
_CHANNEL_ALPHA = (0.4, 0.8, 1.0, 0.4, 0.8, 1.0)
# Share of each activity's power common to all channels (the rest is each channel's own).
_COMMON = 0.6
_SPINDLE_EVERY_S = 7.3
_SPINDLE_LENGTH_S = 1.1

_BREATH_HZ = {"awake": 0.25, "asleep": 0.22}
_PULSE_HZ = {"awake": 64 / 60, "asleep": 56 / 60}
_RSA = 0.05  # the heart rate's relative swing with breathing
_PPG_DC = {"green": 18000.0, "ir": 26000.0, "red": 22000.0}
_PPG_AC = {"green": 0.022, "ir": 0.012, "red": 0.008}  # pulse depth, share of DC
_G_COUNTS = 256.0


def _components(seed: int, low: float, high: float, count: int, log_spaced: bool) -> tuple:
    """Frequencies, amplitudes and phases of `count` sines filling low .. high Hz with unit
    total rms: evenly spaced on a log scale (equal power per octave share: a 1/f spectrum) or
    linearly (a flat spectrum), each frequency jittered within its slot."""
    rng = random.Random(seed)
    freqs = []
    for j in range(count):
        u = (j + rng.random()) / count
        freqs.append(low * (high / low) ** u if log_spaced else low + (high - low) * u)
    amps = np.full(count, math.sqrt(2.0 / count))
    phases = np.array([rng.uniform(0, 2 * math.pi) for _ in range(count)])
    return np.array(freqs), amps, phases


# activity -> (low, high, count, log-spaced)
_BANDS = {
    "background": (0.5, 45.0, 48, True),
    "alpha": (8.6, 11.2, 7, False),
    "beta": (14.0, 28.0, 12, False),
    "theta": (4.2, 7.6, 8, False),
    "delta": (0.5, 2.5, 10, False),
    "spindle": (12.2, 13.8, 3, False),
}


def _tables() -> dict:
    """For each activity: one component table common to all channels and one per channel."""
    out = {}
    for a, name in enumerate(_ACTIVITIES):
        low, high, count, log_spaced = _BANDS[name]
        common = _components(1000 + a, low, high, count, log_spaced)
        own = [_components(2000 + 10 * a + c, low, high, count, log_spaced) for c in range(6)]
        out[name] = (common, own)
    return out


_TABLES = _tables()


def _sines(table: tuple, t: np.ndarray) -> np.ndarray:
    freqs, amps, phases = table
    # numpy's own product and row sums, not a BLAS product: each sample's value does not
    # depend on how many samples are computed together
    return (np.sin(2 * math.pi * np.outer(t, freqs) + phases) * amps).sum(axis=1)


def stage_at(t: float) -> str:
    """The stage the night's script gives at second `t` (the last stage after its end)."""
    left = t / 60.0
    for minutes, stage in NIGHT:
        if left < minutes:
            return stage
        left -= minutes
    return NIGHT[-1][1]


def _night_gains(t: np.ndarray) -> np.ndarray:
    """Activity gains (samples by activities) along the script, blended across changes."""
    edges = np.cumsum([0.0] + [m * 60.0 for m, _ in NIGHT])
    gains = np.array([_GAINS[s] for _, s in NIGHT])
    # Each stage's gains hold from its start + BLEND_S/2 to its end - BLEND_S/2, with linear
    # blends between: piecewise-linear interpolation over those points.
    points, values = [], []
    for i in range(len(NIGHT)):
        start, end = edges[i], edges[i + 1]
        points += [start + BLEND_S / 2, end - BLEND_S / 2]
        values += [gains[i], gains[i]]
    points, values = np.array(points), np.array(values)
    return np.stack([np.interp(t, points, values[:, a]) for a in range(len(_ACTIVITIES))],
                    axis=1)


def _gains(signals: str, t: np.ndarray) -> np.ndarray:
    if signals == "night":
        return _night_gains(t)
    return np.tile(np.array(_GAINS[signals]), (len(t), 1))


def _spindle_envelope(t: np.ndarray) -> np.ndarray:
    phase = np.mod(t, _SPINDLE_EVERY_S) / _SPINDLE_LENGTH_S
    return np.where(phase < 1.0, np.sin(math.pi * np.minimum(phase, 1.0)) ** 2, 0.0) * 1.9


def _alpha_envelope(t: np.ndarray) -> np.ndarray:
    # waxing and waning over a few seconds
    return 1.0 + 0.35 * np.sin(2 * math.pi * 0.13 * t + 0.7)


def eeg_uv(signals: str, t: np.ndarray) -> np.ndarray:
    """The EEG (samples by 6 channels) in uV at the times t (seconds), before rounding."""
    gains = _gains(signals, t)
    out = np.zeros((len(t), 6))
    wc, wo = math.sqrt(_COMMON), math.sqrt(1.0 - _COMMON)
    for a, name in enumerate(_ACTIVITIES):
        g = gains[:, a]
        if not g.any():
            continue
        common, own = _TABLES[name]
        shared = _sines(common, t)
        if name == "alpha":
            g = g * _alpha_envelope(t)
        elif name == "spindle":
            g = g * _spindle_envelope(t)
        for c in range(6):
            scale = _CHANNEL_ALPHA[c] if name == "alpha" else _CHANNEL_GAIN[c]
            out[:, c] += scale * g * (wc * shared + wo * _sines(own[c], t))
    return out


def _breath_phase(signals: str, t: np.ndarray) -> np.ndarray:
    f = _BREATH_HZ["asleep" if signals == "night" else "awake"]
    # the rate drifts a little, slowly
    return 2 * math.pi * f * t + 0.6 * np.sin(2 * math.pi * 0.011 * t)


def _pulse_phase(signals: str, t: np.ndarray) -> np.ndarray:
    """Heart cycles since time 0 (a fraction is the position within a beat)."""
    f = _PULSE_HZ["asleep" if signals == "night" else "awake"]
    fb = _BREATH_HZ["asleep" if signals == "night" else "awake"]
    # instantaneous rate f * (1 + RSA sin(breath)), integrated
    return f * t - f * _RSA / (2 * math.pi * fb) * np.cos(_breath_phase(signals, t))


def heart_rate_bpm(signals: str, t: np.ndarray) -> np.ndarray:
    f = _PULSE_HZ["asleep" if signals == "night" else "awake"]
    return 60.0 * f * (1.0 + _RSA * np.sin(_breath_phase(signals, t)))


def _pulse_shape(x: np.ndarray) -> np.ndarray:
    """One beat of blood volume over its cycle (x in 0..1): a systolic peak and a smaller
    wave after the dicrotic notch, 0 at the start of the beat."""
    return (np.exp(-((x - 0.18) / 0.07) ** 2) + 0.35 * np.exp(-((x - 0.45) / 0.08) ** 2))


def _noise(seed: int, n: np.ndarray, scale: float) -> np.ndarray:
    """Deterministic noise per sample index: uniform on -scale .. scale, from the splitmix64
    mix of (seed, n)."""
    z = n.astype(np.uint64) + np.uint64((seed * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z = z ^ (z >> np.uint64(31))
    return ((z >> np.uint64(11)).astype(np.float64) / float(1 << 53) * 2.0 - 1.0) * scale


def _gravity(signals: str, t: np.ndarray) -> np.ndarray:
    """Unit gravity per sample, in the accelerometer's x, y, z: +y upright; lying on the back
    -z, on the left side +x."""
    g = np.zeros((len(t), 3))
    if signals != "night":
        g[:] = (0.08, 0.99, 0.11)
        return g
    minutes = t / 60.0
    side = (minutes >= ON_SIDE_MIN[0]) & (minutes < ON_SIDE_MIN[1])
    g[~side] = (0.05, 0.17, -0.98)
    g[side] = (0.97, 0.12, -0.2)
    return g


def imu_counts(signals: str, n: np.ndarray, t: np.ndarray) -> np.ndarray:
    g = _gravity(signals, t)
    breath = np.sin(_breath_phase(signals, t))
    out = _G_COUNTS * g
    # breathing tilts the head a little: about 1 % of g on two axes
    out[:, 1] += 2.6 * breath
    out[:, 2] += 1.8 * breath
    for axis in range(3):
        out[:, axis] += _noise(31 + axis, n, 1.2)
    return out


def ppg_counts(signals: str, n: np.ndarray, t: np.ndarray) -> np.ndarray:
    beat = np.mod(_pulse_phase(signals, t), 1.0)
    volume = _pulse_shape(beat)
    breath = np.sin(_breath_phase(signals, t) - 0.8)
    out = np.zeros((len(t), 3))
    for col, colour in enumerate(P.PPG_COLUMNS):
        dc = _PPG_DC[colour]
        # more blood, less light back
        out[:, col] = dc * (1.0 - _PPG_AC[colour] * volume + 0.004 * breath)
        out[:, col] += _noise(41 + col, n, 6.0)
    return out


def block(signals: str, stream: str, n: int, k: int, start_s: float = 0.0) -> np.ndarray:
    """Samples n .. n+k-1 of a sampled stream ("eeg", "imu", "ppg") as int64 device counts,
    one row per sample in the decoder's column order; sample n is taken start_s + n / rate
    seconds into the scenario (the night's script)."""
    if signals == "pattern":
        sample = {"eeg": P.eeg_sample, "imu": P.imu_sample, "ppg": P.ppg_sample}[stream]
        return np.array([sample(n + j) for j in range(k)], dtype=np.int64).reshape(
            k, P.CHANNELS[stream])
    check(signals)
    idx = np.arange(n, n + k, dtype=np.int64)
    t = start_s + idx / P.RATES[stream]
    if stream == "eeg":
        values = eeg_uv(signals, t)
        lo, hi = P.I24_MIN, P.I24_MAX
    elif stream == "imu":
        values = imu_counts(signals, idx, t)
        lo, hi = -(1 << 15), (1 << 15) - 1
    elif stream == "ppg":
        values = ppg_counts(signals, idx, t)
        lo, hi = 0, (1 << 19) - 1
    else:
        raise ValueError(f"{stream!r} is not a sampled stream")
    return np.clip(np.rint(values), lo, hi).astype(np.int64)


def vital(signals: str, stream: str, i: int, start_s: float = 0.0) -> int:
    """Heart rate (beats a minute) or SpO2 (%) of packet i, one packet a second."""
    if signals == "pattern":
        return P.hr_value(i) if stream == "hr" else P.spo2_value(i)
    check(signals)
    if stream == "hr":
        return int(round(float(heart_rate_bpm(signals, np.array([start_s + i]))[0])))
    return 97 + (i // 37) % 2


def check(signals: str) -> None:
    if signals not in SIGNALS:
        raise ValueError(f"unknown signals {signals!r}: one of {', '.join(SIGNALS)}")
