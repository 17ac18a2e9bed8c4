"""The headband's over-the-air vocabulary, as the simulated headband speaks it.

Pure functions only (no D-Bus, no numpy), so both the simulator process and the tests
can use them:

* the GATT identifiers (``UUID`` by short name, ``STREAM_UUIDS`` by stream name);
* the deterministic test patterns, ``eeg_sample(n)``, ``imu_sample(n)``,
  ``ppg_sample(n)``, ``hr_value(i)`` and ``spo2_value(i)``: sample ``n`` of a stream
  since the headband powered on, as raw device counts (the simulator's
  ``signals="pattern"``; its realistic signals are in ``signals``);
* packet builders, ``eeg_packet``, ``imu_packet``, ``ppg_packet``, ``vital_packet``,
  that lay those counts out exactly as the headband does (big-endian, no length field,
  no checksum);
* ``malformed_packet(stream, kind)``, ready-made broken packets for error-path tests.

Packet layouts:

* EEG, 176 bytes: sequence number (u8), channel count (u8, 6), device timestamp
  (u32), sample 0 as six signed 24-bit values, then 8 records of a lead byte and six
  signed 24-bit values.
* IMU, 154 bytes: device timestamp (u32), 25 samples of x, y, z (signed 16-bit).
* PPG, 112 bytes (12 samples) or 121 bytes (13 samples): device timestamp (u32), then
  per sample three 24-bit slots whose top 5 bits tag the colour (1 green,
  2 infrared, 3 red) and whose low 19 bits hold the value.
* Heart rate and SpO2, 7 bytes here: device timestamp (u32), value (u8), check byte
  (0 = valid), and a last byte the host passes on as its interpolation flag.
"""

from __future__ import annotations

import math
import struct

UUID_TEMPLATE = "5158{:04x}-0000-ffff-ff54-4f4c56414e45"

UUID = {
    "cmd_service": UUID_TEMPLATE.format(0x0100),
    "cmd_rx": UUID_TEMPLATE.format(0x0101),
    "cmd_res": UUID_TEMPLATE.format(0x0102),
    "eer_hdl": UUID_TEMPLATE.format(0x0103),
    "stream_service": UUID_TEMPLATE.format(0x0200),
    "eeg": UUID_TEMPLATE.format(0x0201),
    "imu": UUID_TEMPLATE.format(0x0202),
    "ppg": UUID_TEMPLATE.format(0x0203),
    "hr": UUID_TEMPLATE.format(0x0204),
    "spo2": UUID_TEMPLATE.format(0x0205),
}

# The five sampled streams, in the order the host subscribes to them.
STREAMS = ("eeg", "imu", "ppg", "hr", "spo2")
# Streams on which the tests may inject arbitrary notifications ("res" is the
# command-response characteristic).
INJECTABLE = STREAMS + ("res",)
STREAM_UUIDS = {s: UUID[s] for s in INJECTABLE if s != "res"}
STREAM_UUIDS["res"] = UUID["cmd_res"]

RATES = {"eeg": 125.0, "imu": 50.0, "ppg": 25.0, "hr": 1.0, "spo2": 1.0}
CHANNELS = {"eeg": 6, "imu": 3, "ppg": 3, "hr": 1, "spo2": 1}
EEG_SAMPLES_PER_PACKET = 9
IMU_SAMPLES_PER_PACKET = 25

CMD_GET_FW_VER = b"\x01"
CMD_STREAM_START = b"\x03\xff\x01"
CMD_STREAM_STOP = b"\x03\xff\x00"

# PPG colour tags (bits 23-19 of a slot) and the decoder's column order.
PPG_TAGS = {"green": 1, "ir": 2, "red": 3}
PPG_COLUMNS = ("green", "ir", "red")
# The order the sensor writes the slots of one sample: red, infrared, green. The
# host must go by the tag, never by the slot position.
PPG_SLOT_ORDER = ("red", "ir", "green")

# ---------------------------------------------------------------------------------
# Deterministic test signals (raw device counts).
# ---------------------------------------------------------------------------------

# EEG: per channel an offset plus a sine; channel 6 swings close to the full signed
# 24-bit range so sign extension errors cannot hide.
EEG_OFFSETS = (0, -1000, 5000, 0, 123, -7)
EEG_AMPLITUDES = (1000, 20000, 300000, 4000, 50000, 8000000)
EEG_FREQS_HZ = (1.0, 2.5, 5.0, 10.0, 12.5, 25.0)
EEG_PHASES = (0.0, 0.3, 0.6, 0.9, 1.2, 1.5)

