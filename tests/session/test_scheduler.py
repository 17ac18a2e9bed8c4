"""The Scheduler's tick on recording stand-ins for the streaming flow, its component split
and the states calculator: which updates run, what they are handed, the filtered signals
and state.json."""
import collections
import json
import math
import os
import threading

import numpy as np
import pytest

import session_fakes as standins
from zyvratoolkit.utils.misc_utils import NumpyEncoder

NOT_RESPONDING = "Device is not responding, no new EEG data, stopping the session!!!"


@pytest.fixture
def rig(streamer, monkeypatch, tmp_path):
    folder = str(tmp_path / "1700000000.125")
    os.mkdir(folder)
    log = []
    clock = standins.Clock(1000.0)
    standins.install(streamer, monkeypatch, log, folder=folder, clock=clock)
    sched = streamer.Scheduler("HB-1", "/data", turn_off_light=False)
    flow = sched.StreamingFLow
    log.clear()
    return sched, flow, log, clock, folder


def calculator_calls(log):
    return [entry for entry in log if entry[0].startswith("update_STATE")]


def test_construction(streamer, monkeypatch, tmp_path):
    log = []
    clock = standins.Clock(1234.5)
    standins.install(streamer, monkeypatch, log, clock=clock)
    sched = streamer.Scheduler("HB-1", "/data")
    assert log == [("flow", "HB-1", "/data", True), ("calculator",)]
    public = [k for k in vars(sched) if not k.startswith("_")]
    assert public == ["device_id", "data_folder", "StreamingFLow", "STATE", "action_queue",
                      "last_update", "start_time", "session_dur", "filtered_eeg",
                      "filtered_eog", "filtered_emg", "last_eeg_update_size"]
    assert sched.last_update == {"1s": 1234.5, "2s": 1234.5, "5s": 1234.5, "30s": 1234.5}
    assert list(sched.last_update) == ["1s", "2s", "5s", "30s"]
    assert sched.session_dur == 0 and type(sched.session_dur) is int
    assert sched.action_queue == [] and sched.last_eeg_update_size == 0
    for name in ("filtered_eeg", "filtered_eog", "filtered_emg"):
        arr = getattr(sched, name)
        assert arr.shape == (0,) and arr.dtype == np.float64
    assert streamer.Scheduler(None, None).StreamingFLow.init_kwargs == {
        "device_id": None, "cache_folder": None, "turn_off_light": True}


# ---- thresholds, arguments and order -----------------------------------------------------

UPDATES = [
    # method, threshold, windows taken, calculator call maker
    ("update_STATE_1s", 125, [1], lambda w, f: ((), {"data_1s": w[0]})),
    ("update_STATE_2s", 250, [2, 30],
     lambda w, f: ((), {"data_2s": w[0], "data_30s": w[1], "streaming_flow": f})),
    ("update_STATE_5s", 625, [5], lambda w, f: ((), {"data_5s": w[0]})),
    ("update_STATE_30s", 3750, [30], lambda w, f: ((w[0],), {})),
]


@pytest.mark.parametrize("method,threshold,windows,expected", UPDATES,
                         ids=[u[0] for u in UPDATES])
@pytest.mark.parametrize("over", [False, True])
def test_thresholds_and_arguments(rig, monkeypatch, method, threshold, windows, expected, over):
    sched, flow, log, _, _ = rig
    taken = []
    original = flow.get_last_window
    monkeypatch.setattr(flow, "get_last_window",
                        lambda window_in_seconds=1: taken.append(original(window_in_seconds))
                        or taken[-1])
    flow.experiment.count = threshold + (1 if over else 0)
    getattr(sched, method)()
    # Windows are always taken, and before the count is looked at.
    assert [e for e in log if e[0] in ("window", "count")][: len(windows) + 1] == (
        [("window", w) for w in windows] + [("count", flow.experiment.count)])
    calls = calculator_calls(log)
    if not over:
        assert calls == []
        return
    args, kwargs = expected(taken, flow)
    ((name, got_args, got_kwargs),) = calls
    assert name == method
    assert len(got_args) == len(args) and all(a is b for a, b in zip(got_args, args))
    assert got_kwargs.keys() == kwargs.keys()
    assert all(got_kwargs[k] is kwargs[k] for k in kwargs)


