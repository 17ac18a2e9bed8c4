"""A session's stop ends its process, so each case runs in a process of its own: the lines
it prints, its exit status, state.json, one stop however many ask, and the state file whole
after a crash."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from fixtures.model_resources import ModelResources

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import json, os, sys, threading, time
sys.path.insert(0, {HERE!r})
import session_fakes as standins
import zyvratoolkit.RawStream as rawstream_pkg
if not hasattr(rawstream_pkg, "StreamingFLow"):
    rawstream_pkg.StreamingFLow = object
from zyvratoolkit import streamer
folder = sys.argv[1]
log = []
standins.Flow.folder = folder
streamer.StreamingFLow = lambda **kw: standins.Flow(log=log, **kw)
streamer.StatesCalculator = standins.Calculator
"""


def run(code, folder, timeout=60, **settings):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p), **settings}
    return subprocess.run([sys.executable, "-c", PRELUDE + code, str(folder)],
                          capture_output=True, text=True, timeout=timeout, env=env)


@pytest.fixture
def folder(tmp_path):
    path = tmp_path / "1700000000.125"
    path.mkdir()
    return path


def state_of(folder):
    with open(folder / "state.json") as f:
        return json.load(f)


@pytest.mark.parametrize("device,tail", [
    (None, []),
    ("HB-1", ["Exiting...", "Data saved", "CLOSING"]),
])
def test_stop_writes_the_states_and_ends_the_process(folder, device, tail):
    proc = run(f"""
s = streamer.Scheduler({device!r}, None)
s.STATE.all_states = {{"k": [1, 2]}}
s.stop()
print("after stop")
""", folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"SAVED DATA IN:  {folder}"] + tail
    assert state_of(folder) == {"k": [1, 2]}
    assert sorted(os.listdir(folder)) == ["state.json"]


def test_stop_removes_the_decrypted_resources_of_the_process(folder, tmp_path):
    """The stop ends the process without the interpreter's exit handlers, which would remove
    a decrypted resource still in use: the stop removes it itself."""
    resources = ModelResources(tmp_path / "model_files")
    resources.add("reference.npy", np.arange(6.0).reshape(2, 3), "family")
    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    proc = run(f"""
from zyvratoolkit.utils import model_store
model_store.key = {resources.key!r}
kept = model_store.EncryptedLoader().load_encrypted_file("reference.npy",
                                                         {resources.folder("family")!r})
print(os.path.dirname(kept) == {str(sys_tmp)!r}, flush=True)
streamer.Scheduler(None, None).stop()
""", folder, TMPDIR=str(sys_tmp))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", f"SAVED DATA IN:  {folder}"]
    assert os.listdir(sys_tmp) == []


