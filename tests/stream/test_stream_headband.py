"""Whole sessions against the simulated headband (tools/sim_headband) through the real link, in
a child interpreter, since the stop ends the process."""
import os
import queue as queues
import subprocess
import sys
import threading

import numpy as np
import pytest

from sim_headband import protocol
from stream_helpers import rows_of

pytestmark = pytest.mark.timeout(240)

SESSION = r"""
import os, sys, time
from zyvratoolkit.RawStream import rawstream
name, cache = sys.argv[1:3]
rawstream.data_save_frequency = 1000  # no save until the test asks for one
sf = rawstream.StreamingFLow(name, cache_folder=cache, is_split_brain_signal=False)
sf.start_streaming()
exp, link = sf.experiment, sf.Ble_stack
archive = os.path.join(sf.experiment_id_data_path, "recording_data.npz")
print("PATH", sf.experiment_id_data_path, flush=True)
while exp.eeg_data_size == 0:
    time.sleep(0.05)
print("STREAMING", flush=True)
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "save":
        print("ARCHIVE BEFORE", os.path.exists(archive), flush=True)
        rawstream.data_save_frequency = 0.5  # read at the next comparison
        t0 = time.time()
        while not os.path.exists(archive) and time.time() - t0 < 10:
            time.sleep(0.05)
        print("ARCHIVE AFTER", os.path.exists(archive), flush=True)
    elif cmd == "busy":
        real_add = exp.add_eeg_data
        def slow_add(*args):
            time.sleep(0.15)
            real_add(*args)
        exp.add_eeg_data = slow_add
        t0 = time.time()  # until the pump falls behind; the deadline only bounds a hang
        while len(link.raw_eeg_data) <= 3 and time.time() - t0 < 30:
            time.sleep(0.05)
        print("BUSY", len(exp.eeg_packetread_timestamps), len(link.raw_eeg_data), flush=True)
    elif cmd == "stop":
        sf.exit_signal_handler()
        print("not reached", flush=True)
"""


class Child:
    """A child interpreter whose output lines are read as they come."""

    def __init__(self, code, *args):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
        self.proc = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)
        self.lines, self.queue = [], queues.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def expect(self, prefix, timeout=60):
        while True:
            line = self.queue.get(timeout=timeout)
            if line is None:
                raise AssertionError(f"child ended before {prefix!r}: {self.proc.stderr.read()}")
            self.lines.append(line)
            if line.startswith(prefix):
                return line

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=60):
        rc = self.proc.wait(timeout)
        self.reader.join(timeout)
        while True:
            line = self.queue.get_nowait()
            if line is None:
                break
            self.lines.append(line)
        return rc, self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def test_session_records_exactly_what_was_sent_up_to_the_stop(make_sim_headband, tmp_path):
    sim = make_sim_headband(hr_invalid_every=3, vital_last=0x21)
    child = Child(SESSION, sim.name, str(tmp_path / "cache"))
    try:
        path = child.expect("PATH").split(" ", 1)[1]
        child.expect("STREAMING")
        # malformed notifications never become samples, and the pump goes on
        sim.inject("eeg", protocol.malformed_packet("eeg", "short"))
        sim.inject("ppg", protocol.malformed_packet("ppg", "ragged"))
        child.send("save")
        assert child.expect("ARCHIVE BEFORE") == "ARCHIVE BEFORE False"
        assert child.expect("ARCHIVE AFTER") == "ARCHIVE AFTER True"
        child.send("busy")
        _, recorded_then, queued_then = child.expect("BUSY").split()
        assert int(queued_then) > 3  # the pump fell behind: packets wait in the queue
        child.send("stop")
        rc, err = child.finish()
    finally:
        child.kill()
    assert rc == 0, err
    out = child.lines
    assert out[:3] == ["Connecting ....",
                       f"Creating data recording object for {path}.  Data will be saved to "
                       f"./{path}", "Starting streaming ...."]
    assert "Malformed EEG packet dropped" in out and "Malformed PPG packet dropped" in out
    tail = [line for line in out if line in ("Exiting...", "Data saved", "CLOSING")]
    assert tail == ["Exiting...", "Data saved", "CLOSING"]
    assert out.index("Exiting...") > out.index("BUSY " + recorded_then + " " + queued_then)
    assert "not reached" not in out
    # the headband was told to stop its streams
    sim.wait_for(lambda s: protocol.CMD_STREAM_STOP in [c for _, c in s.commands()], timeout=10)

    with np.load(os.path.join(path, "recording_data.npz"), allow_pickle=True) as z:
        archive = {k: z[k] for k in z.files}
    eeg = sim.sent("eeg")
    n_eeg = int(archive["eeg_data_size"]) // 9
    # everything recorded or queued when the stop began is in the file, in order, once
    assert n_eeg >= int(recorded_then) + int(queued_then)
    np.testing.assert_array_equal(rows_of(path, "eeg", 6), eeg.samples[: 9 * n_eeg])
    assert archive["eeg_fw_packet_timestamps"].tolist() == eeg.timestamps[:n_eeg]
    assert len(archive["eeg_packetread_timestamps"]) == n_eeg
    for stream, cols in [("imu", 3), ("ppg", 3), ("hr", 1), ("spo2", 1)]:
        sent = sim.sent(stream)
        got = rows_of(path, stream, cols)
        want = sent.samples.astype(float)
        if stream == "imu":
            want = want * (9.8 / 256)
        if stream in ("hr", "spo2"):
            last, rows = -1.0, []
            for v in want[:, 0]:
                last = v if v != -1 else last
                rows.append([last])
            want = np.array(rows)
        assert 0 < len(got) <= len(want)
        np.testing.assert_array_equal(got, want[: len(got)])


def absent_headband(tmp_path):
    return "NoSuchBand", str(tmp_path / "cache"), "", "Unable to find device NoSuchBand"


def uncreatable_folder(tmp_path):
    (tmp_path / "file").write_text("")
    return None, str(tmp_path / "file" / "cache"), "", "NotADirectoryError"


def existing_folder(tmp_path):
    os.makedirs(tmp_path / "cache" / "1234.5")
    fixed_clock = ("import types, time\n"
                   "rawstream.time = types.SimpleNamespace(time=lambda: 1234.5, sleep=time.sleep)\n")
    return None, str(tmp_path / "cache"), fixed_clock, "Datapath already exists. Exiting."


@pytest.mark.parametrize("case", [absent_headband, uncreatable_folder, existing_folder])
def test_session_that_cannot_start_ends_the_process(make_sim_headband, tmp_path, case):
    sim = make_sim_headband()
    name, cache, patch, message = case(tmp_path)
    name = name or sim.name
    code = ("import sys\nfrom zyvratoolkit.RawStream import rawstream\n" + patch +
            "sf = rawstream.StreamingFLow(sys.argv[1], cache_folder=sys.argv[2], "
            "is_split_brain_signal=False)\n"
            "sf.start_streaming()\nprint('not reached')\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.run([sys.executable, "-c", code, name, cache], capture_output=True,
                          text=True, timeout=120, env=env)
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1].startswith(message) or \
        proc.stderr.strip().splitlines()[-1].endswith(message)
    assert "not reached" not in proc.stdout
    # nothing connected to the headband, nothing was written to it
    assert sim.commands() == []
    assert not sim.state()["connected"]
    if name == "NoSuchBand":
        assert not os.path.exists(cache)
