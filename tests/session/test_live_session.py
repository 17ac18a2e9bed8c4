"""A user's script against the simulated headband, in a process of its own (a session's
stop ends its process): what it sees while the session runs, how it ends, what it leaves in
the session folder, and the folder read back and exported."""
import json
import os
import time

import numpy as np
import pyedflib
import pytest

from fixtures.model_resources import CLEANER_FAMILY, CLEANER_REFERENCE, ModelResources, installed
from reference.cleaning import mixed_reference
from user_scripts import finish, session_folder, start
from zyvratoolkit import reader

STOP_LINES = ["Exiting...", "Data saved", "CLOSING"]


@pytest.fixture
def reference_key(tmp_path):
    """The cleaner's reference in the package's model folder, encrypted with a test key."""
    res = ModelResources(tmp_path / "tree")
    res.add(CLEANER_REFERENCE, mixed_reference(), CLEANER_FAMILY)
    with installed(res):
        yield res.key


def assert_clean_stop(lines, folder):
    """The stop's lines in order after "SAVED DATA IN:", nothing of the script after them."""
    saved = lines.index(f"SAVED DATA IN:  {folder}")
    after = lines[saved + 1:]
    marks = [after.index(m) for m in STOP_LINES]
    assert marks == sorted(marks)
    assert "after stop" not in lines
    assert not [p for p in os.listdir(folder) if p.startswith(".")]  # no partial file


def assert_recorded_once(sim, folder):
    """Every EEG packet is in eeg.dat once, in order: the recording is a prefix of what was
    sent (packets sent after the stop's snapshot are the only ones left out)."""
    eeg = np.fromfile(os.path.join(folder, "eeg.dat")).reshape(-1, 6)
    sent = sim.sent("eeg").samples
    assert 0 < len(eeg) <= len(sent)
    np.testing.assert_array_equal(eeg, sent[: len(eeg)])
    assert len(sent) - len(eeg) <= 9 * 40  # what arrived after the stop began
    return eeg


def test_user_script_session(sim_headband, reference_key, tmp_path):
    folder = tmp_path / "data"
    # Four looks a second apart at least, and then more until a second of EEG is filtered
    # and the session has lasted more than one, however long the machine takes (the
    # deadline only bounds a hang).
    proc = start("""
deadline = time.monotonic() + 60
for look in range(1, 1000):
    time.sleep(1)
    data = streamer.DATA
    print("raw", {k: None if v is None else v.shape for k, v in data["RAW"].items()})
    print("filtered", {k: v.shape for k, v in data["FILTERED"].items()})
    print("scores", streamer.SCORES is streamer.Scheduler.STATE.all_states,
          streamer.SCORES["update_counts"]["1s"])
    print("dur", streamer.session_dur, flush=True)
    raw, filtered = data["RAW"]["EEG"], data["FILTERED"]["EEG"]
    if look >= 4 and (time.monotonic() > deadline or (
            raw is not None and len(raw) > 125 and filtered.ndim == 2
            and filtered.shape[1] >= 125 and streamer.session_dur > 1)):
        break
print("threads", sorted(t.name for t in threading.enumerate() if t.name in
                        ("ble_initializer", "ble_stream", "state_cal")), flush=True)
streamer.stop()
print("after stop")
""", sim_headband.name, folder, reference_key)
    status, lines, err = finish(proc)
    assert status == 0, err
    session = session_folder(lines)
    started = [line.split() for line in lines if line.startswith("started")][0]
    assert started[2] == "str" and session == os.path.join(str(folder), started[1])
    assert_clean_stop(lines, session)
    assert [l for l in lines if l.startswith("threads")] == [
        "threads ['ble_initializer', 'ble_stream', 'state_cal']"]
    filtered = [eval(l[len("filtered "):]) for l in lines if l.startswith("filtered")]
    for shapes in filtered:
        n = shapes["EEG"]
        assert n == shapes["EOG"] == shapes["EMG"]
        assert n == (0,) or (n[0] == 4 and n[1] % 125 == 0 and n[1] > 0)
    assert filtered[-1]["EEG"][1] >= 125
    raw = [eval(l[len("raw "):]) for l in lines if l.startswith("raw")]
    assert raw[-1]["EEG"][1] == 6 and raw[-1]["EEG"][0] > 125
    assert all(l.split()[1] == "True" for l in lines if l.startswith("scores"))
    durs = [float(l.split()[1]) for l in lines if l.startswith("dur")]
    assert durs == sorted(durs) and durs[-1] > 1
    # The streams were told to stop (03 FF 00) after the session's stop.
    assert any(frame.hex() == "03ff00" for _, frame in sim_headband.commands())
    eeg = assert_recorded_once(sim_headband, session)
    with open(os.path.join(session, "state.json")) as f:
        states = json.load(f)
    assert states["start_time"] == os.path.basename(session)
    assert states["update_counts"]["1s"] >= 1

    # The folder read back and exported, as a later script would.
    record = reader.load_experiment(session)
    np.testing.assert_array_equal(record["DATA"]["RAW"]["EEG"], eeg)
    assert record["SCORE"] == states
    reader.create_edf_data(session)
    first_eeg = np.load(os.path.join(session, "recording_data.npz"),
                        allow_pickle=True)["eeg_packetread_timestamps"][0]
    with pyedflib.EdfReader(os.path.join(session, "recording_data.edf")) as edf:
        assert edf.getSignalLabels() == ["ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6",
                                         "ch5_OTER", "ch6_BER", "imu_x", "imu_y", "imu_z",
                                         "Green", "IR", "Red"]
        assert list(edf.getSampleFrequencies()) == [125.0] * 6 + [50.0] * 3 + [25.0] * 3
        import datetime
        assert edf.getStartdatetime() == datetime.datetime.fromtimestamp(
            float(first_eeg)).replace(microsecond=0)


