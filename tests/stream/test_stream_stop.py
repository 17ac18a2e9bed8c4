"""The session stop, which ends the process: every queued packet recorded once, the archive
saved, the link told to stop, exit status 0 (1 when the final save failed). Each case runs in
a child interpreter."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from fixtures.model_resources import ModelResources
from stream_helpers import Packets, rows_of

pytestmark = pytest.mark.timeout(120)

PRELUDE = """
import json, os, sys, threading, time
import numpy as np
from zyvratoolkit.RawStream import rawstream
from stream_helpers import Packets, queue
sf = rawstream.StreamingFLow("band", cache_folder=sys.argv[1], is_split_brain_signal=False)
sf._createExperiment("band", cache_folder=sys.argv[1])
link, exp = sf.Ble_stack, sf.experiment
def report(**kw):
    print("REPORT " + json.dumps(kw), flush=True)
report(path=sf.experiment_id_data_path)
"""


def run_child(tmp_path, body, timeout=60, **settings):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p), **settings}
    proc = subprocess.run([sys.executable, "-c", PRELUDE + body, str(tmp_path / "cache")],
                          capture_output=True, text=True, timeout=timeout, env=env)
    reports, lines = {}, []
    for line in proc.stdout.splitlines():
        if line.startswith("REPORT "):
            reports.update(json.loads(line[7:]))
        elif not line.startswith("Creating data recording object"):
            lines.append(line)
    return proc, reports, lines


def archive(path):
    with np.load(os.path.join(path, "recording_data.npz"), allow_pickle=True) as z:
        return {k: z[k] for k in z.files}


def test_queued_packets_are_recorded_in_queue_order_with_their_own_times(tmp_path):
    proc, rep, lines = run_child(tmp_path, """
t_eeg = queue(link, "eeg", Packets("eeg", 3).packets)
t_hr = queue(link, "hr", Packets("hr", 2).packets)
link.raw_eeg_pc_timestamps.append(999.0)  # a time whose packet is not queued yet
report(t_eeg=t_eeg, t_hr=t_hr)
sf.exit_signal_handler()
print("not reached")
""")
    assert proc.returncode == 0, proc.stderr
    assert lines == ["Exiting...", "Data saved", "CLOSING"]
    path = rep["path"]
    np.testing.assert_array_equal(rows_of(path, "eeg", 6), Packets("eeg", 3).rows)
    np.testing.assert_array_equal(rows_of(path, "hr", 1), Packets("hr", 2).rows)
    z = archive(path)
    assert int(z["eeg_data_size"]) == 27
    assert z["eeg_packetread_timestamps"].tolist() == rep["t_eeg"]
    assert z["eeg_fw_packet_timestamps"].tolist() == Packets("eeg", 3).timestamps
    assert z["hr_packetread_timestamps"].tolist() == rep["t_hr"]


def test_packets_that_cannot_be_recorded_are_dropped_and_the_rest_is_kept(tmp_path):
    proc, rep, lines = run_child(tmp_path, """
from sim_headband import protocol
good = Packets("eeg", 2).packets
queue(link, "eeg", [good[0], protocol.malformed_packet("eeg", "short"), good[1]])
queue(link, "imu", Packets("imu", 2).packets)
queue(link, "ppg", Packets("ppg", 1).packets)
queue(link, "spo2", Packets("spo2", 3).packets)
real_add = exp.add_imu_data
calls = []
def add_imu(data, timestamp):
    calls.append(1)
    if len(calls) == 1:
        print("Error adding IMU data: first block refused")
        raise ValueError("first block refused")
    real_add(data, timestamp)
exp.add_imu_data = add_imu
def bad_decoder(packet, n_channels=3):
    raise ValueError("unreadable")
link.get_data_from_ppg_binary_packet = bad_decoder
sf.exit_signal_handler()
""")
    assert proc.returncode == 0, proc.stderr
    assert lines == ["Exiting...", "Malformed EEG packet dropped",
                     "Error adding IMU data: first block refused",
                     "Could not record a queued PPG packet: unreadable", "Data saved", "CLOSING"]
    path = rep["path"]
    np.testing.assert_array_equal(rows_of(path, "eeg", 6), Packets("eeg", 2).rows)
    np.testing.assert_array_equal(rows_of(path, "imu", 3), Packets("imu", 2).rows[25:])
    np.testing.assert_array_equal(rows_of(path, "spo2", 1), Packets("spo2", 3).rows)
    assert int(archive(path)["ppg_data_size"]) == 0


SAVE_FAILS = """
def save():
    raise OSError(28, "No space left on device")
exp.save_data = save
"""
CLOSE_FAILS = """
def close():
    raise RuntimeError("link already gone")
link.close = close
"""


@pytest.mark.parametrize("faults, status, expected", [
    (SAVE_FAILS, 1, ["Exiting...", "Error saving data: [Errno 28] No space left on device",
                     "CLOSING"]),
    (CLOSE_FAILS, 0, ["Exiting...", "Data saved",
                      "Error closing the link: link already gone"]),
    (SAVE_FAILS + CLOSE_FAILS, 1, ["Exiting...",
                                   "Error saving data: [Errno 28] No space left on device",
                                   "Error closing the link: link already gone"]),
])
def test_a_failing_save_or_close_is_reported_and_the_process_still_ends(tmp_path, faults, status,
                                                                       expected):
    proc, rep, lines = run_child(tmp_path, """
queue(link, "eeg", Packets("eeg", 2).packets)
""" + faults + """
sf.exit_signal_handler()
print("not reached")
""")
    assert proc.returncode == status, proc.stderr
    assert lines == expected
    # the drained samples are in the sample file, whatever happened to the archive
    np.testing.assert_array_equal(rows_of(rep["path"], "eeg", 6), Packets("eeg", 2).rows)


def test_busy_pump_and_stop_record_every_packet_exactly_once(tmp_path):
    proc, rep, lines = run_child(tmp_path, """
