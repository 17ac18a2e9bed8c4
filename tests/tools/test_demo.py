"""`make demo` (tools/demo.py) keeps what it recorded: each run gets a new session folder
under the output folder, holding the raw session and its EDF file, and the demo prints
where they are."""
import datetime
import pathlib
import re
import subprocess
import sys

import pyedflib
import pytest

import demo

DEMO = pathlib.Path(demo.__file__).resolve()
SESSION_FILES = {"eeg.dat", "imu.dat", "ppg.dat", "hr.dat", "spo2.dat", "recording_data.npz",
                 "recording_data.edf"}


class FrozenClock:
    """datetime as the demo sees it, with now() stuck at one moment (two runs in the same
    second must still get different folders)."""

    class datetime(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2026, 3, 4, 5, 6, 7)


def test_each_run_gets_a_new_session_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(demo, "datetime", FrozenClock)
    output = tmp_path / "nested" / "out"
    made = []
    for _ in range(3):
        folder = demo.new_session_folder(output)
        assert folder.is_absolute() and folder.parent == output.resolve()
        assert not folder.exists()  # the recorder refuses a folder that exists
        folder.mkdir()  # as the recorder does
        made.append(folder.name)
    assert made == ["session-20260304-050607", "session-20260304-050607-2",
                    "session-20260304-050607-3"]


def test_a_relative_output_folder_is_taken_from_the_current_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = demo.new_session_folder(pathlib.Path("demo-output"))
    assert folder.parent == tmp_path.resolve() / "demo-output"
    assert (tmp_path / "demo-output").is_dir()


@pytest.mark.timeout(240)
def test_demo_keeps_the_session_and_its_edf_file_and_says_where(tmp_path):
    command = pathlib.Path(sys.executable).with_name("zyvra-edf-export")
    if not command.exists():
        pytest.skip("zyvra-edf-export is not installed beside this interpreter "
                    "(a development build); make test installs it")
    output = tmp_path / "kept"
    # Run in its own process, from another folder, as `make demo` runs it.
    run = subprocess.run([sys.executable, str(DEMO), str(output)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=200)
    assert run.returncode == 0, run.stdout + run.stderr
    sessions = list(output.iterdir())
    assert len(sessions) == 1 and sessions[0].name.startswith("session-")
    session = sessions[0]
    assert SESSION_FILES <= {p.name for p in session.iterdir()}
    shown = dict(re.findall(r"^(session folder|EDF file): +(.+)$", run.stdout, re.M))
    assert pathlib.Path(shown["session folder"]) == session.resolve()
    assert pathlib.Path(shown["EDF file"]) == session.resolve() / "recording_data.edf"
    with pyedflib.EdfReader(shown["EDF file"]) as edf:
        assert edf.signals_in_file == 12
        # five seconds streamed, padded up to whole seconds
        assert edf.getFileDuration() in (5, 6, 7)
        assert edf.getNSamples()[0] == 125 * edf.getFileDuration()