def test_keys_while_the_script_stops_too(sim_headband, reference_key, tmp_path):
    folder = tmp_path / "data"
    proc = start("""
deadline = time.monotonic() + 60  # bounds a hang only
while time.monotonic() < deadline:
    eeg = streamer.DATA["RAW"]["EEG"]
    if eeg is not None and len(eeg) >= 125:  # a second of EEG recorded before the keys
        break
    time.sleep(0.1)
streamer.keyboard_handler(types.SimpleNamespace(name="Q"))
print("Q ignored", streamer.active_session, flush=True)
go = threading.Barrier(2)
def press():
    go.wait()
    streamer.keyboard_handler(types.SimpleNamespace(name="q"))
threading.Thread(target=press).start()
go.wait()
streamer.stop()
print("after stop")
""", sim_headband.name, folder, reference_key)
    out, err = proc.communicate(timeout=90)
    assert proc.returncode == 0, err
    # The key's thread prints while the script's stop prints: print writes its pieces one by
    # one, so the two lines may interleave. The key's line comes out once, and without it
    # (and the line end it wrote next) the rest reads as printed.
    assert out.count("Trigger quit") == 1
    at = out.index("Trigger quit")
    end = out.index("\n", at)
    lines = (out[:at] + out[at + len("Trigger quit"):end] + out[end + 1:]).splitlines()
    assert "Q ignored True" in lines
    session = session_folder(lines)  # exactly one stop
    assert_clean_stop(lines, session)
    assert lines.count("Exiting...") == 1 and lines.count("Data saved") == 1
    assert_recorded_once(sim_headband, session)


def test_stalled_eeg_stops_the_session(sim_headband, reference_key, tmp_path):
    folder = tmp_path / "data"
    proc = start("""
import zyvratoolkit.streamer as module
module._eeg_check_period = 1  # 2 s in use; read at every tick
while True:
    time.sleep(1)
""", sim_headband.name, folder, reference_key)
    try:
        while not proc.stdout.readline().startswith("started"):
            pass
        sim_headband.wait_sent("eeg", 40, timeout=30)  # well past 250 samples recorded
        time.sleep(1)
        sim_headband.mute("eeg")
    except BaseException:
        proc.kill()
        raise
    status, lines, err = finish(proc, timeout=60)
    assert status == 0, err
    assert "Device is not responding, no new EEG data, stopping the session!!!" in lines
    notice = lines.index("Device is not responding, no new EEG data, stopping the session!!!")
    session = session_folder(lines)
    assert lines.index(f"SAVED DATA IN:  {session}") == notice + 1
    assert_clean_stop(lines, session)
    assert_recorded_once(sim_headband, session)