IMU_FREQ_X_HZ = 0.25
IMU_AMP_X = 3000
IMU_RAMP_STEP_Y = 37
IMU_GRAVITY_Z = 256  # 256 counts = 9.8 m/s^2 at the decoder's default factor
IMU_BREATH_HZ = 0.3
IMU_BREATH_AMP_Z = 40

PPG_BASE = {"green": 200000, "ir": 300000, "red": 250000}
PPG_PULSE_HZ = 1.2
PPG_AMP = {"green": 20000, "ir": 15000}

I24_MIN, I24_MAX = -(1 << 23), (1 << 23) - 1


def _clamp(v: int, lo: int, hi: int) -> int:
    return lo if v < lo else hi if v > hi else v


def eeg_sample(n: int) -> tuple[int, ...]:
    """Six signed 24-bit counts of EEG sample ``n`` (channel 1 first)."""
    t = n / RATES["eeg"]
    return tuple(
        _clamp(off + round(amp * math.sin(2 * math.pi * f * t + ph)), I24_MIN, I24_MAX)
        for off, amp, f, ph in zip(EEG_OFFSETS, EEG_AMPLITUDES, EEG_FREQS_HZ, EEG_PHASES)
    )


def imu_sample(n: int) -> tuple[int, int, int]:
    """x, y, z signed 16-bit counts of IMU sample ``n``: a slow sine, a sawtooth
    ramp, and gravity with a 0.3 Hz breathing wobble."""
    t = n / RATES["imu"]
    x = round(IMU_AMP_X * math.sin(2 * math.pi * IMU_FREQ_X_HZ * t))
    y = (n * IMU_RAMP_STEP_Y) % 4001 - 2000
    z = IMU_GRAVITY_Z + round(IMU_BREATH_AMP_Z * math.sin(2 * math.pi * IMU_BREATH_HZ * t))
    return (x, y, z)


def ppg_sample(n: int) -> tuple[int, int, int]:
    """green, infrared, red 19-bit counts of PPG sample ``n`` (the decoder's column
    order): two pulses at 1.2 Hz and a ramp on red."""
    t = n / RATES["ppg"]
    w = 2 * math.pi * PPG_PULSE_HZ * t
    green = PPG_BASE["green"] + round(PPG_AMP["green"] * math.sin(w))
    ir = PPG_BASE["ir"] + round(PPG_AMP["ir"] * math.sin(w + 0.5))
    red = PPG_BASE["red"] + (n * 11) % 1000
    return (green, ir, red)


def hr_value(i: int) -> int:
    """Heart rate of packet ``i``: 60, 61, ... 89, 60, ..."""
    return 60 + i % 30


def spo2_value(i: int) -> int:
    """SpO2 of packet ``i``: 95, 96, 97, 98, 99, 95, ..."""
    return 95 + i % 5


