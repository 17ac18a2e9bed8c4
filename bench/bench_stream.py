"""Stream acquisition: the packet pump working off one hour of queued packets into a recorder
(target: at least 100x faster than the hour itself), beside the same pump written in Python
over the same link decoders; and get_last_window on an 8-hour recording against a 1-minute one
(target: within 1.5x), beside numpy slicing the same views (target: at least 1x at both
lengths).

Into the real recorder both pumps spend nearly all their time in the same appends, and over an
hour's backlog in the same list.pop(0) moves of the queues' items, so their ratio sits near 1
whatever the pump does; it is shown, not judged. The pump's own work (taking packets off the
link's queues, decoding, handing them on, refreshing the views, the timed saves) is judged
with the recorder stubbed on both sides by one that only counts rows, on sixty one-minute
backlogs worked off in turn, as a pump that keeps up meets them (target: at least 1x). Both
sides alternate, three runs each, judged on the median of the per-run ratios
(bench/compare.py).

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
from compare import finish, interleaved, judge, pick, round_ratio  # noqa: E402
from sim_headband import protocol  # noqa: E402
from zyvratoolkit.RawStream import rawstream  # noqa: E402

HOUR_S = pick(3600, 20)
STREAMS = ("eeg", "imu", "ppg", "hr", "spo2")
# Measured under load (builds and test runs on all 8 cores): the pump's own work 1.50-1.91x the
# Python pump (no slower keeps a third under the lowest), the pump into the recorder 1371-3156x
# real time (at least 100x: an hour's backlog worked off in half a minute), get_last_window at 8 h
# 0.99-1.02 times its cost at 1 min (at most 1.5: the recording's length must not cost) and 1.38x
# or more numpy slicing (no slower keeps over a quarter under it).
OWN_WORK_TARGET = 1.0
REAL_TIME_TARGET = 100.0
WINDOW_GROWTH_TARGET = 1.5
SLICING_TARGET = 1.0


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


class CountingRecorder:
    """Stands in for the recorder so that only the pump's own work is timed: its appends count
    rows, its arrays are a few fixed rows whatever is recorded, its saves do nothing."""

    def __init__(self):
        for s, cols in (("eeg", 6), ("imu", 3), ("ppg", 3), ("hr", 1), ("spo2", 1)):
            setattr(self, f"{s}_data", np.zeros((4, cols)))
            setattr(self, f"{s}_data_size", 0)

    def add_eeg_data(self, data, pc_timestamp, device_timestamp):
        self.eeg_data_size += len(data)

    def add_imu_data(self, data, pc_timestamp):
        self.imu_data_size += len(data)

    def add_ppg_data(self, data, pc_timestamp):
        self.ppg_data_size += len(data)

    def add_hr_data(self, value, pc_timestamp, last):
        self.hr_data_size += 1

    def add_spo2_data(self, value, pc_timestamp, last):
        self.spo2_data_size += 1

    def save_data(self):
        pass


def flow_for(folder, stubbed):
    sf = new_flow(folder)
    if stubbed:
        sf.experiment = CountingRecorder()
    return sf


def run_ours(folder, pool, stubbed):
    sf = flow_for(folder, stubbed)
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
    stop = sf._pump_stop
    while True:
        if stop.is_set():
            return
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


def run_reference(folder, pool, stubbed):
    sf = flow_for(folder, stubbed)
    fill_hour(sf.Ble_stack, pool)
    t0 = time.perf_counter()
    python_pump(sf)
    return time.perf_counter() - t0, sf.experiment.eeg_data_size


class StopWhenDrained:
    """The pump's stop event, set once the link's queues are empty: the pump then works off one
    backlog on the calling thread and returns, with no thread to start or join."""

    def __init__(self, link):
        self.link = link

    def is_set(self):
        return queues_empty(self.link)


def own_work_times(tmp, pool, runs, minutes=pick(60, 2)):
    """Seconds of both pumps over `minutes` one-minute backlogs each, per run, the recorder
    stubbed; filling the queues is not timed. The backlogs alternate between the pumps, so
    that a burst of load falls on both."""
    t_ours, t_ref = [], []
    for k in range(runs):
        ours, ref = 0.0, 0.0
        flows = [flow_for(os.path.join(tmp, f"{side}{k}"), True) for side in ("ours", "ref")]
        for sf in flows:
            sf._pump_stop = StopWhenDrained(sf.Ble_stack)
        for _ in range(minutes):
            fill_hour(flows[0].Ble_stack, pool, 60)
            t0 = time.perf_counter()
            flows[0]._streaming_data_ble_to_databucket()
            ours += time.perf_counter() - t0
            fill_hour(flows[1].Ble_stack, pool, 60)
            t0 = time.perf_counter()
            python_pump(flows[1])
            ref += time.perf_counter() - t0
        assert flows[0].experiment.eeg_data_size == flows[1].experiment.eeg_data_size
        t_ours.append(ours)
        t_ref.append(ref)
        for side in ("ours", "ref"):
            shutil.rmtree(os.path.join(tmp, f"{side}{k}"), ignore_errors=True)
    return t_ours, t_ref


def pump_times(tmp, pool, stubbed, runs):
    """Seconds of our pump and of the Python pump in `runs` alternating runs, and the packets
    of the hour."""
    t_ours, t_ref = [], []
    for k in range(runs):
        ours, packets, eeg_rows = run_ours(os.path.join(tmp, f"ours{k}"), pool, stubbed)
        ref, ref_rows = run_reference(os.path.join(tmp, f"ref{k}"), pool, stubbed)
        assert eeg_rows == ref_rows, (eeg_rows, ref_rows)
        t_ours.append(ours)
        t_ref.append(ref)
        shutil.rmtree(os.path.join(tmp, f"ours{k}"), ignore_errors=True)
        shutil.rmtree(os.path.join(tmp, f"ref{k}"), ignore_errors=True)
    return t_ours, t_ref, packets


def bench_pump(tmp, runs=pick(3, 1)):
    pool = packet_pool()
    t_ours, t_ref = own_work_times(tmp, pool, runs)
    own = round_ratio(t_ref, t_ours)
    shown = judge("pump's own work", own, OWN_WORK_TARGET)
    print(f"pump's own work, 60 one-minute backlogs (recorder stubbed, {runs} runs, medians): "
          f"ours {statistics.median(t_ours):.3f} s, Python pump {statistics.median(t_ref):.3f} s"
          f" (ratio {own:.2f}x, target {shown})", flush=True)
    t_ours, t_ref, packets = pump_times(tmp, pool, True, runs)
    print(f"pump, 1 h queued ({packets} packets, recorder stubbed): ours"
          f" {statistics.median(t_ours):.2f} s, Python pump {statistics.median(t_ref):.2f} s"
          f" (ratio {round_ratio(t_ref, t_ours):.2f}x, mostly list.pop(0) on both: not judged)",
          flush=True)
    t_ours, t_ref, _ = pump_times(tmp, pool, False, runs)
    speed = HOUR_S / statistics.median(t_ours)
    shown = judge("pump into the recorder, times real time", speed, REAL_TIME_TARGET)
    print(f"pump into the recorder, 1 h queued: ours {statistics.median(t_ours):.2f} s, Python"
          f" pump {statistics.median(t_ref):.2f} s (ratio {round_ratio(t_ref, t_ours):.2f}x, both"
          f" in the same recorder: not judged); {speed:.0f}x real time (target {shown})",
          flush=True)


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
    t = interleaved(fns, rounds=15, calls=200)
    times = [statistics.median(x) for x in t]
    growth = round_ratio(t[1], t[0])
    against = [round_ratio(t[2], t[0]), round_ratio(t[3], t[1])]
    shown = judge("get_last_window 8 h against 1 min", growth, WINDOW_GROWTH_TARGET, at_most=True)
    print(f"get_last_window(30): 1 min {times[0] * 1e6:.1f} us, 8 h {times[1] * 1e6:.1f} us, "
          f"8 h / 1 min {growth:.2f}x (target {shown})", flush=True)
    shown = judge("get_last_window against numpy slicing", min(against), SLICING_TARGET)
    print(f"numpy slicing 1 min {times[2] * 1e6:.1f} us, 8 h {times[3] * 1e6:.1f} us: ratio"
          f" {against[0]:.2f}x, {against[1]:.2f}x (target {shown})", flush=True)


def main():
    tmp = tempfile.mkdtemp(prefix="zyvra-bench-stream-")
    try:
        bench_pump(tmp)
        bench_window(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    finish()