feeds = {"eeg": 80, "imu": 12, "ppg": 12, "hr": 6, "spo2": 6}
real_add = exp.add_eeg_data
def slow_add(*args):
    time.sleep(0.01)
    real_add(*args)
exp.add_eeg_data = slow_add
times = {s: queue(link, s, Packets(s, n).packets) for s, n in feeds.items()}
assert sf.start_streaming_data_ble_to_databucket()
while len(exp.eeg_packetread_timestamps) < 5:
    time.sleep(0.005)
report(taken_by_pump_before_stop=len(exp.eeg_packetread_timestamps), times=times)
sf.exit_signal_handler()
""")
    assert proc.returncode == 0, proc.stderr
    assert lines == ["Starting streaming ....", "Exiting...", "Data saved", "CLOSING"]
    assert 5 <= rep["taken_by_pump_before_stop"] < 80  # the stop found packets still queued
    path, z = rep["path"], archive(rep["path"])
    for s, cols in [("eeg", 6), ("imu", 3), ("ppg", 3), ("hr", 1), ("spo2", 1)]:
        n = len(rep["times"][s])
        np.testing.assert_array_equal(rows_of(path, s, cols), Packets(s, n).rows)
        assert z[f"{s}_packetread_timestamps"].tolist() == rep["times"][s]
    assert z["eeg_fw_packet_timestamps"].tolist() == Packets("eeg", 80).timestamps


def test_drain_records_what_queued_after_the_pump_ended_on_an_error(tmp_path):
    proc, rep, lines = run_child(tmp_path, """
def broken(packet):
    raise ValueError("decoder broke")
link.get_data_from_hr_binary_packet = broken
queue(link, "hr", Packets("hr", 1).packets)
queue(link, "eeg", Packets("eeg", 2).packets)
assert sf.start_streaming_data_ble_to_databucket()
sf.stream_thread.join(10)
report(pump_alive=sf.stream_thread.is_alive())
del link.get_data_from_hr_binary_packet
queue(link, "eeg", Packets("eeg", 5, first=2).packets)
queue(link, "hr", Packets("hr", 1, first=1).packets)
sf.exit_signal_handler()
""")
    assert proc.returncode == 0, proc.stderr
    assert rep["pump_alive"] is False
    assert "ValueError: decoder broke" in proc.stderr  # the pump's end, reported by its thread
    path = rep["path"]
    np.testing.assert_array_equal(rows_of(path, "eeg", 6), Packets("eeg", 7).rows)
    # the HR packet the pump was handling when it failed is lost; the later one is recorded
    np.testing.assert_array_equal(rows_of(path, "hr", 1), Packets("hr", 1, first=1).rows)


def test_one_stop_per_process(tmp_path):
    proc, rep, lines = run_child(tmp_path, """
queue(link, "eeg", Packets("eeg", 2).packets)
real_save = exp.save_data
def slow_save():
    time.sleep(1.0)
    real_save()
exp.save_data = slow_save
first = threading.Thread(target=sf.exit_signal_handler)
first.start()
time.sleep(0.3)
sf.exit_signal_handler()  # waits for the first stop, which ends the process
print("not reached")
""")
    assert proc.returncode == 0, proc.stderr
    assert lines == ["Exiting...", "Data saved", "CLOSING"]


def test_the_session_controller_may_hold_the_stop_lock_on_its_thread(tmp_path):
    proc, rep, lines = run_child(tmp_path, """
queue(link, "eeg", Packets("eeg", 1).packets)
with rawstream._stop_lock:
    print("SAVED DATA IN: ", sf.experiment_id_data_path)
    sf.exit_signal_handler()
""")
    assert proc.returncode == 0, proc.stderr
    assert lines == ["SAVED DATA IN:  " + rep["path"], "Exiting...", "Data saved", "CLOSING"]


def test_offline_flow_cannot_stop_a_device_session_and_goes_on(tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    code = """
import threading
from zyvratoolkit.RawStream import rawstream
sf = rawstream.StreamingFLow(None, is_split_brain_signal=False)
def stop():
    try:
        sf.exit_signal_handler()
    except AttributeError as e:
        print("AttributeError", "Ble_stack" in str(e))
stop()
other = threading.Thread(target=stop)  # the lock was given back
other.start()
other.join(10)
print("went on", other.is_alive())
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["Exiting...", "AttributeError True"] * 2 + [
        "went on False"]


def test_the_stop_leaves_no_decrypted_resource_and_no_set_up_log(tmp_path):
    """os._exit skips the interpreter's exit handlers: the stop removes what they would, a
    decrypted resource still in use and a set-up log still waiting for its upload."""
    resources = ModelResources(tmp_path / "model_files")
    resources.add("reference.npy", np.arange(6.0).reshape(2, 3), "family")
    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    proc, rep, lines = run_child(tmp_path, f"""
import tempfile
from zyvratoolkit.utils import model_store, service_link
model_store.key = {resources.key!r}
kept = model_store.EncryptedLoader().load_encrypted_file("reference.npy",
                                                         {resources.folder("family")!r})
log_file, _ = service_link.create_log_file("A1")
report(made=sorted(os.path.relpath(p, tempfile.gettempdir()) for p in (kept, log_file)))
sf.exit_signal_handler()
""", TMPDIR=str(sys_tmp))
    assert proc.returncode == 0, proc.stderr
    assert lines == ["Exiting...", "Data saved", "CLOSING"]
    assert len(rep["made"]) == 2 and not any(p.startswith("..") for p in rep["made"])
    assert os.listdir(sys_tmp) == []
