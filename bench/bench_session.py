"""One 1-second tick of a live session's Scheduler after 1 minute, 4 hours and 8 hours of
session: the windows taken from the streaming flow, the states calculator (the package's
stand-in), the split of the 1-second window into EEG, EOG and EMG components, the growth of
the filtered signals by that window, and state.json rewritten whole.

The streaming flow and its component split are stand-ins here (a recording of the session's
length in memory, and a split that hands back three new 4 x 125 arrays of the window), so
the figure is the Scheduler's own work. The reference is the same tick in numpy as a competent
user writes it: each filtered signal kept in a buffer allocated once for the whole session, the
second written into its next columns and the filled part handed out as a view, and the text of
json.dumps written with os.open and os.write. It is timed in two editions:

- state.json replaced as ours is, the text written to a file beside it and renamed over it
  (os.replace), so that a crash or a full disk never leaves half a file: this is the one judged,
  since it does the same job;
- state.json written in place (truncated, then written), shown beside it: a crash in between
  leaves a torn or empty state file, which the session must never leave.

The literal steps (the three signals joined with numpy.concatenate, the whole history copied
every second, and the file written in place with open() and json.dumps) are timed beside,
in rounds of their own, since their copies of the whole history would sweep the caches of
whatever runs after them.

Then a whole 8-hour session tick by tick from an empty history, as a session grows it, three
times: the worst tick is the slowest position's median over the three, so a pause of the
machine in one run does not count, while a tick that always stalls (growing the history, say)
does. The preallocated numpy tick (its buffer allocated for the whole session at the start) is
run beside it.

Every state.json goes to a memory-backed folder where the system has one (/dev/shm). On a disk,
ticks run back to back (not one a second as in a session) each wait for the disk to take the
previous tick's file; on a busy machine that wait (milliseconds, the same for both sides)
swamps the tick's own work (a few hundred microseconds) and decides the ratio by chance.

Targets: the 8-hour tick within 2x of the 1-minute one, at least 0.75x the preallocated numpy
tick that replaces state.json as ours does, at every session length, and no tick of the
8-hour session over 0.1 s."""
import json
import os
import statistics
import tempfile
import time
import types

import numpy as np

from compare import finish, interleaved, judge, pick, round_ratio

import zyvratoolkit.RawStream as rawstream_pkg

if not hasattr(rawstream_pkg, "StreamingFLow"):  # the session's own flow is replaced below
    rawstream_pkg.StreamingFLow = object
from zyvratoolkit import streamer  # noqa: E402
from zyvratoolkit.STATE import StatesCalculator  # noqa: E402
from zyvratoolkit.utils.misc_utils import NumpyEncoder  # noqa: E402

RATES = {"EEG": 125, "IMU": 50, "PPG": 25, "HR": 1, "SPO2": 1}
COLS = {"EEG": 6, "IMU": 3, "PPG": 3, "HR": 1, "SPO2": 1}
SESSIONS = pick([("1 minute", 60), ("4 hours", 4 * 3600), ("8 hours", 8 * 3600)],
                [("1 minute", 60), ("2 minutes", 120)])
WHOLE_SESSION = pick(8 * 3600, 120)  # seconds of the session run tick by tick
WORST_TICK = 0.1
# Measured under load (builds and test runs on all 8 cores): 0.99-1.28x the preallocated numpy
# tick. The tick is tens of microseconds, most of it writing and renaming state.json, the same
# system calls on both sides; 0.75x keeps a quarter under the lowest.
TICK_TARGET = 0.75


class Split:
    def filter(self, data):
        eeg = data["EEG"][:, [0, 1, 3, 4]].T
        return eeg + 0.0, eeg * 0.5, eeg * 0.25


