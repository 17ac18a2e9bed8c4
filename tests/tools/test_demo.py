"""`make demo` (tools/demo.py): a live session of the user's script against the simulated
headband, read back and exported; what it recorded is kept, and the demo says where."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pyedflib
import pytest

import demo

DEMO = pathlib.Path(demo.__file__).resolve()
SESSION_FILES = {"eeg.dat", "imu.dat", "ppg.dat", "hr.dat", "spo2.dat", "recording_data.npz",
                 "state.json", "recording_data.edf"}


def test_stand_in_reference_is_fit_for_the_cleaner():
    ref = demo.stand_in_reference()
    assert ref.shape == (4, 80 * 125) and ref.dtype == float
    # Components of well separated variance: a cleaner can tell them apart.
    eig = sorted(float(v) for v in abs(__import__("numpy").linalg.eigvalsh(ref @ ref.T)))
    assert all(b > 2 * a for a, b in zip(eig, eig[1:]))


@pytest.mark.timeout(240)
def test_demo_keeps_the_session_and_its_edf_file_and_says_where(tmp_path):
    output = tmp_path / "kept"
    # Run in its own process, from another folder, as `make demo` runs it.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    run = subprocess.run([sys.executable, str(DEMO), str(output), "--seconds", "4"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=200, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    (session,) = list(output.iterdir())
    float(session.name)  # the session id: the start time
    assert SESSION_FILES <= {p.name for p in session.iterdir()}
    shown = dict(re.findall(r"^(session folder|EDF file): +(.+)$", run.stdout, re.M))
    assert pathlib.Path(shown["session folder"]) == session.resolve()
    assert pathlib.Path(shown["EDF file"]) == session.resolve() / "recording_data.edf"
    # The user's script printed its live view each second, then the session stopped.
    lines = run.stdout.splitlines()
    assert sum(line.startswith("   | DATA ") for line in lines) == 4
    assert sum(line.startswith("   | session_dur ") for line in lines) == 4
    child = [line[5:] for line in lines if line.startswith("   | ")]
    saved = next(i for i, line in enumerate(child) if line.startswith("SAVED DATA IN:  "))
    after = child[saved + 1:]
    marks = [after.index(m) for m in ("Exiting...", "Data saved", "CLOSING")]
    assert marks == sorted(marks) and not any(line.startswith("DATA") for line in after)
    with open(session / "state.json") as f:
        states = json.load(f)
    assert states["start_time"] == session.name and states["update_counts"]["1s"] >= 1
    with pyedflib.EdfReader(shown["EDF file"]) as edf:
        assert edf.signals_in_file == 12
        assert edf.getSignalLabels()[:6] == ["ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6",
                                             "ch5_OTER", "ch6_BER"]
        assert edf.getNSamples()[0] == 125 * edf.getFileDuration()
    # The stand-in reference is gone from the package's model folder again.
    from zyvratoolkit.utils import model_store
    family = pathlib.Path(os.path.dirname(model_store.get_model_path("x.npy"))) / "auto_sleep_scoring"
    assert not (family / "asr_ref_data_P100025005_600_680s.encrypted").exists()