def test_late_first_tick_runs_every_update_in_order(rig):
    sched, flow, log, clock, folder = rig
    flow.experiment.count = 5000
    clock.now = 1031.0
    sched.update_STATE()
    assert [c[0] for c in calculator_calls(log)] == [
        "update_STATE_1s", "update_STATE_2s", "update_STATE_5s", "update_STATE_30s"]
    assert [e[1] for e in log if e[0] == "window"] == [1, 2, 30, 5, 30]
    assert sched.last_update == {k: 1031.0 for k in ("1s", "2s", "5s", "30s")}
    assert sched.session_dur == 31.0
    assert os.path.exists(os.path.join(folder, "state.json"))


def test_only_due_updates_run(rig):
    sched, flow, log, clock, _ = rig
    flow.experiment.count = 100
    for second in range(1, 31):
        flow.experiment.count += 125
        clock.now = 1000.0 + second
        sched.update_STATE()
    counts = {}
    for name, *_ in calculator_calls(log):
        counts[name] = counts.get(name, 0) + 1
    # Count thresholds hold some back at first: 1s from the first tick (225 > 125), 2s from
    # tick 2 (350 > 250), 5s from tick 5 (725 > 625), 30s at tick 30 (3850 > 3750).
    assert counts == {"update_STATE_1s": 30, "update_STATE_2s": 15, "update_STATE_5s": 6,
                      "update_STATE_30s": 1}


def test_the_eeg_check_period_is_read_at_every_tick(rig, streamer, monkeypatch):
    sched, flow, log, clock, _ = rig
    assert streamer._eeg_check_period == 2  # the 2-s update, which also checks that EEG comes
    monkeypatch.setattr(streamer, "_eeg_check_period", 1)
    flow.experiment.count = 100
    for second in range(1, 11):
        flow.experiment.count += 125
        clock.now = 1000.0 + second
        sched.update_STATE()
    twos = [name for name, *_ in calculator_calls(log) if name == "update_STATE_2s"]
    assert len(twos) == 9  # every tick from the second on (350 > 250)


def test_period_counts_from_the_end_of_the_last_run(rig):
    sched, flow, log, clock, _ = rig
    flow.experiment.count = 1000
    for now in (1001.0, 1001.9, 1002.9, 1003.0):
        clock.now = now
        sched.update_STATE()
    ones = [e for e in log if e[0] == "window" and e[1] == 1]
    twos = [e for e in log if e[0] == "window" and e[1] == 2]
    # 1s at 1001 and 1002.9 (1001.9 is 0.9 s after 1001; 1003 is 0.1 s after 1002.9);
    # 2s first at 1002.9, since its time started at construction.
    assert len(ones) == 2 and len(twos) == 1


def test_state_file_is_written_after_every_one_second_update(rig):
    sched, flow, log, clock, folder = rig
    flow.experiment.count = 125  # not enough for the calculator
    sched.STATE.all_states["n"] = 1
    clock.now = 1001.0
    sched.update_STATE()
    assert calculator_calls(log) == []
    with open(os.path.join(folder, "state.json")) as f:
        assert json.load(f) == {"n": 1}


# ---- filtered signals --------------------------------------------------------------------

def test_exactly_125_samples_do_not_split(rig):
    sched, flow, log, _, _ = rig
    flow.experiment.count = 125
    before = sched.filtered_eeg
    sched.update_STATE_1s()
    assert flow.GetRawBrainComponents.calls == 0 and sched.filtered_eeg is before


