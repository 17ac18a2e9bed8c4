"""Recording stand-ins for what the session control drives: the streaming flow, its brain
component split and the states calculator. Every call lands in one shared log, in order."""
import types

import numpy as np

RATES = {"EEG": 125, "IMU": 50, "PPG": 25, "HR": 1, "SPO2": 1}
COLUMNS = {"EEG": 6, "IMU": 3, "PPG": 3, "HR": 1, "SPO2": 1}


class Experiment:
    """The recorder as the scheduler sees it: reading the EEG count is logged."""

    def __init__(self, log):
        self._log = log
        self.count = 0

    @property
    def eeg_data_size(self):
        self._log.append(("count", self.count))
        return self.count


class Split:
    """GetRawBrainComponents: three 4 x N arrays per window, each call's values distinct."""

    def __init__(self, log):
        self.log = log
        self.calls = 0
        self.outputs = []

    def filter(self, data):
        self.calls += 1
        n = data["EEG"].shape[0]
        base = np.arange(4 * n, dtype=float).reshape(4, n) + 1000.0 * self.calls
        out = (base, base + 0.25, base + 0.5)
        self.outputs.append(out)
        self.log.append(("split", n))
        return out


class Flow:
    """StreamingFLow with a recorder whose EEG count the test sets; windows are logged."""

    folder = None  # session folder handed out as experiment_id_data_path, when set
    instances = []

    def __init__(self, device_id=None, cache_folder="./cache", turn_off_light=False, log=None):
        self.log = log if log is not None else []
        self.init_kwargs = dict(device_id=device_id, cache_folder=cache_folder,
                                turn_off_light=turn_off_light)
        self.log.append(("flow", device_id, cache_folder, turn_off_light))
        self.experiment = Experiment(self.log)
        self.GetRawBrainComponents = Split(self.log)
        self.experimentID = None
        if Flow.folder is not None:
            self.experiment_id_data_path = Flow.folder
        Flow.instances.append(self)

    def get_last_window(self, window_in_seconds=1):
        self.log.append(("window", window_in_seconds))
        return {k: np.zeros((int(RATES[k] * window_in_seconds), COLUMNS[k])) for k in RATES}

    def start_streaming(self):
        self.log.append(("start_streaming",))
        self.experimentID = "1700000000.125"
        self.eeg = np.zeros((0, 6))

    def exit_signal_handler(self):
        import os
        import sys
        print("Exiting...")
        print("Data saved")
        print("CLOSING")
        sys.stdout.flush()
        os._exit(0)


class Calculator:
    """StatesCalculator: every call and its arguments, and an all_states the test fills."""

    log = None

    def __init__(self):
        self.all_states = {}
        self.calls = Calculator.log if Calculator.log is not None else []
        self.calls.append(("calculator",))

    def update_start_time(self, *args, **kwargs):
        self.calls.append(("update_start_time", args, kwargs))

    def update_STATE_1s(self, *args, **kwargs):
        self.calls.append(("update_STATE_1s", args, kwargs))

    def update_STATE_2s(self, *args, **kwargs):
        self.calls.append(("update_STATE_2s", args, kwargs))

    def update_STATE_5s(self, *args, **kwargs):
        self.calls.append(("update_STATE_5s", args, kwargs))

    def update_STATE_30s(self, *args, **kwargs):
        self.calls.append(("update_STATE_30s", args, kwargs))


class Clock:
    """Stands for the time module: time() is whatever the test sets."""

    def __init__(self, now=1000.0):
        self.now = now
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)


def install(streamer, monkeypatch, log, folder=None, clock=None):
    """Puts the stand-ins where the streamer module looks them up."""
    monkeypatch.setattr(Flow, "folder", folder)
    monkeypatch.setattr(Flow, "instances", [])
    monkeypatch.setattr(Calculator, "log", log)
    monkeypatch.setattr(streamer, "StreamingFLow",
                        lambda **kw: Flow(log=log, **kw))
    monkeypatch.setattr(streamer, "StatesCalculator", Calculator)
    if clock is not None:
        monkeypatch.setattr(streamer, "time", clock)
    return types.SimpleNamespace(log=log, clock=clock)
