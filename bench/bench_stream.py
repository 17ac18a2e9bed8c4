"""Stream acquisition: the packet pump working off one hour of queued packets into a recorder
(target: at least 100x faster than the hour itself), beside the same pump written in Python
over the same link decoders and recorder (target: at least 1x; both sides alternate, three
runs each, medians compared); and get_last_window on an 8-hour recording against
a 1-minute one (target: within 1.5x), beside numpy slicing the same views (target: at least
1x at both lengths).

The queued hour is in arrival order at the headband's rates: 13.9 EEG packets a second (9
samples), IMU and PPG 2 a second, heart rate and SpO2 1 a second."""
import contextlib
import io
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick, timed  # noqa: E402
from sim_headband import protocol  # noqa: E402
from zyvratoolkit.RawStream import rawstream  # noqa: E402

HOUR_S = pick(3600, 20)
STREAMS = ("eeg", "imu", "ppg", "hr", "spo2")


def packet_pool():
    """A few distinct packets of every stream (what they hold does not change the work)."""
    pool = {
        "eeg": [protocol.eeg_packet(i, 1000 + i, [protocol.eeg_sample(9 * i + k) for k in range(9)])
                for i in range(64)],
        "imu": [protocol.imu_packet(i, [protocol.imu_sample(25 * i + k) for k in range(25)])
                for i in range(8)],
        "ppg": [protocol.ppg_packet(i, [protocol.ppg_sample(12 * i + k) for k in range(12 + i % 2)])
                for i in range(8)],
        "hr": [protocol.vital_packet(i, 60 + i) for i in range(8)],
        "spo2": [protocol.vital_packet(i, 95 + i % 5) for i in range(8)],
    }
    return {s: [np.frombuffer(p, dtype=np.uint8).copy() for p in ps] for s, ps in pool.items()}


def fill_hour(link, pool, seconds=HOUR_S):
    """Queues `seconds` of packets as the link's handlers do (receive time, then packet)."""
    periods = {"eeg": 9 / 125, "imu": 0.5, "ppg": 0.5, "hr": 1.0, "spo2": 1.0}
    t0 = 1.7e9
    for s in STREAMS:
        n = int(seconds / periods[s])
        times = getattr(link, f"raw_{s}_pc_timestamps")
        packets = getattr(link, f"raw_{s}_data")
        ps = pool[s]
        times.extend(t0 + k * periods[s] for k in range(n))
        packets.extend(ps[k % len(ps)] for k in range(n))
    return sum(len(getattr(link, f"raw_{s}_data")) for s in STREAMS)


def new_flow(folder):
    sf = rawstream.StreamingFLow("bench", cache_folder=folder, is_split_brain_signal=False)
    with contextlib.redirect_stdout(io.StringIO()):
        sf._createExperiment("bench", cache_folder=folder)
    return sf


def queues_empty(link):
    return not any(getattr(link, f"raw_{s}_data") for s in STREAMS)


def run_ours(folder, pool):
    sf = new_flow(folder)
    packets = fill_hour(sf.Ble_stack, pool)
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        sf.start_streaming_data_ble_to_databucket()
    while not queues_empty(sf.Ble_stack):
        time.sleep(0.005)
    sf._pump_stop.set()
    sf.stream_thread.join()
    elapsed = time.perf_counter() - t0
    return elapsed, packets, sf.experiment.eeg_data_size


def python_pump(sf, save_every=30):
    """The pump's passes written in Python: one packet per signal per pass, decoded by the
    link and recorded, views refreshed, the archive saved every `save_every` seconds."""
    link, exp = sf.Ble_stack, sf.experiment
    decode = {s: getattr(link, f"get_data_from_{s}_binary_packet") for s in STREAMS}
    clock = time.time()
    while True:
        update = False
        if not link.raw_eeg_data:
            if queues_empty(link):
                return
            time.sleep(0.03)
        for s in STREAMS:
            q = getattr(link, f"raw_{s}_data")
            if not q:
                continue
            packet = q.pop(0)
            pc = getattr(link, f"raw_{s}_pc_timestamps").pop(0)
            if s == "eeg":
                ts, _, samples = decode[s](packet, n_channels=6)
                exp.add_eeg_data(samples, pc, ts)
            elif s in ("imu", "ppg"):
                _, samples = decode[s](packet, n_channels=3)
                getattr(exp, f"add_{s}_data")(samples, pc)
            else:
                _, value, last = decode[s](packet)
                getattr(exp, f"add_{s}_data")(value, pc, last)
            update = True
        if update:
            for s in STREAMS:
                setattr(sf, s, getattr(exp, f"{s}_data")[: getattr(exp, f"{s}_data_size")])
            now = time.time()
            if now - clock > save_every:
                exp.save_data()
                clock = now