def test_filtered_signals_grow_by_whole_new_arrays(rig):
    sched, flow, log, _, _ = rig
    flow.experiment.count = 126
    split = flow.GetRawBrainComponents
    sched.update_STATE_1s()
    first = split.outputs[0]
    # The first split replaces the empty arrays with the split's own arrays.
    assert all(getattr(sched, n) is a for n, a in
               zip(("filtered_eeg", "filtered_eog", "filtered_emg"), first))
    held = []
    for k in range(1, 130):  # past a move to a larger table (a minute of windows)
        flow.experiment.count += 125
        previous = (sched.filtered_eeg, sched.filtered_eog, sched.filtered_emg)
        snapshot = [np.array(a) for a in previous]
        held.append((previous, snapshot))
        sched.update_STATE_1s()
        now = (sched.filtered_eeg, sched.filtered_eog, sched.filtered_emg)
        assert all(a is not b for a, b in zip(now, previous))
        assert now[0].shape == (4, 125 * (k + 1))
    for i, name in enumerate(("filtered_eeg", "filtered_eog", "filtered_emg")):
        expected = np.concatenate([out[i] for out in split.outputs], axis=1)
        np.testing.assert_array_equal(getattr(sched, name), expected)  # copies only
        assert getattr(sched, name).dtype == np.float64
    # Arrays handed out earlier never change.
    for previous, snapshot in held:
        for a, s in zip(previous, snapshot):
            np.testing.assert_array_equal(a, s)


def test_filtered_signals_never_move(rig):
    # A session appends a window a second for hours: the history is never copied to a new
    # place (that would stall the tick once the history is large), so every array handed out
    # starts where the first one did, and what was filled stays put.
    sched, flow, _, _, _ = rig
    flow.experiment.count = 126
    sched.update_STATE_1s()
    sched.update_STATE_1s()
    names = ("filtered_eeg", "filtered_eog", "filtered_emg")
    starts = [getattr(sched, n).__array_interface__["data"][0] for n in names]
    for k in range(300):  # 37,500 columns: well past any first guess of the room needed
        flow.experiment.count += 125
        sched.update_STATE_1s()
        for n, start in zip(names, starts):
            assert getattr(sched, n).__array_interface__["data"][0] == start, (n, k)
    assert sched.filtered_eeg.shape == (4, 125 * 302)
    for i, n in enumerate(names):
        expected = np.concatenate([out[i] for out in flow.GetRawBrainComponents.outputs], axis=1)
        np.testing.assert_array_equal(getattr(sched, n), expected)


def test_order_within_the_one_second_update(rig):
    sched, flow, log, clock, _ = rig
    flow.experiment.count = 500
    clock.now = 1004.5
    sched.update_STATE_1s()
    assert [e[0] for e in log] == ["window", "count", "update_STATE_1s", "split"]
    assert sched.session_dur == 4.5


def test_replaced_filtered_signal_is_still_appended_to(rig):
    sched, flow, _, _, _ = rig
    flow.experiment.count = 126
    sched.update_STATE_1s()
    sched.update_STATE_1s()
    mine = np.full((4, 10), 7.0)
    sched.filtered_eog = mine
    sched.update_STATE_1s()
    outs = flow.GetRawBrainComponents.outputs
    np.testing.assert_array_equal(sched.filtered_eog, np.concatenate([mine, outs[2][1]], axis=1))
    np.testing.assert_array_equal(sched.filtered_eeg,
                                  np.concatenate([o[0] for o in outs], axis=1))


# ---- the not-responding stop -------------------------------------------------------------

@pytest.mark.parametrize("counts,stops", [
    ([251, 251], [False, True]),
    ([251, 300, 300], [False, False, True]),
    ([250, 250, 250, 250], [False] * 4),
    ([0, 0, 0], [False] * 3),
])
def test_not_responding(rig, capsys, counts, stops):
    sched, flow, log, _, _ = rig
    stopped = []
    sched.stop = lambda: stopped.append(flow.experiment.count)
    for count, stop in zip(counts, stops):
        before = len(stopped)
        flow.experiment.count = count
        sched.update_STATE_2s()
        assert (len(stopped) > before) is stop
    out = capsys.readouterr().out
    assert out.count(NOT_RESPONDING) == sum(stops)
    assert sched.last_eeg_update_size == max([c for c in counts if c > 250], default=0)


# ---- state.json --------------------------------------------------------------------------

TWELVE_LINES = """{
    "a": [
        [
            1,
            2
        ],
        [
            3,
            4
        ]
    ]
}"""


