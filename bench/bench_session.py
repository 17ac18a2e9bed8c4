"""One 1-second tick of a live session's Scheduler after 1 minute, 4 hours and 8 hours of
session: the windows taken from the streaming flow, the states calculator (the package's
stand-in), the split of the 1-second window into EEG, EOG and EMG components, the growth of
the filtered signals by that window, and state.json rewritten whole.

The streaming flow and its component split are stand-ins here (a recording of the session's
length in memory, and a split that hands back three new 4 x 125 arrays of the window), so
the figure is the Scheduler's own work. The reference is the same tick in numpy as a competent
user writes it: each filtered signal kept in a buffer allocated once for the whole session, the
second written into its next columns and the filled part handed out as a view, and state.json
written with json.dump. The literal steps (the three signals joined with numpy.concatenate,
the whole history copied every second) are timed beside it.

Targets: the 8-hour tick within 2x of the 1-minute one, and at least 1x the preallocated numpy
tick at every session length."""
import json
import os
import statistics
import tempfile
import types

import numpy as np

from compare import finish, pick, timed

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


def scheduler(folder, seconds):
    streamer.StreamingFLow = lambda **kw: Flow(folder, seconds)
    streamer.StatesCalculator = StatesCalculator
    sched = streamer.Scheduler("HB", folder)
    history = seconds * 125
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


def numpy_tick(folder, seconds, preallocated=True):
    """The tick in numpy: with a buffer allocated once (room for another hour here, more than
    any timed run fills), or with numpy.concatenate, the literal steps."""
    flow = Flow(folder, seconds)
    calc = StatesCalculator()
    calc.update_start_time("1700000000.125")
    history = seconds * 125
    if preallocated:
        buffers = [np.zeros((4, history + 3600 * 125)) for _ in range(3)]
    filtered = [np.zeros((4, history)) for _ in range(3)]
    used = [history]
    path = os.path.join(folder, "state.json")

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
        with open(path, "w") as f:
            f.write(json.dumps(calc.all_states, cls=NumpyEncoder, indent=4))
    return tick


def main():
    failed = []
    medians = {}
    print(f"{'session':<12} {'ours ms med (min)':>20} {'numpy preallocated':>22} {'ratio':>7}"
          f" {'target':>7}   {'numpy.concatenate':>20} {'ratio':>7}")
    for label, seconds in SESSIONS:
        with tempfile.TemporaryDirectory() as ours_dir, tempfile.TemporaryDirectory() as ref_dir, \
                tempfile.TemporaryDirectory() as literal_dir:
            ours = our_tick(scheduler(ours_dir, seconds))
            ref = numpy_tick(ref_dir, seconds)
            literal = numpy_tick(literal_dir, seconds, preallocated=False)
            t_ours, t_ref, t_lit = timed([ours, ref, literal], rounds=9, calls=3)
            del ours, ref, literal
        mo, mr, ml = statistics.median(t_ours), statistics.median(t_ref), statistics.median(t_lit)
        medians[label] = mo
        print(f"{label:<12} {mo * 1e3:>9.3f} ({min(t_ours) * 1e3:>7.3f})"
              f" {mr * 1e3:>11.3f} ({min(t_ref) * 1e3:>8.3f}) {mr / mo:>6.2f}x {1:>6}x"
              f"   {ml * 1e3:>9.3f} ({min(t_lit) * 1e3:>8.3f}) {ml / mo:>6.1f}x", flush=True)
        if mr / mo < 1:
            failed.append(f"{label} tick at least 1x the preallocated numpy tick")
    growth = medians[SESSIONS[-1][0]] / medians[SESSIONS[0][0]]
    print(f"{SESSIONS[-1][0]} tick / {SESSIONS[0][0]} tick: {growth:.2f} (target at most 2)")
    if growth > 2:
        failed.append("8-hour tick within 2x of the 1-minute tick")
    if failed:
        print("   below target: " + ", ".join(failed), flush=True)
    return failed


if __name__ == "__main__":
    finish(main())