def run_reference(folder, pool):
    sf = new_flow(folder)
    fill_hour(sf.Ble_stack, pool)
    t0 = time.perf_counter()
    python_pump(sf)
    return time.perf_counter() - t0, sf.experiment.eeg_data_size


def bench_pump(tmp, runs=pick(3, 1)):
    pool = packet_pool()
    t_ours, t_ref = [], []
    for k in range(runs):
        ours, packets, eeg_rows = run_ours(os.path.join(tmp, f"ours{k}"), pool)
        ref, ref_rows = run_reference(os.path.join(tmp, f"ref{k}"), pool)
        assert eeg_rows == ref_rows, (eeg_rows, ref_rows)
        t_ours.append(ours)
        t_ref.append(ref)
        shutil.rmtree(os.path.join(tmp, f"ours{k}"), ignore_errors=True)
        shutil.rmtree(os.path.join(tmp, f"ref{k}"), ignore_errors=True)
    ours, ref = statistics.median(t_ours), statistics.median(t_ref)
    speed = HOUR_S / ours
    print(f"pump, 1 h queued ({packets} packets, {runs} runs, medians): ours {ours:.2f} s, "
          f"Python pump {ref:.2f} s (ratio {ref / ours:.2f}x, target 1x); {speed:.0f}x real"
          f" time (target 100x)", flush=True)
    return speed >= 100 and ref / ours >= 1


def recorded_flow(folder, seconds):
    """A flow whose recorder holds `seconds` of every signal and whose views show it."""
    sf = new_flow(folder)
    exp = sf.experiment
    for s, rate, cols in (("eeg", 125, 6), ("imu", 50, 3), ("ppg", 25, 3)):
        block = np.ones((int(rate * seconds), cols))
        args = (0.0, 0) if s == "eeg" else (0.0,)
        getattr(exp, f"add_{s}_data")(block, *args)
    for k in range(int(seconds)):
        exp.add_hr_data(60, float(k), 0)
        exp.add_spo2_data(97, float(k), 0)
    for s in STREAMS:
        setattr(sf, s, getattr(exp, f"{s}_data")[: getattr(exp, f"{s}_data_size")])
    return sf


def numpy_window(sf, seconds):
    return {key: getattr(sf, s)[-int(rate * seconds):] for key, s, rate in
            (("EEG", "eeg", 125), ("IMU", "imu", 50), ("PPG", "ppg", 25), ("HR", "hr", 1),
             ("SPO2", "spo2", 1))}


def bench_window(tmp):
    minute = recorded_flow(os.path.join(tmp, "minute"), 60)
    night = recorded_flow(os.path.join(tmp, "night"), 8 * HOUR_S)
    fns = [lambda: minute.get_last_window(30), lambda: night.get_last_window(30),
           lambda: numpy_window(minute, 30), lambda: numpy_window(night, 30)]
    times = [statistics.median(t) for t in timed(fns, rounds=15, calls=200)]
    ratio = times[1] / times[0]
    against = [times[2] / times[0], times[3] / times[1]]
    print(f"get_last_window(30): 1 min {times[0] * 1e6:.1f} us, 8 h {times[1] * 1e6:.1f} us, "
          f"8 h / 1 min {ratio:.2f}x (target 1.5x); numpy slicing 1 min "
          f"{times[2] * 1e6:.1f} us, 8 h {times[3] * 1e6:.1f} us: ratio {against[0]:.2f}x,"
          f" {against[1]:.2f}x (target 1x)", flush=True)
    return ratio <= 1.5 and min(against) >= 1


def main():
    tmp = tempfile.mkdtemp(prefix="zyvra-bench-stream-")
    try:
        ok = [bench_pump(tmp), bench_window(tmp)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if not all(ok):
        print("   below target", flush=True)
    return not all(ok)


if __name__ == "__main__":
    finish(main())