@pytest.mark.parametrize("states,text", [
    ({}, "{}"),
    ({"a": np.array([[1, 2], [3, 4]])}, TWELVE_LINES),
    ({"x": float("nan"), "y": [float("inf"), -math.inf], "z": []},
     '{\n    "x": NaN,\n    "y": [\n        Infinity,\n        -Infinity\n    ],\n    "z": []\n}'),
    ({"stage": "REM", "name": "Zoë ✓", "ok": True, "none": None},
     '{\n    "stage": "REM",\n    "name": "Zo\\u00eb \\u2713",\n    "ok": true,\n'
     '    "none": null\n}'),
    ({"b": 1, "a": np.int64(7), "c": np.float32(0.5), "d": {}},
     '{\n    "b": 1,\n    "a": 7,\n    "c": 0.5,\n    "d": {}\n}'),
    ({"big": [2**64, -(10**30)], "z": -0.0, "e": [1e16, 1e-07, 0.1 + 0.2], "t": (1, "😀")},
     '{\n    "big": [\n        18446744073709551616,\n        -1000000000000000000000000000000\n'
     '    ],\n    "z": -0.0,\n    "e": [\n        1e+16,\n        1e-07,\n'
     '        0.30000000000000004\n    ],\n    "t": [\n        1,\n        "\\ud83d\\ude00"\n'
     '    ]\n}'),
    ({"rows": [np.arange(2), {"deep": np.float64(2.5)}], 3: "three"},
     '{\n    "rows": [\n        [\n            0,\n            1\n        ],\n        {\n'
     '            "deep": 2.5\n        }\n    ],\n    "3": "three"\n}'),
    (collections.OrderedDict([("b", 2), ("a", 1)]), '{\n    "b": 2,\n    "a": 1\n}'),
])
def test_state_file_bytes(rig, states, text):
    sched, _, _, _, folder = rig
    sched.STATE.all_states = states
    sched.save_data()
    with open(os.path.join(folder, "state.json"), "rb") as f:
        data = f.read()
    assert data == text.encode("ascii")
    assert data.decode() == json.dumps(states, cls=NumpyEncoder, indent=4)
    assert sorted(os.listdir(folder)) == ["state.json"]  # nothing left beside it


def test_state_file_follows_a_replaced_json_module(rig, streamer, monkeypatch):
    sched, _, _, _, folder = rig
    calls = []

    def dumps(states, **kw):
        calls.append((states, kw))
        return "written by the replacement"

    monkeypatch.setattr(streamer, "json", type("Json", (), {"dumps": staticmethod(dumps)}))
    sched.STATE.all_states = {"a": 1}
    sched.save_data()
    with open(os.path.join(folder, "state.json")) as f:
        assert f.read() == "written by the replacement"
    assert calls == [({"a": 1}, {"cls": NumpyEncoder, "indent": 4})]


def test_unwritable_states_leave_the_previous_file(rig):
    sched, _, _, _, folder = rig
    sched.STATE.all_states = {"ok": 1}
    sched.save_data()
    sched.STATE.all_states = {"bad": object()}
    with pytest.raises(TypeError):
        sched.save_data()
    with open(os.path.join(folder, "state.json")) as f:
        assert json.load(f) == {"ok": 1}
    assert sorted(os.listdir(folder)) == ["state.json"]


def test_missing_session_folder(rig, tmp_path):
    sched, flow, _, _, _ = rig
    flow.experiment_id_data_path = str(tmp_path / "gone")
    with pytest.raises(FileNotFoundError):
        sched.save_data()


def test_readers_never_see_part_of_a_file(rig):
    sched, _, _, _, folder = rig
    path = os.path.join(folder, "state.json")
    sched.STATE.all_states = {"series": list(range(20000))}
    sched.save_data()
    done = threading.Event()
    seen = []

    def read():
        while not done.is_set():
            with open(path) as f:
                seen.append(len(json.load(f)["series"]))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for n in range(60):
            sched.STATE.all_states = {"series": list(range(20000 + n * 500))}
            sched.save_data()
    finally:
        done.set()
        reader.join()
    assert seen and all(n % 500 == 0 for n in seen)
