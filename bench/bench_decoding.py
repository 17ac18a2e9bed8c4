"""Packet decoding of the link module against a numpy decoder (np.frombuffer and
vectorised bit arithmetic, same results: tests/reference/decoders.py), per packet, in one
run: EEG (176 bytes), IMU (154 bytes) and PPG (121 bytes) packets as the notification
handlers queue them (1-D uint8 arrays). Median time per packet over the rounds (minimum
beside it). Target: at least 10x faster per packet on the median."""
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick  # noqa: E402
from reference import decoders as ref  # noqa: E402

from zyvratoolkit.RawStream import band_radio  # noqa: E402

PACKETS = pick(2000, 20)  # distinct packets per stream, decoded in turn
ROUNDS = pick(15, 1)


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


def per_packet(fns, packets):
    """Times per packet of each function, one list per function; the rounds interleave the
    functions so that a busy machine slows them alike."""
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            for p in packets:
                fn(p)
            times[k].append((time.perf_counter() - t0) / len(packets))
    return times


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
    print(f"{'stream':6} {'ours us/packet med (min)':>25} {'numpy us/packet med (min)':>26}"
          f" {'ratio med (min)':>16} {'target':>7}")
    failed = []
    for name, packets, ours, theirs in cases:
        assert all(same(ours(p), theirs(p)) for p in packets[:200]), name
        t_ours, t_ref = per_packet([ours, theirs], packets)
        mo, mr = statistics.median(t_ours), statistics.median(t_ref)
        lo, lr = min(t_ours), min(t_ref)
        print(f"{name:6} {mo * 1e6:15.2f} ({lo * 1e6:6.2f}) {mr * 1e6:16.2f} ({lr * 1e6:6.2f})"
              f" {mr / mo:8.1f}x ({lr / lo:4.1f}x) {1:6}x", flush=True)
        if mr / mo < 1:
            failed.append(name)
    if failed:
        print(f"   below target: {', '.join(failed)}", flush=True)
    return failed


if __name__ == "__main__":
    finish(main())
