"""`make demo` (tools/demo.py): a live session of the user's script against the simulated
headband, read back and exported; what it recorded is kept, and the demo says where."""
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pyedflib
import pytest

import demo
from resource_leftovers import left_in, package_files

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
    before = package_files()
    child_tmp = tmp_path / "tmp"
    child_tmp.mkdir()
    # Run in its own process, from another folder, as `make demo` runs it; with no key
    # setting, since the stand-in brings its own.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TMPDIR": str(child_tmp)}
    env.pop("ZYVRA_MODEL_KEY", None)
    run = subprocess.run([sys.executable, str(DEMO), str(output), "--seconds", "4"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=200, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    (session,) = list(output.iterdir())
    float(session.name)  # the session id: the start time
    assert SESSION_FILES <= {p.name for p in session.iterdir()}
    shown = dict(re.findall(r"^(session folder|picture|EDF file): +(.+)$", run.stdout, re.M))
    assert pathlib.Path(shown["session folder"]) == session.resolve()
    assert pathlib.Path(shown["picture"]) == session.resolve() / demo.OVERVIEW_NAME
    assert pathlib.Path(shown["picture"]).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # every EEG channel's summary, as numbers, before the picture
    for label in ("ch1_LF5", "ch6_BER", "imu_x", "green"):
        assert re.search(rf"^ +{label}( +-?[0-9.e+]+){{4}}$", run.stdout, re.M), label
    assert pathlib.Path(shown["EDF file"]) == session.resolve() / "recording_data.edf"
    # the accelerometer in its unit, and the padding at the EDF file's end explained
    assert re.search(r"^   IMU \(m/s\^2\) ", run.stdout, re.M)
    assert re.search(r"^   every signal is padded with zeros to \d+\.?\d* s, so each ends in a "
                     r"step to 0", run.stdout, re.M)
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
    # The user's script set up its Streamer under the stand-in, which never entered the
    # package's model folder and was not left in the temporary folder.
    assert re.search(r"^   > with cleaner_reference\(\):", run.stdout, re.M)
    assert package_files() == before
    assert left_in(child_tmp) == []


def synthetic_raw(seconds, seed=5):
    """A recorded session's RAW arrays, samples by channels, at the headband's rates."""
    rng = np.random.default_rng(seed)
    t = np.arange(125 * seconds) / 125
    eeg = 20 * np.sin(2 * np.pi * 10 * t)[:, None] + rng.normal(0, 5, (t.size, 6))
    eeg += np.arange(6) * 100.0  # a different offset per channel
    imu = np.tile([0.0, 0.0, 4096.0], (50 * seconds, 1)) + rng.normal(0, 10, (50 * seconds, 3))
    ppg = 2e5 + rng.normal(0, 1e3, (25 * seconds, 3))
    return {"EEG": eeg, "IMU": imu, "PPG": ppg, "HR": np.full((seconds, 1), 61.0),
            "SPO2": np.empty((0, 1)), "UNUSED": None}


def test_channel_summaries_are_each_channels_min_max_mean_and_std():
    raw = synthetic_raw(4)
    summaries = demo.channel_summaries(raw)
    assert set(summaries) == {"EEG", "IMU", "PPG", "HR", "SPO2"}
    for name in ("EEG", "IMU", "PPG", "HR"):
        x = raw[name]
        rows = summaries[name]
        assert [r[0] for r in rows] == demo.SIGNALS[name][2]
        got = np.array([r[1:] for r in rows])
        want = np.stack([x.min(0), x.max(0), x.mean(0), x.std(0)], axis=1)
        # the same numpy reductions over the same column: equal to the last rounding
        np.testing.assert_allclose(got, want, rtol=1e-12)
    # EEG channels differ by their offsets, so a mixed-up axis would show
    assert [round(r[3] / 100) for r in summaries["EEG"]] == [0, 1, 2, 3, 4, 5]
    assert summaries["SPO2"] == []
    # one-dimensional signals are one channel
    (row,) = demo.channel_summaries({"HR": np.array([60.0, 62.0, 64.0])})["HR"]
    assert row[0] == "hr" and row[1:4] == (60.0, 64.0, 62.0)


def test_print_summaries_shows_every_channel_and_empty_signals(capsys):
    demo.print_summaries(demo.channel_summaries(synthetic_raw(3)))
    out = capsys.readouterr().out
    for label in ("ch1_LF5", "ch6_BER", "imu_z", "red", "hr"):
        assert re.search(rf"^ +{label} +(-?[0-9.e+]+ +){{3}}-?[0-9.e+]+$", out, re.M), label
    assert "SPO2: no samples" in out


@pytest.mark.parametrize("seconds", [1, 12])
def test_overview_picture_has_a_panel_per_signal_and_the_spectrogram(tmp_path, seconds):
    import matplotlib.image

    path = tmp_path / "overview.png"
    drawn = demo.draw_overview(synthetic_raw(seconds), path)
    # SPO2 has no samples and UNUSED is None: no panel for them
    assert drawn["panels"] == ["EEG", "IMU", "PPG", "HR"]
    picture = matplotlib.image.imread(path)
    # four trace panels and the spectrogram's, 2.2 inches each at 90 dots per inch
    assert picture.shape[:2] == (round(5 * 2.2 * 90), 11 * 90)
    assert picture[..., :3].std() > 0.05  # something was drawn on the white
    if seconds < 2:
        assert drawn["spectrogram"] is None
        return
    f, t, sxx = drawn["spectrogram"]
    assert sxx.shape == (f.size, t.size) and t.size == seconds - 1
    # the 10 Hz rhythm of the first channel (column 0, along time) is every column's peak
    assert set(f[sxx.argmax(axis=0)]) == {10.0}
