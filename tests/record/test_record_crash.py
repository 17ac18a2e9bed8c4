"""A recording process killed at a random moment keeps everything it had recorded."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from record_helpers import rows_of
from recorded_sessions import PARAMS, packet

CHILD = textwrap.dedent("""
    import os
    import sys
    import numpy as np
    from zyvratoolkit.RawStream.Experiment import Experiment

    sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]
    from recorded_sessions import PARAMS, packet

    e = Experiment(params=PARAMS, device_id="Crash-1", experiment_id=sys.argv[1])
    count = {"eeg": 0, "ppg": 0, "imu": 0, "hr": 0, "spo2": 0}

    def say(*words):
        # One write per line: under PYTHONUNBUFFERED, print() writes each word and the
        # newline apart, and a kill between them would cut the line.
        sys.stdout.write(" ".join(map(str, words)) + "\\n")
        sys.stdout.flush()

    def report(stream):
        say(stream, count[stream])
        count[stream] += 1

    for i in range(100000):
        t, b = packet("eeg", count["eeg"])
        e.add_eeg_data(b, t, count["eeg"] * 9)
        report("eeg")
        if i % 4 == 0:
            t, b = packet("ppg", count["ppg"])
            e.add_ppg_data(b, t)
            report("ppg")
        if i % 5 == 0:
            t, b = packet("imu", count["imu"])
            e.add_imu_data(b, t)
            report("imu")
        if i % 9 == 0:
            for s, add in (("hr", e.add_hr_data), ("spo2", e.add_spo2_data)):
                t, v = packet(s, count[s])
                add(v, t, 0)
                report(s)
        if i % 7 == 3:
            say("saving")
            e.save_data()
            say("save", count["eeg"])
""")

def vital_rows(values):
    out = []
    for v in values:
        out.append(v if v != -1 else (out[-1] if out else -1))
    return out


@pytest.mark.parametrize("seed,during_save",
                         [(k, False) for k in range(4)] + [(k, True) for k in range(8)])
def test_sigkill_keeps_every_returned_block(tmp_path, seed, during_save):
    folder = str(tmp_path / "night")
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, folder, os.path.dirname(__file__)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rand = random.Random(seed)
    target = rand.randint(30, 900)
    lines = []
    try:
        while len(lines) < target or (during_save and lines[-1] != ["saving"]):
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            lines.append(line.split())
        if during_save:
            time.sleep(rand.uniform(0.0, 0.04))
        os.kill(proc.pid, signal.SIGKILL)
        # Through the same buffered reader: lines it already holds must not be skipped.
        rest = proc.stdout.read()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGKILL
    # A last line without its newline was cut by the kill (the package's own prints may be
    # written a word at a time); it reports nothing that returned.
    lines += [line.split() for line in rest.split("\n")[:-1]]
    lines = [ln for ln in lines if ln and ln[0] != "Creating"]

    returned = {s: [int(ln[1]) for ln in lines if ln[0] == s]
                for s in ("eeg", "ppg", "imu", "hr", "spo2")}
    saves = [int(ln[1]) for ln in lines if ln[0] == "save"]
    lines = [ln for ln in lines if ln[0] != "saving"]
    try:
        check_folder(folder, returned, saves)
    except AssertionError as e:  # say where the kill landed
        raise AssertionError(f"killed after {target} lines, last reported {lines[-4:]}, "
                             f"saves {saves[-2:]}: {e}") from e


def check_folder(folder, returned, saves):
    # Every block whose call returned is in its sample file, in order.
    for s in ("eeg", "ppg", "imu"):
        assert returned[s] == list(range(len(returned[s])))
        expected = [packet(s, k)[1] for k in returned[s]]
        if expected:
            want = np.vstack(expected).astype(float)
            np.testing.assert_array_equal(rows_of(folder, s)[: len(want)], want)
    for s in ("hr", "spo2"):
        want = vital_rows([packet(s, k)[1] for k in returned[s]])
        assert rows_of(folder, s)[: len(want), 0].tolist() == [float(v) for v in want]

    # The archive is whole: an earlier or the latest snapshot, never a broken file.
    path = os.path.join(folder, "recording_data.npz")
    if saves:
        assert os.path.exists(path)
    if not os.path.exists(path):
        return
    with np.load(path, allow_pickle=True) as z:
        a = {k: z[k] for k in z.files}
    packets = len(a["eeg_packetread_timestamps"])
    assert packets >= (saves[-1] if saves else 0)
    assert int(a["eeg_data_size"]) == 9 * packets
    np.testing.assert_array_equal(a["eeg_packetread_timestamps"],
                                  [packet("eeg", k)[0] for k in range(packets)])
    assert a["eeg_fw_packet_timestamps"].tolist() == [9 * k for k in range(packets)]
    for s in ("ppg", "imu"):
        n = len(a[f"{s}_packetread_timestamps"])
        rows = sum(len(packet(s, k)[1]) for k in range(n))
        assert int(a[f"{s}_data_size"]) == rows
        assert len(rows_of(folder, s)) >= rows
    for s in ("hr", "spo2"):
        assert len(rows_of(folder, s)) >= len(a[f"{s}_packetread_timestamps"])
    assert a["device_id"][()] == "Crash-1" and a["params"].item() == PARAMS
