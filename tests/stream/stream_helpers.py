"""Headband packets with the samples they carry, a link whose queues are filled through its own
notification handlers, a streaming flow with its recorder on a temporary folder, and a clock
that a test drives (the stream acquisition reads `time` from its module namespace), and the
rows of a sample file."""
import os

import numpy as np

from sim_headband import protocol

CLOCK0 = 7_000_000
IMU_SCALE = 9.8 / 256
STREAMS = ("eeg", "imu", "ppg", "hr", "spo2")


class Packets:
    """`count` consecutive packets of one stream: `packets` (bytes), `timestamps` (device),
    `rows` (the samples the recorder must hold, float64, one row per sample)."""

    def __init__(self, stream, count, first=0, invalid_every=0, last=0x21):
        self.stream = stream
        self.packets, self.timestamps, blocks = [], [], []
        n = first * {"eeg": 9, "imu": 25, "ppg": 12, "hr": 1, "spo2": 1}[stream]
        previous = None
        for i in range(first, first + count):
            if stream == "eeg":
                s = [protocol.eeg_sample(n + k) for k in range(9)]
                ts = protocol.device_timestamp(CLOCK0, "eeg", n)
                self.packets.append(protocol.eeg_packet(i & 0xFF, ts, s))
                blocks.append(np.array(s, dtype=float))
            elif stream == "imu":
                s = [protocol.imu_sample(n + k) for k in range(25)]
                ts = protocol.device_timestamp(CLOCK0, "imu", n)
                self.packets.append(protocol.imu_packet(ts, s))
                blocks.append(np.array(s, dtype=float) * IMU_SCALE)
            elif stream == "ppg":
                s = [protocol.ppg_sample(n + k) for k in range(12 + i % 2)]
                ts = protocol.device_timestamp(CLOCK0, "ppg", n)
                self.packets.append(protocol.ppg_packet(ts, s))
                blocks.append(np.array(s, dtype=float))
            else:
                value = protocol.hr_value(i) if stream == "hr" else protocol.spo2_value(i)
                check = 1 if invalid_every and i % invalid_every == invalid_every - 1 else 0
                ts = protocol.device_timestamp(CLOCK0, stream, n)
                self.packets.append(protocol.vital_packet(ts, value, check, last))
                # A packet without a reading repeats the row before it (-1 while none).
                row = float(value) if check == 0 else (previous if previous is not None else -1.0)
                previous = row
                blocks.append(np.array([[row]]))
                s = [None]
            self.timestamps.append(ts)
            n += len(s)
        self.rows = np.concatenate(blocks) if blocks else np.zeros((0, 1))


def queue(link, stream, packets):
    """Hands packets to the link's notification handler of `stream`, as the BLE stack does;
    returns the receive times the handler queued with them."""
    handler = getattr(link, f"{stream}_notification_handler")
    times = getattr(link, f"raw_{stream}_pc_timestamps")
    before = len(times)
    for p in packets:
        handler(None, bytearray(p))
    return list(times[before:])


def recorded(flow, stream):
    """The rows the flow's recorder holds for `stream`."""
    exp = flow.experiment
    return np.asarray(getattr(exp, f"{stream}_data")[: getattr(exp, f"{stream}_data_size")])


class FakeTime:
    """Stands in for the `time` module in rawstream's namespace: `time()` returns the next
    reading of `readings` (then keeps the last one), `sleep(s)` logs the call and runs
    `on_sleep(s)` if given."""

    def __init__(self, readings=(0.0,), on_sleep=None):
        self.readings = list(readings)
        self.sleeps = []
        self.on_sleep = on_sleep
        self.reads = 0

    def time(self):
        self.reads += 1
        if len(self.readings) > 1:
            return self.readings.pop(0)
        return self.readings[0]

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(seconds)


def queues_empty(link):
    return not any(getattr(link, f"raw_{s}_data") for s in STREAMS)


def rows_of(path, stream, cols):
    """The rows of a stream's sample file in a session folder, read straight from disk."""
    return np.fromfile(os.path.join(path, f"{stream}.dat"), dtype="<f8").reshape(-1, cols)
