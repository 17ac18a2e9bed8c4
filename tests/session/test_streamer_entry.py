"""The Streamer on stand-ins: set-up order, the release refusal, DATA, SCORES, session_dur,
start and its "state_cal" thread, and the keys."""
import threading
import types

import numpy as np
import pytest

import session_fakes as standins

UPDATE = "Please update your ZYVRAToolkit to the latest version: pip install --upgrade zyvratoolkit"


@pytest.fixture
def entry(streamer, monkeypatch, tmp_path):
    log = []
    clock = standins.Clock(500.0)
    standins.install(streamer, monkeypatch, log, folder=str(tmp_path), clock=clock)
    monkeypatch.setattr(streamer, "upload_log_file_in_thread",
                        lambda band_id: log.append(("upload", band_id)))
    monkeypatch.setattr(streamer, "check_latest_version",
                        lambda: log.append(("check",)) or False)
    return streamer, log, clock


def test_set_up_order(entry):
    streamer, log, clock = entry
    s = streamer.Streamer("HB-1", "/data", turn_off_light=False)
    assert log == [("upload", "HB-1"), ("check",), ("flow", "HB-1", "/data", False),
                   ("calculator",)]
    assert (s.device_id, s.data_folder, s.active_session) == ("HB-1", "/data", False)
    assert isinstance(s.Scheduler, streamer.Scheduler)
    assert s.start_time == 500.0
    public = [k for k in vars(s) if not k.startswith("_")]
    assert public == ["device_id", "data_folder", "Scheduler", "start_time", "active_session"]


def test_defaults(entry):
    streamer, log, _ = entry
    streamer.Streamer()
    assert log[:3] == [("upload", None), ("check",), ("flow", None, None, True)]


def test_newer_release_refuses_after_the_upload(entry, monkeypatch):
    streamer, log, _ = entry
    monkeypatch.setattr(streamer, "check_latest_version", lambda: log.append(("check",)) or 1)
    with pytest.raises(ValueError) as err:
        streamer.Streamer("HB-1", "/data")
    assert str(err.value) == UPDATE
    assert log == [("upload", "HB-1"), ("check",)]  # no Scheduler, no flow


def test_data_before_start(entry):
    streamer, _, _ = entry
    s = streamer.Streamer("HB-1", "/data")
    a, b = s.DATA, s.DATA
    assert list(a) == ["RAW", "FILTERED"]
    assert list(a["RAW"]) == ["EEG", "PPG", "IMU", "HR", "SPO2"]
    assert list(a["RAW"].values()) == [None] * 5
    assert list(a["FILTERED"]) == ["EEG", "EOG", "EMG"]
    assert all(v.size == 0 for v in a["FILTERED"].values())
    assert a is not b and a["RAW"] is not b["RAW"] and a["FILTERED"] is not b["FILTERED"]
    assert all(a["FILTERED"][k] is b["FILTERED"][k] for k in a["FILTERED"])
    assert s.session_dur == 0 and s.SCORES is s.Scheduler.STATE.all_states


def test_data_holds_the_live_arrays(entry):
    streamer, _, _ = entry
    s = streamer.Streamer("HB-1", "/data")
    flow = s.Scheduler.StreamingFLow
    flow.eeg, flow.imu = np.zeros((9, 6)), np.zeros((25, 3))
    del s.Scheduler.filtered_emg
    data = s.DATA
    assert data["RAW"]["EEG"] is flow.eeg and data["RAW"]["IMU"] is flow.imu
    assert data["RAW"]["PPG"] is None and data["FILTERED"]["EMG"] is None
    assert data["FILTERED"]["EEG"] is s.Scheduler.filtered_eeg


def test_start_runs_the_tick_thread(entry, monkeypatch):
    streamer, log, clock = entry
    s = streamer.Streamer("HB-1", "/data")
    ticked = threading.Event()
    ticks = []

    def tick():
        ticks.append(threading.current_thread())
        if len(ticks) == 3:
            s.active_session = False
        ticked.set()

    monkeypatch.setattr(s.Scheduler, "update_STATE", tick)
    assert isinstance(s.start_time, float)
    assert s.start() is None
    s.state_calulating_thread.join(10)
    thread = s.state_calulating_thread
    assert not thread.is_alive() and thread.name == "state_cal" and not thread.daemon
    assert len(ticks) == 3 and all(t is thread for t in ticks)
    assert clock.sleeps == [1, 1, 1]
    assert s.start_time == "1700000000.125" and s.active_session is False
    calls = [e for e in log if e[0] in ("start_streaming", "update_start_time")]
    assert calls == [("start_streaming",), ("update_start_time", ("1700000000.125",), {})]


def test_error_in_start_streaming_starts_no_tick(entry, monkeypatch):
    streamer, _, _ = entry
    s = streamer.Streamer("HB-1", "/data")

    def fail():
        raise SystemExit("Unable to find device HB-1")

    monkeypatch.setattr(s.Scheduler.StreamingFLow, "start_streaming", fail)
    with pytest.raises(SystemExit):
        s.start()
    assert s.active_session is True and not hasattr(s, "state_calulating_thread")


def test_error_in_a_tick_ends_only_the_tick_thread(entry, monkeypatch):
    streamer, _, _ = entry
    s = streamer.Streamer("HB-1", "/data")
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: errors.append(args.exc_type))

    def broken():
        raise KeyError("EEG")

    monkeypatch.setattr(s.Scheduler, "update_STATE", broken)
    s.start()
    s.state_calulating_thread.join(10)
    assert errors == [KeyError] and s.active_session is True


@pytest.mark.parametrize("name,stops", [("q", True), ("Q", False), ("esc", False),
                                        ("", False)])
def test_keys(entry, capsys, name, stops):
    streamer, _, _ = entry
    s = streamer.Streamer("HB-1", "/data")
    s.active_session = True
    stopped = []
    s.stop = lambda: stopped.append(True)
    assert s.keyboard_handler(types.SimpleNamespace(name=name)) is None
    assert stopped == ([True] if stops else [])
    assert s.active_session is (not stops)
    assert capsys.readouterr().out == ("Trigger quit\n" if stops else "")


def test_stop_is_the_schedulers(entry, monkeypatch):
    streamer, _, _ = entry
    s = streamer.Streamer("HB-1", "/data")
    called = []
    monkeypatch.setattr(s.Scheduler, "stop", lambda: called.append(True))
    s.stop()
    assert called == [True]
