"""A simulated 8-hour night recorded packet by packet through Experiment, at the headband's
packet sizes and rates: EEG 9 rows x 6 channels (125 Hz), IMU 25 x 3 (50 Hz), PPG 12 or
13 x 3 (25 Hz), heart rate and SpO2 one value each per second, with the metadata archive
saved every 30 s as the stream acquisition does.

Reported: the recorder's cost per packet over the first 5 minutes of a night and 5 minutes
after hour 8 (targets: hour 8 within 2x hour 0, and at least 0.8x the strongest reference at
both; the recorder and that reference take turns in interleaved rounds, judged on the median
of the per-round ratios: bench/compare.py) and the whole night (target: under 5 minutes),
beside three numpy references, timed over the same 5-minute windows, the ones at hour 8 on
files already holding 8 hours of samples:

- the strongest that does the recorder's job, which the target is judged against: each
  stream's file opened once; per packet space reserved for the packet's rows (so that a full
  disk raises instead of killing the process through the mapping), the file grown by them
  and mapped anew as the stream's array of every recorded row (what the recorder keeps as
  `eeg_data` and the like, and what its callers read), the packet written behind the stored
  rows, its time stamps appended to lists; every file forced to disk every 30 s. Its
  durability is the recorder's: a packet is in the system's file cache when the call
  returns (a crash of the process loses nothing), and the files reach the disk when the
  metadata archive is saved;
- appending to open files (a float64 buffer allocated once, os.write): faster, but it keeps
  no array of the recording, so it is shown beside and not judged;
- the literal steps: resize the file, numpy.memmap of the whole file, write the block,
  memmap.flush, which waits for the disk on every packet.

The night's total includes the recorder's archive saves (the syncs with them); the
reference's syncs are timed apart and shown beside the archive saves."""
import contextlib
import io
import os
import shutil
import statistics
import tempfile
import time

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, judge, pick, round_ratio  # noqa: E402

from zyvratoolkit.RawStream.Experiment import Experiment  # noqa: E402

HOURS = pick(8, 0.05)
WINDOW_S = pick(300, 60)
SAVE_EVERY_S = 30
COLS = {"eeg": 6, "imu": 3, "ppg": 3, "hr": 1, "spo2": 1}
ROUNDS = pick(7, 1)
# Measured under load (builds and test runs on all 8 cores), against numpy mapped: 1.01-1.31x
# at hour 0 and 1.20-1.88x at hour 8. Both sides spend most of a packet in the same system
# calls (reserve, map), so parity is what the recorder can promise; 0.8x keeps a fifth under
# the lowest. Hour 8 over hour 0 measured 0.86-1.03 (at most 2: the history must not cost),
# the night 34-94 s (at most 5 minutes).
PACKET_TARGET = 0.8
GROWTH_TARGET = 2.0
NIGHT_TARGET_S = 300.0


def night_schedule(seconds):
    """(time, stream, j) of every packet in arrival order, j counting the stream's packets."""
    events = []
    for stream, first, period in (("eeg", 0.0, 9 / 125), ("imu", 0.0, 0.5), ("ppg", 0.25, 0.5),
                                  ("hr", 0.1, 1.0), ("spo2", 0.6, 1.0)):
        events += [(float(t), stream, j)
                   for j, t in enumerate(np.arange(first, seconds, period))]
    events.sort(key=lambda e: e[0])
    return events


def packet(pool, stream, j):
    return pool[stream][j % 64]


def rows(pool, stream, j):
    block = packet(pool, stream, j)
    return 1 if stream in ("hr", "spo2") else len(block)


def block_pool(seed=5):
    rng = np.random.default_rng(seed)
    return {
        "eeg": [rng.integers(-2**23, 2**23, (9, 6)) for _ in range(64)],
        "imu": [rng.normal(0, 9.81, (25, 3)) for _ in range(64)],
        "ppg": [rng.integers(0, 2**19, (12 + k % 2, 3)) for k in range(64)],
        "hr": [int(v) for v in rng.choice([-1, 58, 61, 64], 64)],
        "spo2": [int(v) for v in rng.choice([-1, 96, 97, 98], 64)],
    }


def recorder_adds(e, t0):
    return {
        "eeg": lambda b, t: e.add_eeg_data(b, t0 + t, int(t * 1e3)),
        "imu": lambda b, t: e.add_imu_data(b, t0 + t),
        "ppg": lambda b, t: e.add_ppg_data(b, t0 + t),
        "hr": lambda v, t: e.add_hr_data(v, t0 + t, 0),
        "spo2": lambda v, t: e.add_spo2_data(v, t0 + t, 0),
    }


def new_experiment(folder):
    with contextlib.redirect_stdout(io.StringIO()):  # its creation line
        return Experiment(max_streaming_time_s=3600, device_id="Bench-Night",
                          experiment_id=folder)


