"""Packet decoders written with numpy alone (np.frombuffer and vectorised bit arithmetic),
giving the same results as the link module's decoders: the reference tests/link compares
against and the baseline of bench/bench_decoding.py.

Layouts (big-endian): EEG 176 bytes = seq, channel count, u32 timestamp, 9 samples of six
signed 24-bit values (samples 1..8 each after a skipped lead byte); IMU 154 bytes = u32
timestamp, 25 x 3 signed 16-bit counts; PPG 112/121 bytes = u32 timestamp, 12/13 samples of
three 24-bit slots tagged by bits 23-19 (1 green, 2 infrared, 3 red). A packet of another
length, an EEG head announcing another channel count, or PPG colours with unequal counts
are rejected: (None, ..., empty float block); a heart-rate or SpO2 packet without its
check byte gives (None, None, None).
"""
import numpy as np

# Byte offset of the first byte of every EEG value, 9 samples x 6 channels.
EEG_OFFSETS = np.array(
    [[6 + 3 * c for c in range(6)]]
    + [[24 + 19 * (k - 1) + 1 + 3 * c for c in range(6)] for k in range(1, 9)]
)
EEG_LEAD_BYTES = [24 + 19 * (k - 1) for k in range(1, 9)]


def decode_eeg(packet, n_channels=6):
    b = np.frombuffer(packet, dtype=np.uint8)
    if b.size != 176 or n_channels != 6 or b[1] != n_channels:
        return None, None, np.empty((0, n_channels))
    hi = b[EEG_OFFSETS].astype(np.int64)
    raw = (hi << 16) | (b[EEG_OFFSETS + 1].astype(np.int64) << 8) | b[EEG_OFFSETS + 2]
    block = raw - ((raw & 0x800000) << 1)  # two's complement of 24 bits
    ts = int(np.frombuffer(b, dtype=">u4", count=1, offset=2)[0])
    return ts, int(b[0]), block


def decode_imu(packet, n_channels=3, scaling_factor=9.8 / 256):
    b = np.frombuffer(packet, dtype=np.uint8)
    if b.size != 154 or n_channels != 3:
        return None, np.empty((0, n_channels))
    counts = np.frombuffer(b, dtype=">i2", count=75, offset=4).reshape(25, 3)
    ts = int(np.frombuffer(b, dtype=">u4", count=1)[0])
    return ts, counts.astype(np.float64) * float(scaling_factor)


def decode_ppg(packet, n_channels=3):
    b = np.frombuffer(packet, dtype=np.uint8)
    if b.size == 121:
        n = 13
    elif b.size == 112:
        n = 12
    else:
        return None, np.empty((0, 3))
    slots = b[4 : 4 + 9 * n].reshape(n, 3, 3)[:, :n_channels].astype(np.int64)
    words = ((slots[..., 0] << 16) | (slots[..., 1] << 8) | slots[..., 2]).ravel()
    tags = words >> 19
    cols = [words[tags == t] & 0x7FFFF for t in (1, 2, 3)]
    ts = int(np.frombuffer(b, dtype=">u4", count=1)[0])
    if not (cols[0].size == cols[1].size == cols[2].size):
        return None, np.empty((0, 3))
    if cols[0].size == 0:
        return ts, np.empty((0, 3))
    return ts, np.stack(cols, axis=1)


def decode_vital(packet):
    b = np.frombuffer(packet, dtype=np.uint8)
    if b.size < 6:
        return None, None, None
    check = int(b[5])
    ts = int(np.frombuffer(b, dtype=">u4", count=1)[0])
    return ts, (int(b[4]) if check == 0 else -1), int(b[-1])
