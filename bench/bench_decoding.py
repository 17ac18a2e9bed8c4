"""Packet decoding of the link module against a numpy decoder (np.frombuffer and
vectorised bit arithmetic, same results, tests/link/link_reference.py), per packet, in one
run: EEG (176 bytes), IMU (154 bytes) and PPG (121 bytes) packets as the notification
handlers queue them (1-D uint8 arrays). Target: at least 10x faster per packet."""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "link"))
import link_reference as ref  # noqa: E402

from zyvratoolkit.RawStream import band_radio  # noqa: E402

PACKETS = 2000  # distinct packets per stream, decoded in turn
ROUNDS = 7      # best of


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


def per_packet(fn, packets):
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for p in packets:
            fn(p)
        best = min(best, time.perf_counter() - t0)
    return best / len(packets)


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
    print(f"{'stream':6} {'ours (us/packet)':>17} {'numpy (us/packet)':>18} {'ratio':>7}")
    for name, packets, ours, theirs in cases:
        assert all(same(ours(p), theirs(p)) for p in packets[:200]), name
        t_ours = per_packet(ours, packets)
        t_ref = per_packet(theirs, packets)
        print(f"{name:6} {t_ours * 1e6:17.2f} {t_ref * 1e6:18.2f} {t_ref / t_ours:6.1f}x")


if __name__ == "__main__":
    main()