def record_night(folder, schedule, pool, t0):
    e = new_experiment(folder)
    adds = recorder_adds(e, t0)
    end_s = HOURS * 3600
    first = last = 0.0
    n_first = n_last = 0
    saves = []
    next_save = SAVE_EVERY_S
    clock = time.perf_counter
    start = clock()
    for t, stream, j in schedule:
        if t >= next_save:
            s0 = clock()
            e.save_data()
            saves.append(clock() - s0)
            next_save += SAVE_EVERY_S
        block = packet(pool, stream, j)
        b0 = clock()
        adds[stream](block, t)
        dt = clock() - b0
        if t < WINDOW_S:
            first += dt
            n_first += 1
        elif t >= end_s - WINDOW_S:
            last += dt
            n_last += 1
    e.save_data()
    total = clock() - start
    return e, first / n_first, last / n_last, total, saves


def record_window(e, window, pool, t0, shift=0.0):
    """Seconds per packet of the recorder `e` taking `window`'s packets, their times moved on
    by `shift` (so that a recorder holding the night goes on past its end)."""
    adds = recorder_adds(e, t0 + shift)
    elapsed = 0.0
    clock = time.perf_counter
    for t, stream, j in window:
        block = packet(pool, stream, j)
        b0 = clock()
        adds[stream](block, t)
        elapsed += clock() - b0
    return elapsed / len(window)


def numpy_reference(folder, schedule, pool, preset_rows):
    """Same work per packet in numpy, the literal steps: grow the file, memmap all of it,
    write, flush."""
    sizes = dict(preset_rows)
    for stream, count in sizes.items():
        with open(os.path.join(folder, f"ref_{stream}.dat"), "wb") as f:
            f.truncate(max(count, 1) * COLS[stream] * 8)  # sparse: 8 hours of rows for free
    elapsed = 0.0
    clock = time.perf_counter
    for _, stream, j in schedule:
        block = packet(pool, stream, j)
        cols = COLS[stream]
        b0 = clock()
        start = sizes[stream]
        new = start + rows(pool, stream, j)
        path = os.path.join(folder, f"ref_{stream}.dat")
        with open(path, "r+b") as f:
            f.truncate(new * cols * 8)
        mm = np.memmap(path, dtype=np.float64, mode="r+", shape=(new, cols))
        mm[start:new] = np.asarray(block, dtype=np.float64)
        mm.flush()
        sizes[stream] = new
        del mm
        elapsed += clock() - b0
    return elapsed / len(schedule)