class Flow:
    """The last minute of recording in memory, with the recorded count of a longer session."""

    def __init__(self, folder, seconds):
        rng = np.random.default_rng(1)
        tail = 60
        self.buffers = {k: rng.normal(size=(RATES[k] * tail, COLS[k])) for k in RATES}
        self.experiment = types.SimpleNamespace(eeg_data_size=seconds * 125)
        self.experiment_id_data_path = folder
        self.GetRawBrainComponents = Split()

    def get_last_window(self, window_in_seconds=1):
        return {k: b[-int(RATES[k] * window_in_seconds):] for k, b in self.buffers.items()}


def scheduler(folder, seconds, history=True):
    """A Scheduler `seconds` into a session, its filtered signals holding that much history
    (or none yet, as at the start of a session)."""
    streamer.StreamingFLow = lambda **kw: Flow(folder, seconds)
    streamer.StatesCalculator = StatesCalculator
    sched = streamer.Scheduler("HB", folder)
    history = seconds * 125 if history else 0
    for name in ("filtered_eeg", "filtered_eog", "filtered_emg"):
        setattr(sched, name, np.zeros((4, history)))
    sched.STATE.update_start_time("1700000000.125")
    return sched


def our_tick(sched):
    def tick():
        # Only the 1-second update is due.
        sched.last_update.update({"1s": 0.0, "2s": 1e12, "5s": 1e12, "30s": 1e12})
        sched.update_STATE()
    tick()  # the first tick after the history was put in place takes it over once
    return tick


def numpy_tick(folder, seconds, preallocated=True, history=True, replace=True):
    """The tick in numpy: with a buffer allocated once (room for another hour here, more than
    any timed run fills) and state.json replaced (`replace`) or written in place, or with
    numpy.concatenate and the file written in place, the literal steps."""
    flow = Flow(folder, seconds)
    calc = StatesCalculator()
    calc.update_start_time("1700000000.125")
    history = seconds * 125 if history else 0
    if preallocated:
        room = 3600 * 125 if history else (seconds + 3600) * 125  # a whole session from empty
        buffers = [np.zeros((4, history + room)) for _ in range(3)]
    filtered = [np.zeros((4, history)) for _ in range(3)]
    used = [history]
    path = os.path.join(folder, "state.json")
    beside = os.path.join(folder, ".state.json.new")
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0)

    def write(text):
        if not preallocated:
            with open(path, "w") as f:
                f.write(text)
            return
        data = text.encode("ascii")
        fd = os.open(beside if replace else path, flags, 0o666)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
        if replace:
            os.replace(beside, path)

    def tick():
        window = flow.get_last_window(window_in_seconds=1)
        if flow.experiment.eeg_data_size > 125:
            calc.update_STATE_1s(data_1s=window)
            parts = flow.GetRawBrainComponents.filter(window)
            n = used[0]
            for k in range(3):
                if preallocated:
                    width = parts[k].shape[1]
                    buffers[k][:, n:n + width] = parts[k]
                    filtered[k] = buffers[k][:, :n + width]
                else:
                    filtered[k] = np.concatenate((filtered[k], parts[k]), axis=1)
            used[0] = n + parts[0].shape[1]
        write(json.dumps(calc.all_states, cls=NumpyEncoder, indent=4))
    return tick


def memory_folder():
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


def whole_session(seconds, runs=3):
    """Per-tick seconds of ours and of the preallocated numpy tick over a session of `seconds`
    ticks from an empty history, `runs` times: [ours, numpy], each a list of runs."""
    ticks = [[], []]
    for _ in range(runs):
        with tempfile.TemporaryDirectory(dir=memory_folder()) as ours_dir, \
                tempfile.TemporaryDirectory(dir=memory_folder()) as ref_dir:
            ours = our_tick(scheduler(ours_dir, seconds, history=False))
            ref = numpy_tick(ref_dir, seconds, history=False)
            t_ours, t_ref = [], []
            clock = time.perf_counter
            for _ in range(seconds):
                t0 = clock()
                ours()
                t1 = clock()
                ref()
                t2 = clock()
                t_ours.append(t1 - t0)
                t_ref.append(t2 - t1)
            ticks[0].append(t_ours)
            ticks[1].append(t_ref)
            del ours, ref
    return ticks


