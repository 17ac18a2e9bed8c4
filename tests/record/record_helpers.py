"""Layout facts of a session folder shared by the recording tests."""
import os

import numpy as np

# Column counts and file names of the five streams with the recorder's defaults.
STREAMS = {
    "eeg": ("eeg.dat", 6),
    "ppg": ("ppg.dat", 3),
    "imu": ("imu.dat", 3),
    "hr": ("hr.dat", 1),
    "spo2": ("spo2.dat", 1),
}

ARCHIVE_KEYS = [
    "device_id", "params", "eeg_data_size", "ppg_data_size", "imu_data_size",
    "eeg_packetread_timestamps", "eeg_fw_packet_timestamps", "ppg_packetread_timestamps",
    "imu_packetread_timestamps", "hr_packetread_timestamps", "spo2_packetread_timestamps",
    "event_timestamps",
]


def rows_of(folder, stream):
    """Every whole row of a sample file, read straight from disk."""
    name, cols = STREAMS[stream]
    values = np.fromfile(os.path.join(folder, name), dtype="<f8")
    return values[: len(values) // cols * cols].reshape(-1, cols)


def text_unit(v):
    """Last decimal place an 8-character EDF header field keeps of v (it is truncated)."""
    decimals = 8 - len(str(int(v))) - 1
    return 10.0 ** -max(decimals, 0)


def quant_step(pmin, pmax):
    # Readers rebuild x = pmin + (d + 32768) * (pmax - pmin) / 65535 from the header text,
    # while the writer quantised with the exact limits: the error is at most half a digital
    # step, plus the truncation of pmin (offset) and of both limits (scale, at most their
    # sum over the full range). One step plus 2x that truncation bounds it.
    return (pmax - pmin) / 65535 + 2 * text_unit(pmin) + text_unit(pmax)