def device_timestamp(clock0: int, stream: str, n: int) -> int:
    """Device timestamp (milliseconds, unsigned 32-bit) of a packet whose first sample
    is sample ``n`` of ``stream``."""
    return (clock0 + (n * 1000) // int(RATES[stream])) & 0xFFFFFFFF


# ---------------------------------------------------------------------------------
# Packet builders.
# ---------------------------------------------------------------------------------


def _i24(v: int) -> bytes:
    if not I24_MIN <= v <= I24_MAX:
        raise ValueError(f"{v} does not fit a signed 24-bit field")
    return (v & 0xFFFFFF).to_bytes(3, "big")


def eeg_packet(seq: int, timestamp: int, samples, channel_count: int = 6,
               lead_bytes=None) -> bytes:
    """EEG packet of 9 samples (each six counts). The 8 record lead bytes default to
    0xA0 + k, so a decoder that reads them instead of skipping them is caught."""
    samples = [tuple(s) for s in samples]
    if len(samples) != EEG_SAMPLES_PER_PACKET or any(len(s) != 6 for s in samples):
        raise ValueError("an EEG packet carries 9 samples of 6 channels")
    if lead_bytes is None:
        lead_bytes = [0xA0 + k for k in range(1, 9)]
    out = bytearray([seq & 0xFF, channel_count & 0xFF])
    out += struct.pack(">I", timestamp & 0xFFFFFFFF)
    out += b"".join(_i24(v) for v in samples[0])
    for k in range(1, 9):
        out.append(lead_bytes[k - 1] & 0xFF)
        out += b"".join(_i24(v) for v in samples[k])
    assert len(out) == 176
    return bytes(out)


def imu_packet(timestamp: int, samples) -> bytes:
    """IMU packet of 25 samples of x, y, z signed 16-bit counts."""
    samples = [tuple(s) for s in samples]
    if len(samples) != IMU_SAMPLES_PER_PACKET or any(len(s) != 3 for s in samples):
        raise ValueError("an IMU packet carries 25 samples of 3 axes")
    out = struct.pack(">I", timestamp & 0xFFFFFFFF)
    out += b"".join(struct.pack(">hhh", *s) for s in samples)
    assert len(out) == 154
    return out


def ppg_slot(colour: str, value: int) -> bytes:
    """One 3-byte PPG slot: the colour's tag in bits 23-19, the value in bits 18-0."""
    if not 0 <= value < (1 << 19):
        raise ValueError(f"{value} does not fit a 19-bit PPG value")
    return ((PPG_TAGS[colour] << 19) | value).to_bytes(3, "big")


def ppg_packet(timestamp: int, samples, slot_order=PPG_SLOT_ORDER) -> bytes:
    """PPG packet of 12 or 13 samples, each (green, ir, red) counts, written in the
    slot order given (by default red, infrared, green)."""
    samples = [tuple(s) for s in samples]
    if len(samples) not in (12, 13) or any(len(s) != 3 for s in samples):
        raise ValueError("a PPG packet carries 12 or 13 samples of 3 colours")
    out = bytearray(struct.pack(">I", timestamp & 0xFFFFFFFF))
    for s in samples:
        by_colour = dict(zip(PPG_COLUMNS, s))
        for colour in slot_order:
            out += ppg_slot(colour, by_colour[colour])
    return bytes(out)


def vital_packet(timestamp: int, value: int, check: int = 0, last: int = 0) -> bytes:
    """Heart-rate or SpO2 packet: timestamp, value, check byte (0 valid), last byte."""
    return struct.pack(">IBBB", timestamp & 0xFFFFFFFF, value & 0xFF, check & 0xFF,
                       last & 0xFF)


def firmware_response(version: str) -> bytes:
    """The answer to 01 on the response characteristic: 01 00 and the version text."""
    return b"\x01\x00" + version.encode("utf-8")


# ---------------------------------------------------------------------------------
# Malformed packets.
# ---------------------------------------------------------------------------------

MALFORMED_KINDS = ("empty", "short", "long", "ragged", "bad_channel_count", "untagged")


def malformed_packet(stream: str, kind: str, n: int = 0, timestamp: int = 0xDEADBEEF) -> bytes:
    """A broken packet for ``stream``, built from the test signal at sample ``n``:

    * "empty": no bytes at all;
    * "short": a valid packet cut to half its length (vitals: 5 bytes, one short of
      the check byte);
    * "long": a valid packet with 7 extra bytes 0xEE appended;
    * "ragged" (PPG only): 12 samples whose last sample lacks its green slot (tag 0
      instead), so the colours keep 12, 11 and 12 values;
    * "bad_channel_count" (EEG only): a valid packet announcing 5 channels;
    * "untagged" (PPG only): 12 samples whose slots all carry tag 0.
    """
    if kind == "empty":
        return b""
    if stream == "eeg":
        good = eeg_packet(0x2A, timestamp, [eeg_sample(n + k) for k in range(9)])
        if kind == "bad_channel_count":
            return good[:1] + b"\x05" + good[2:]
    elif stream == "imu":
        good = imu_packet(timestamp, [imu_sample(n + k) for k in range(25)])
    elif stream == "ppg":
        rows = [ppg_sample(n + k) for k in range(12)]
        good = ppg_packet(timestamp, rows)
        if kind == "ragged":
            body = bytearray(good)
            # the green slot of the last sample sits last in the red, ir, green order
            off = 4 + 9 * 11 + 3 * PPG_SLOT_ORDER.index("green")
            body[off:off + 3] = (rows[-1][0]).to_bytes(3, "big")  # tag bits cleared
            return bytes(body)
        if kind == "untagged":
            body = bytearray(good[:4])
            for r in rows:
                for v in r:
                    body += v.to_bytes(3, "big")
            return bytes(body)
    elif stream in ("hr", "spo2"):
        good = vital_packet(timestamp, hr_value(n) if stream == "hr" else spo2_value(n))
        if kind == "short":
            return good[:5]
    elif stream == "res":
        good = firmware_response("9.9.9")
    else:
        raise ValueError(f"unknown stream {stream!r}")
    if kind == "short":
        return good[: len(good) // 2]
    if kind == "long":
        return good + b"\xee" * 7
    raise ValueError(f"malformed kind {kind!r} does not apply to stream {stream!r}")