def worst(runs):
    """The slowest tick position's median over the runs, and that position."""
    per_tick = [statistics.median(ts) for ts in zip(*runs)]
    k = max(range(len(per_tick)), key=per_tick.__getitem__)
    return per_tick[k], k


def main():
    medians = {}
    print(f"{'session':<12} {'ours ms med (min)':>18} {'numpy, replaced':>20} {'ratio':>7}"
          f" {'target':>6}  {'numpy, in place':>20} {'ratio':>6}  {'numpy.concatenate':>17}"
          f" {'ratio':>6}")
    for label, seconds in SESSIONS:
        with tempfile.TemporaryDirectory(dir=memory_folder()) as ours_dir, \
                tempfile.TemporaryDirectory(dir=memory_folder()) as ref_dir, \
                tempfile.TemporaryDirectory(dir=memory_folder()) as in_place_dir, \
                tempfile.TemporaryDirectory(dir=memory_folder()) as literal_dir:
            ours = our_tick(scheduler(ours_dir, seconds))
            ref = numpy_tick(ref_dir, seconds)
            in_place = numpy_tick(in_place_dir, seconds, replace=False)
            t_ours, t_ref, t_in = interleaved([ours, ref, in_place], rounds=21, calls=5)
            del ours, ref, in_place
            literal = numpy_tick(literal_dir, seconds, preallocated=False)
            (t_lit,) = interleaved([literal], rounds=3, calls=3)
            del literal
        mo, mr = statistics.median(t_ours), statistics.median(t_ref)
        mi, ml = statistics.median(t_in), statistics.median(t_lit)
        ratio = round_ratio(t_ref, t_ours)
        medians[label] = mo
        shown = judge(f"{label} tick against the preallocated numpy tick", ratio, TICK_TARGET)
        print(f"{label:<12} {mo * 1e3:>7.3f} ({min(t_ours) * 1e3:>7.3f})"
              f" {mr * 1e3:>9.3f} ({min(t_ref) * 1e3:>7.3f}) {ratio:>6.2f}x {shown:>6}"
              f"  {mi * 1e3:>9.3f} ({min(t_in) * 1e3:>7.3f}) {round_ratio(t_in, t_ours):>5.2f}x"
              f"  {ml * 1e3:>17.3f} {ml / mo:>5.1f}x", flush=True)
    print("judged: numpy replacing state.json as ours does (the same job), on the median of the"
          " per-round ratios; in place is faster only by leaving a torn file to a crash",
          flush=True)
    growth = medians[SESSIONS[-1][0]] / medians[SESSIONS[0][0]]
    shown = judge(f"{SESSIONS[-1][0]} tick against the {SESSIONS[0][0]} tick", growth, 2,
                  at_most=True)
    print(f"{SESSIONS[-1][0]} tick / {SESSIONS[0][0]} tick: {growth:.2f} (target {shown})")
    ours_runs, ref_runs = whole_session(WHOLE_SESSION)
    (w_ours, k_ours), (w_ref, k_ref) = worst(ours_runs), worst(ref_runs)
    median_ours = statistics.median(statistics.median(ts) for ts in zip(*ours_runs))
    shown = judge("worst tick of a whole session", w_ours, WORST_TICK, at_most=True)
    print(f"whole {WHOLE_SESSION / 3600:g}-hour session from an empty history, tick by tick"
          f" ({len(ours_runs)} runs): ours worst {w_ours * 1e3:.3f} ms (at {k_ours / 3600:.2f} h),"
          f" median {median_ours * 1e3:.3f} ms; numpy preallocated (replaced) worst"
          f" {w_ref * 1e3:.3f} ms (at {k_ref / 3600:.2f} h); target {shown} s", flush=True)


if __name__ == "__main__":
    main()
    finish()
