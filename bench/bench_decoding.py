"""Packet decoding of the link module against a numpy decoder (np.frombuffer and
vectorised bit arithmetic, same results: tests/reference/decoders.py), per packet, in one
run: EEG (176 bytes), IMU (154 bytes) and PPG (121 bytes) packets as the notification
handlers queue them (1-D uint8 arrays). Time per packet in interleaved rounds, judged on the
median of the per-round ratios (bench/compare.py). Target: at least 3x."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import HEADER, Cycle, finish, interleaved, pick, row  # noqa: E402
from reference import decoders as ref  # noqa: E402

from zyvratoolkit.RawStream import band_radio  # noqa: E402

PACKETS = pick(2000, 20)  # distinct packets per stream, decoded in turn
# Measured under load (builds and test runs on all 8 cores): EEG 19-33x, IMU 5.8-16x, PPG 32-51x
# per packet. 3x keeps about half under the lowest (IMU, the smallest packet) and says what the
# native decoders are for, where no slower than numpy said nothing.
TARGET = 3.0


def make_packets(seed=3):
    rng = np.random.default_rng(seed)
    eeg, imu, ppg = [], [], []
    for k in range(PACKETS):
        p = rng.integers(0, 256, 176, dtype=np.uint8)
        p[0], p[1] = k % 256, 6
        eeg.append(p)
        imu.append(rng.integers(0, 256, 154, dtype=np.uint8))
        n = 13 if k % 2 else 12
        words = []
        for _ in range(n):
            for tag in rng.permutation([1, 2, 3]):
                words.append((int(tag) << 19) | int(rng.integers(0, 1 << 19)))
        body = b"".join(w.to_bytes(3, "big") for w in words)
        ppg.append(np.frombuffer(rng.bytes(4) + body, dtype=np.uint8).copy())
    return eeg, imu, ppg


def same(a, b):
    return (a[:-1] == b[:-1] and a[-1].dtype == b[-1].dtype
            and np.array_equal(a[-1], b[-1]))


def main():
    link = band_radio.BLE_device_instance()
    eeg, imu, ppg = make_packets()
    cases = [
        ("EEG", eeg, link.get_data_from_eeg_binary_packet, ref.decode_eeg),
        ("IMU", imu, link.get_data_from_imu_binary_packet, ref.decode_imu),
        ("PPG", ppg, link.get_data_from_ppg_binary_packet, ref.decode_ppg),
    ]
    print(HEADER)
    for name, packets, ours, theirs in cases:
        assert all(same(ours(p), theirs(p)) for p in packets[:200]), name
        mine, other = Cycle(packets), Cycle(packets)
        t_ours, t_ref = interleaved([lambda: ours(mine()), lambda: theirs(other())],
                                    rounds=15, calls=len(packets))
        row(f"{name} packet", TARGET, t_ours, t_ref)


if __name__ == "__main__":
    main()
    finish()