def test_stop_before_start_raises_and_leaves_nothing_pending(folder):
    proc = run("""
standins.Flow.folder = None
s = streamer.Scheduler("HB-1", None)
try:
    s.stop()
except AttributeError:
    print("attribute error")
s.StreamingFLow.experiment_id_data_path = folder
s.stop()
""", folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["attribute error", f"SAVED DATA IN:  {folder}",
                                        "Exiting...", "Data saved", "CLOSING"]


def test_one_stop_however_many_threads_ask(folder):
    proc = run("""
class SlowFlow(standins.Flow):
    def exit_signal_handler(self):
        print("Exiting...", flush=True)
        time.sleep(1.0)
        print("CLOSING", flush=True)
        os._exit(0)

streamer.StreamingFLow = lambda **kw: SlowFlow(log=log, **kw)
s = streamer.Scheduler("HB-1", None)
go = threading.Barrier(4)
def stopper():
    go.wait()
    s.stop()
for _ in range(3):
    threading.Thread(target=stopper).start()
go.wait()
s.stop()
""", folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"SAVED DATA IN:  {folder}", "Exiting...", "CLOSING"]


def test_stop_waits_for_a_write_in_progress(folder):
    proc = run("""
class Slow:
    pass

writing = threading.Event()

class SlowEncoder(streamer.NumpyEncoder):
    def default(self, obj):
        if isinstance(obj, Slow):
            writing.set()
            time.sleep(1.0)
            print("tick written", flush=True)
            return "slow"
        return super().default(obj)

class ShowingFlow(standins.Flow):
    def exit_signal_handler(self):
        with open(os.path.join(folder, "state.json")) as f:
            print("state", f.read().replace("\\n", "").replace(" ", ""), flush=True)
        os._exit(0)

streamer.NumpyEncoder = SlowEncoder
streamer.StreamingFLow = lambda **kw: ShowingFlow(log=log, **kw)
s = streamer.Scheduler("HB-1", None)
s.STATE.all_states = {"tick": Slow()}
threading.Thread(target=s.save_data).start()
assert writing.wait(60)  # the stop comes while the tick is being written
s.STATE.all_states = {"final": 1}
s.stop()
""", folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"SAVED DATA IN:  {folder}", "tick written",
                                        'state {"final":1}']


def test_unwritable_states_at_the_stop_still_end_the_session(folder):
    proc = run("""
s = streamer.Scheduler("HB-1", None)
s.STATE.all_states = {"ok": 1}
s.save_data()
s.STATE.all_states = {"bad": object()}
s.stop()
""", folder)
    assert proc.returncode == 0
    assert proc.stdout.splitlines() == [f"SAVED DATA IN:  {folder}", "Exiting...",
                                        "Data saved", "CLOSING"]
    assert "TypeError" in proc.stderr
    assert state_of(folder) == {"ok": 1}


# Ways the file system refuses state.json at the stop: the session folder removed, a folder
# in the file's place, a full disk (the process may write no more than a few bytes).
UNWRITABLE = {
    "removed folder": ("import shutil; shutil.rmtree(folder)", "FileNotFoundError"),
    "folder in its place": ("os.mkdir(os.path.join(folder, 'state.json'))", "IsADirectoryError"),
    "full disk": ("import resource, signal; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                  "resource.setrlimit(resource.RLIMIT_FSIZE, (4, 4))", "File too large"),
}


@pytest.mark.parametrize("case", UNWRITABLE)
def test_a_state_file_that_cannot_be_written_still_ends_the_session(folder, case):
    prepare, shown = UNWRITABLE[case]
    proc = run(f"""
s = streamer.Scheduler("HB-1", None)
s.STATE.all_states = {{"n": 1}}
{prepare}
threading.Thread(target=s.stop).start()
time.sleep(0.2)
s.stop()
print("after stop")
""", folder)
    # The recording's own stop ran, and its status is the process's.
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"SAVED DATA IN:  {folder}", "Exiting...",
                                        "Data saved", "CLOSING"]
    assert shown in proc.stderr
    assert "Unable to convert" not in proc.stderr


def test_not_responding_stops_from_the_tick(folder):
    proc = run("""
s = streamer.Scheduler("HB-1", None)
s.StreamingFLow.experiment.count = 251
s.update_STATE_2s()
print("first update done", flush=True)
s.update_STATE_2s()
print("after stop")
""", folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "first update done",
        "Device is not responding, no new EEG data, stopping the session!!!",
        f"SAVED DATA IN:  {folder}", "Exiting...", "Data saved", "CLOSING"]


@pytest.mark.parametrize("delay", [0.15, 0.4, 0.7])
def test_state_file_survives_a_kill_mid_write_whole(folder, delay):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    code = PRELUDE + """
s = streamer.Scheduler("HB-1", None)
n = 0
print("ready", flush=True)
while True:
    n += 1
    s.STATE.all_states = {"n": n, "series": list(range(50000 + n % 7))}
    s.save_data()
"""
    proc = subprocess.Popen([sys.executable, "-c", code, str(folder)], env=env,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(delay)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
    states = state_of(folder)
    assert len(states["series"]) == 50000 + states["n"] % 7