def open_file_reference(folder, schedule, pool, preset_rows, t0):
    """Same work per packet as a competent user writes it: files open for appending, one
    float64 buffer per stream allocated once, os.write of the filled rows, the time stamps
    appended to lists, every file forced to disk every 30 s. Seconds per packet (without
    the syncs) and the seconds of each sync round."""
    fds, buffers, lists = {}, {}, {s: ([], [], []) for s in COLS}
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_CLOEXEC", 0)
    for stream, count in preset_rows.items():
        path = os.path.join(folder, f"fast_{stream}.dat")
        with open(path, "wb") as f:
            f.truncate(max(count, 1) * COLS[stream] * 8)  # sparse: 8 hours of rows for free
        fds[stream] = os.open(path, flags)
        buffers[stream] = np.zeros((32, COLS[stream]))
    write = os.write

    def add_block(stream, block, t):
        n = len(block)
        buf = buffers[stream][:n]
        np.copyto(buf, block)  # int or float samples into float64 rows
        write(fds[stream], buf)
        sampled, read_at, fw_at = lists[stream]
        read_at.append(t0 + t)
        if stream == "eeg":
            sampled.append(n)
            fw_at.append(int(t * 1e3))

    def add_value(stream, value, t):
        buf = buffers[stream][:1]
        buf[0, 0] = value
        write(fds[stream], buf)
        _, read_at, interpolated = lists[stream]
        read_at.append(t0 + t)
        interpolated.append(0)

    adds = {s: add_value if s in ("hr", "spo2") else add_block for s in COLS}
    elapsed = 0.0
    syncs = []
    next_sync = (schedule[0][0] // SAVE_EVERY_S + 1) * SAVE_EVERY_S if schedule else 0
    clock = time.perf_counter
    try:
        for t, stream, j in schedule:
            if t >= next_sync:
                s0 = clock()
                for fd in fds.values():
                    os.fsync(fd)
                syncs.append(clock() - s0)
                next_sync += SAVE_EVERY_S
            block = packet(pool, stream, j)
            b0 = clock()
            adds[stream](stream, block, t)
            elapsed += clock() - b0
    finally:
        for fd in fds.values():
            os.close(fd)
    return elapsed / len(schedule), syncs


def mapped_file_reference(folder, schedule, pool, preset_rows, t0):
    """The recorder's whole job in numpy, as strong as a competent user writes it: each
    stream's file opened once, and per packet the file grown by the packet's rows
    (os.posix_fallocate, which reserves the space and sets the length), mapped anew (mmap)
    as the stream's array of every recorded row, which the recorder keeps as `eeg_data` and
    the like, and the packet written behind the stored rows; the space is reserved as the
    file grows, as the recorder reserves it, so that a full disk raises instead of killing
    the process through the mapping; the time stamps appended to lists, every file forced
    to disk every 30 s. Seconds per packet (without the syncs)."""
    import mmap

    fds, sizes, arrays = {}, {}, {}
    lists = {s: ([], [], []) for s in COLS}
    flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0)
    for stream, count in preset_rows.items():
        path = os.path.join(folder, f"mapped_{stream}.dat")
        sizes[stream] = max(count, 1)
        with open(path, "wb") as f:
            f.truncate(sizes[stream] * COLS[stream] * 8)  # sparse: 8 hours of rows for free
        fds[stream] = os.open(path, flags)
        if count == 0:
            sizes[stream] = 0  # the zero row is written over by the first packet
    new_map, ndarray, f64 = mmap.mmap, np.ndarray, np.float64
    reserve = os.posix_fallocate

    def grown(stream, n):
        start = sizes[stream]
        new = start + n
        cols = COLS[stream]
        fd = fds[stream]
        # Space reserved before the file grows: a write through the mapping into a hole
        # on a full disk would kill the process (SIGBUS) instead of raising. Reserving
        # past the end grows the file to the range's end, so no ftruncate is needed.
        reserve(fd, start * cols * 8, n * cols * 8)
        arr = ndarray((new, cols), f64, new_map(fd, new * cols * 8))
        arrays[stream] = arr
        sizes[stream] = new
        return arr, start, new

    def add_block(stream, block, t):
        arr, start, new = grown(stream, len(block))
        arr[start:new] = block  # int or float samples into float64 rows
        sampled, read_at, fw_at = lists[stream]
        read_at.append(t0 + t)
        if stream == "eeg":
            sampled.append(new - start)
            fw_at.append(int(t * 1e3))

    def add_value(stream, value, t):
        arr, start, _ = grown(stream, 1)
        arr[start, 0] = value
        _, read_at, interpolated = lists[stream]
        read_at.append(t0 + t)
        interpolated.append(0)

    adds = {s: add_value if s in ("hr", "spo2") else add_block for s in COLS}
    elapsed = 0.0
    next_sync = (schedule[0][0] // SAVE_EVERY_S + 1) * SAVE_EVERY_S if schedule else 0
    clock = time.perf_counter
    try:
        for t, stream, j in schedule:
            if t >= next_sync:
                for fd in fds.values():
                    os.fsync(fd)
                next_sync += SAVE_EVERY_S
            block = packet(pool, stream, j)
            b0 = clock()
            adds[stream](stream, block, t)
            elapsed += clock() - b0
        # The reference did the work: the last EEG packet sits at the end of its array.
        last_eeg = [j for _, s, j in schedule if s == "eeg"]
        if last_eeg:
            assert np.array_equal(arrays["eeg"][-9:], packet(pool, "eeg", last_eeg[-1]))
    finally:
        arrays.clear()
        for fd in fds.values():
            os.close(fd)
    return elapsed / len(schedule)


def interleaved_windows(tmp, night, start_window, end_window, pool, end_preset):
    """Seconds per packet in ROUNDS interleaved rounds, each round timing the recorder and
    the judged numpy reference (mapped_file_reference) on the first 5 minutes (a new
    recorder each round) and on 5 minutes after hour 8 (the night's recorder going on past
    its end, the reference on files holding the night), the order turning round every other
    round: [ours hour 0, reference hour 0, ours hour 8, reference hour 8], a list each."""
    times = [[], [], [], []]
    empty = {s: 0 for s in COLS}
    for r in range(ROUNDS):
        folder = os.path.join(tmp, f"start{r}")

        def ours_first():
            times[0].append(record_window(new_experiment(folder), start_window, pool, 1.7e9))

        def ours_last():
            times[2].append(record_window(night, end_window, pool, 1.7e9,
                                          shift=(r + 1) * WINDOW_S))

        steps = [ours_first,
                 lambda: times[1].append(
                     mapped_file_reference(tmp, start_window, pool, empty, 1.7e9)),
                 ours_last,
                 lambda: times[3].append(
                     mapped_file_reference(tmp, end_window, pool, end_preset, 1.7e9))]
        for step in (steps if r % 2 == 0 else steps[::-1]):
            step()
        shutil.rmtree(folder, ignore_errors=True)
    return times


def main():
    schedule = night_schedule(HOURS * 3600)
    pool = block_pool()
    tmp = tempfile.mkdtemp(prefix="zyvra-bench-night-")
    try:
        folder = os.path.join(tmp, "night")
        e, first, last, total, saves = record_night(folder, schedule, pool, 1.7e9)
        # The night really is on disk: sizes and a sample of rows.
        eeg = np.fromfile(os.path.join(folder, "eeg.dat")).reshape(-1, 6)
        n_eeg = sum(1 for _, s, _ in schedule if s == "eeg")
        assert eeg.shape == (9 * n_eeg, 6) and e.eeg_data_size == 9 * n_eeg
        assert np.array_equal(eeg[-9:], packet(pool, "eeg", n_eeg - 1))
        with np.load(os.path.join(folder, "recording_data.npz"), allow_pickle=True) as z:
            assert int(z["eeg_data_size"]) == e.eeg_data_size
        stored = {s: getattr(e, f"{s}_data_size") for s in COLS}
        eeg_mib = eeg.nbytes / 2**20
        del eeg

        start_window = [ev for ev in schedule if ev[0] < WINDOW_S]
        end_window = [ev for ev in schedule if ev[0] >= HOURS * 3600 - WINDOW_S]
        end_preset = {s: stored[s] - sum(rows(pool, st, j) for _, st, j in end_window if st == s)
                      for s in COLS}
        ours_0, mapped_0, ours_8, mapped_8 = interleaved_windows(tmp, e, start_window, end_window,
                                                                 pool, end_preset)
        del e
        shutil.rmtree(folder)
        ref_first = numpy_reference(tmp, start_window, pool, {s: 0 for s in COLS})
        ref_last = numpy_reference(tmp, end_window, pool, end_preset)
        runs_first = [open_file_reference(tmp, start_window, pool, {s: 0 for s in COLS}, 1.7e9)
                      for _ in range(3)]
        runs_last = [open_file_reference(tmp, end_window, pool, end_preset, 1.7e9)
                     for _ in range(3)]
        fast_first = statistics.median(r[0] for r in runs_first)
        fast_last = statistics.median(r[0] for r in runs_last)
        syncs = [t for r in runs_first + runs_last for t in r[1]]

        print(f"   night of {HOURS} h: {len(schedule)} packets, {len(saves)} archive saves, "
              f"eeg.dat {eeg_mib:.0f} MiB; while recording it, per packet: hour 0"
              f" {first * 1e6:.2f} us, hour 8 {last * 1e6:.2f} us", flush=True)
        print("   judged: numpy doing the recorder's job (space reserved, file grown and mapped"
              " anew per packet, the whole recording as an array, a sync every 30 s), interleaved"
              f" with ours in {ROUNDS} rounds, on the median of the per-round ratios; appending to"
              " open files keeps no array of the recording and memmap+flush waits for the disk on"
              " every packet, which the recorder does not: both shown beside", flush=True)
        for label, ours_t, mapped, fast, literal in (
                ("hour 0", ours_0, mapped_0, fast_first, ref_first),
                ("hour 8", ours_8, mapped_8, fast_last, ref_last)):
            mo = statistics.median(ours_t)
            ratio = round_ratio(mapped, ours_t)
            shown = judge(f"{label} per packet against numpy mapped", ratio, PACKET_TARGET)
            print(f"   per packet, {label}: ours {mo * 1e6:6.2f} us   numpy mapped "
                  f"{statistics.median(mapped) * 1e6:6.2f} us   ratio {ratio:5.2f}x (target"
                  f" {shown})   numpy open files {fast * 1e6:6.2f} us   ratio {fast / mo:5.2f}x"
                  f"   numpy memmap+flush {literal * 1e6:7.1f} us   ratio {literal / mo:5.1f}x",
                  flush=True)
        growth = round_ratio(ours_8, ours_0)
        shown = judge("hour 8 against hour 0 per packet", growth, GROWTH_TARGET, at_most=True)
        print(f"   hour 8 / hour 0 per packet: ours {growth:4.2f}x (target {shown})   "
              f"numpy open files {fast_last / fast_first:4.2f}x", flush=True)
        print(f"   archive save: first {saves[0] * 1e3:6.1f} ms   last {saves[-1] * 1e3:6.1f} ms"
              f"   (numpy open files, fsync of the five files: median "
              f"{statistics.median(syncs) * 1e3 if syncs else 0:6.1f} ms)", flush=True)
        shown = judge("whole night, seconds", total, NIGHT_TARGET_S, at_most=True)
        print(f"   whole night: ours {total:6.1f} s (target {shown} s)   estimated from hour 0: "
              f"numpy open files {fast_first * len(schedule):6.1f} s without its syncs, numpy"
              f" memmap+flush {ref_first * len(schedule):6.1f} s", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
    finish()
