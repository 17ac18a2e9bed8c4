"""The README's examples of analysing a stored session, each run as written in a child process
(from an unrelated folder, as a user's script runs) on a stored stand-in session and with
stand-ins of the trained resources it names, encrypted with a test key and put where the README
says they go."""
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from fixtures.model_resources import ModelResources, installed
from fixtures.staging import add_quality_model, build_stage_network
from models.standins import (FOCUS_KERAS, FOCUS_SUBDIRECTORY, FOCUS_TFLITE_MODELS,
                             build_focus_tflite_model, build_gaze_sqc_model,
                             build_keras_models)
from reference.cleaning import mixed_reference
from reference.eye import saccade_steps

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The folder the examples read: a session folder as a Streamer names it, under "sessions".
SESSION = "sessions/1734490800.52"
FS = 125
SECONDS = 64
# Blinks (a downward swing on both ear-side channels) and looks on the forehead pair, late in
# the recording so that the focus examples' calibration windows are clean.
BLINKS_S = (44.5, 47.25, 50.0)
LOOKS = [(53.0, 1, 150.0, 1.0), (57.0, -1, 150.0, 1.0)]  # (start s, direction, uV, hold s)
EXAMPLE = re.compile(r"^<!-- example: (\w+) -->\n```python\n(.*?)^```", re.M | re.S)


def readme_examples():
    return dict(EXAMPLE.findall(README.read_text(encoding="utf-8")))


def blink(n, at_s, amplitude=-250.0, sd_s=0.08):
    t = np.arange(n) / FS
    return amplitude * np.exp(-0.5 * ((t - at_s) / sd_s) ** 2)


def session_eeg(blink_amplitude=-250.0, seconds=SECONDS):
    """The simulated headband's resting head with its eyes closed (samples by channels, uV),
    with blinks of the given amplitude on the ear-side pair and looks on the forehead pair
    (those that fall within the recording)."""
    from sim_headband import signals

    eeg = signals.block("eyes_closed", "eeg", 0, seconds * FS).astype(float)
    for at in BLINKS_S:
        for column in (1, 4):  # ch2_OTEL, ch5_OTER
            eeg[:, column] += blink(len(eeg), at, blink_amplitude)
    eye = saccade_steps(len(eeg), LOOKS, FS)
    eeg[:, 0] += eye  # ch1_LF5
    eeg[:, 3] -= 0.9 * eye  # ch4_RF6
    return eeg


def write_session(folder, seconds=SECONDS):
    """A stored session of `seconds` as the recorder writes it, in packets at the headband's
    rates."""
    from sim_headband import signals

    from zyvratoolkit.RawStream.Experiment import Experiment
    from zyvratoolkit.utils import params

    eeg = session_eeg(seconds=seconds)
    imu = signals.block("eyes_closed", "imu", 0, seconds * 50) * (9.8 / 256)
    ppg = signals.block("eyes_closed", "ppg", 0, seconds * 25).astype(float)
    exp = Experiment(max_streaming_time_s=3600, params=dict(params.all_params),
                     device_id="ZYVRA-HB-7F3A", experiment_id=str(folder))
    t0 = 1_734_490_800.52
    for k in range(seconds * 5):  # 0.2-s packets
        t = t0 + k * 0.2
        exp.add_eeg_data(eeg[k * 25:(k + 1) * 25], t, k)
        exp.add_imu_data(imu[k * 10:(k + 1) * 10], t)
        exp.add_ppg_data(ppg[k * 5:(k + 1) * 5], t)
        if k % 5 == 0:
            exp.add_hr_data(signals.vital("eyes_closed", "hr", k // 5), t, 0)
            exp.add_spo2_data(signals.vital("eyes_closed", "spo2", k // 5), t, 0)
    exp.save_data()
    # the last states, as a session's stand-in states calculator leaves them
    states = {"start_time": pathlib.Path(folder).name,
              "update_counts": {"1s": seconds, "2s": seconds // 2, "5s": seconds // 5,
                                "30s": seconds // 30}}
    (pathlib.Path(folder) / "state.json").write_text(json.dumps(states, indent=4))


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A folder holding the stored session at SESSION."""
    root = tmp_path_factory.mktemp("analysis")
    (root / SESSION).parent.mkdir(parents=True)
    write_session(root / SESSION)
    return root


# As long as the demo's session.
SHORT_SECONDS = 10


@pytest.fixture(scope="module")
def short_workdir(tmp_path_factory):
    """A folder holding a session shorter than one staging epoch at SESSION."""
    root = tmp_path_factory.mktemp("short_analysis")
    (root / SESSION).parent.mkdir(parents=True)
    write_session(root / SESSION, seconds=SHORT_SECONDS)
    return root


@pytest.fixture(scope="module")
def stand_ins(tmp_path_factory):
    """Every trained resource the examples name, as tiny networks of the same input and output
    shapes, in the families the README gives."""
    root = tmp_path_factory.mktemp("readme_resources")
    res = ModelResources(root / "model_files")
    reference = mixed_reference()
    # staging: the stage network, the quality model and the cleaner's reference
    res.add("sleep_stage_kova_model_3.7.0.tflite", build_stage_network()[0], "auto_sleep_scoring")
    add_quality_model(res)
    res.add("asr_ref_data_P100025005_600_680s.npy", reference, "auto_sleep_scoring")
    # Focus_Calculator: two Keras sequence models, the reference and the percentile table
    build_keras_models(str(root), seed=51, shapes_by_file=FOCUS_KERAS)
    res.add("lstm_model_v0.h5", root / "lstm_model_v0.h5", "focus/focus v1.4")
    res.add("eye_model_v0.h5", root / "eye_model_v0.h5", "eye_stage")
    res.add("asr_ref_data_P100025005_600_680s.npy", reference, "focus/release_0.4")
    from zyvratoolkit.utils.params import BETA_PERCENTILE_VALUES
    res.add("beta_percentile_vals.npy", np.array(BETA_PERCENTILE_VALUES), "focus/release_0.4")
    # Focus_Calculator_v2: three TensorFlow Lite sequence models
    for name in FOCUS_TFLITE_MODELS:
        res.add(name, build_focus_tflite_model(name)[0], FOCUS_SUBDIRECTORY)
    # eye_gesture's GazeFinder: the gaze quality model (usable unless the 15-35 Hz share is
    # high) with its feature means and deviations
    weights = np.array([0, 0, 0, 0, 0, 1.0], np.float32)
    res.add("gaze_sqc_model.tflite", build_gaze_sqc_model(weights, np.float32(-4.0))[0],
            "utils/gaze_sqc_model")
    res.add("gaze_sqc_model_feature_means.npy", np.array([40.0, 120.0, 3.0, 8.0, 0.6, 0.1]),
            "utils/gaze_sqc_model")
    res.add("gaze_sqc_model_feature_stds.npy", np.array([15.0, 60.0, 1.5, 4.0, 0.2, 0.05]),
            "utils/gaze_sqc_model")
    return res


def run_example(name, workdir, resources=None, status=0):
    code = readme_examples()[name]
    assert SESSION in code
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TF_CPP_MIN_LOG_LEVEL": "3"}
    env.pop("ZYVRA_MODEL_KEY", None)
    if resources is not None:
        env["ZYVRA_MODEL_KEY"] = resources.key.decode()
    script = workdir / f"example_{name}.py"
    script.write_text(code)
    run = subprocess.run([sys.executable, str(script)], cwd=workdir, capture_output=True,
                         text=True, timeout=400, env=env)
    assert run.returncode == status, run.stdout + run.stderr
    return run.stdout if status == 0 else run


def test_the_readme_has_each_example():
    assert set(readme_examples()) == {"staging", "focus", "blinks", "gaze"}


def test_staging_a_stored_night(workdir, stand_ins):
    with installed(stand_ins):
        out = run_example("staging", workdir, stand_ins)
    epochs = re.findall(r"^epoch (\d+): (Wake|Light|Deep|REM) +asleep (0\.\d\d|1\.00) +noisy "
                        r"\[([01], [01], [01], [01])\]$", out, re.M)
    assert [int(e[0]) for e in epochs] == list(range(SECONDS // 30))
    (hypnogram,) = re.findall(r"^hypnogram \[(.*)\]$", out, re.M)
    assert len(hypnogram.split(",")) == SECONDS // 30


def test_staging_a_session_shorter_than_an_epoch_stops_with_a_message(short_workdir,
                                                                     stand_ins):
    with installed(stand_ins):
        run = run_example("staging", short_workdir, stand_ins, status=1)
    from zyvratoolkit.reader import load_experiment

    held = len(load_experiment(str(short_workdir / SESSION))["DATA"]["RAW"]["EEG"]) / FS
    assert 0 < held < 30
    assert run.stdout == ""
    assert run.stderr.strip().splitlines()[-1] == (
        f"staging needs at least 30 s of EEG; this session holds {held:.1f} s")
    assert "Traceback" not in run.stderr


def test_focus_scores_of_a_stored_session(workdir, stand_ins):
    with installed(stand_ins):
        out = run_example("focus", workdir, stand_ins)
    windows = SECONDS // 2
    rows = re.findall(r"^(\d+) s +v1 ([0-9.]+) +v2 ([0-9.]+)$", out, re.M)
    assert [int(r[0]) for r in rows] == list(range(2, 2 * windows + 1, 2))
    v1, v2 = (np.array([float(r[k]) for r in rows]) for k in (1, 2))
    assert ((v1 >= 0) & (v1 <= 1)).all() and ((v2 >= 0) & (v2 <= 100)).all()
    assert (v2[:4] == 40).all()  # the warm-up value while fewer than five windows are buffered
    # Focus_Calculator prints a line for each of the seven windows that calibrate it (the
    # recording's first seven windows are clean)
    assert len(re.findall(r"^score: \d+; score_update: ", out, re.M)) == 7


def test_blinks_and_the_peak_based_gaze_detector_need_no_model(workdir):
    out = run_example("blinks", workdir)  # no key, no resources
    (found,) = re.findall(r"^blinks at samples \[(.*)\]$", out, re.M)
    found = [int(v) for v in found.split(",")]
    # each blink within 0.1 s of its peak
    assert len(found) == len(BLINKS_S)
    assert all(abs(f / FS - at) < 0.1 for f, at in zip(found, BLINKS_S))
    assert out.count("Blink detected") == len(BLINKS_S)
    (codes,) = re.findall(r"^tracker codes \[(.*)\]$", out, re.M)
    codes = [int(v) for v in codes.split(",")]
    ends = list(range(500, SECONDS * FS + 1, 62))
    assert len(codes) == len(ends) and set(codes) <= {-1, 0, 1}
    # As the README warns, it also reports looks in windows of resting EEG, before any blink or
    # look, and prints a verdict for every window.
    resting = [c for c, end in zip(codes, ends) if end / FS < BLINKS_S[0] - 1]
    assert any(resting)
    assert len(re.findall(r"^(Leftward|Rightward|Unknown) Gaze$", out, re.M)) == len(ends)


def test_gaze_with_the_quality_gate(workdir, stand_ins):
    with installed(stand_ins):
        out = run_example("gaze", workdir, stand_ins)
    (shown,) = re.findall(r"^looks \[(.*)\]$", out, re.M)
    looks = re.findall(r"\(([0-9.]+), '(Leftward|Rightward) Gaze'\)", shown)
    assert looks
    # both looks found, near their starts
    for start, direction, _, _ in LOOKS:
        label = "Leftward" if direction == 1 else "Rightward"
        assert any(lab == label and abs(float(t) - start) < 1.5 for t, lab in looks), looks


def blinks_found(eeg, window):
    """Blink positions a BlinkFinder reports when fed the ear-side pair in windows of the given
    length, one after the other."""
    import contextlib
    import io

    from zyvratoolkit.STATE.algorithms.eye_gesture import BlinkFinder

    finder = BlinkFinder()
    with contextlib.redirect_stdout(io.StringIO()):
        for start in range(0, len(eeg) - window + 1, window):
            finder.get_blink(eeg[start:start + window, 1], eeg[start:start + window, 4])
    return finder.detected_blink_indices


@pytest.mark.parametrize("window,found", [(31, BLINKS_S), (125, [50.0]), (250, [50.0])])
def test_blinks_are_found_in_quarter_second_windows_only(window, found):
    """The README's window rule: the detector tests the newest 31 samples of each call, so fed
    longer windows it finds only the blink at 50 s, which falls at the end of a window."""
    got = blinks_found(session_eeg(), window)
    assert len(got) == len(found)
    assert all(abs(g / FS - at) < 0.1 for g, at in zip(got, found))


@pytest.mark.parametrize("amplitude,found", [(-250.0, 3), (250.0, 0), (-100.0, 0), (-500.0, 0)])
def test_blinks_are_downward_swings_of_a_few_hundred_microvolts(amplitude, found):
    assert len(blinks_found(session_eeg(amplitude), 31)) == found


# The modules that load the staging network as they load (only on its stand-in resources).
LOADS_STAGING = {"zyvratoolkit.STATE.algorithms.sleep_bundle",
                 "zyvratoolkit.STATE.algorithms.sleep_kova", "zyvratoolkit.STATE.algorithms.kova"}
# The classes a user builds, by module.
CLASSES = {
    "zyvratoolkit.STATE.algorithms.focus": ["Focus_Calculator"],
    "zyvratoolkit.STATE.algorithms.focus_next": ["Focus_Calculator_v2"],
    "zyvratoolkit.STATE.algorithms.gaze_tracker": ["GazeFinder"],
    "zyvratoolkit.STATE.algorithms.eye_gesture": ["BlinkFinder", "GazeFinder"],
    "zyvratoolkit.STATE.algorithms.sleep_bundle": ["SleepBundle"],
    "zyvratoolkit.STATE.algorithms.sleep_kova": ["SleepKOVA"],
    "zyvratoolkit.STATE.algorithms.kova": ["KOVa_Calculator"],
    "zyvratoolkit.streamer": ["Streamer"],
    "zyvratoolkit.scanner": ["Scanner"],
}


def readme_modules():
    """The dotted names of the README's module table ("...name" abbreviates the name beside
    the one before it)."""
    names = []
    for cell in re.findall(r"^\| (`zyvratoolkit\.[^|]*)\|", README.read_text(encoding="utf-8"),
                           re.M):
        previous = None
        for name in re.findall(r"`([^`]+)`", cell):
            if name.startswith("..."):
                name = previous.rpartition(".")[0] + "." + name[3:]
            names.append(name)
            previous = name
    return names


def test_the_readme_table_names_the_modules():
    names = readme_modules()
    assert len(names) == len(set(names)) == 45
    assert set(CLASSES) <= set(names)


@pytest.mark.parametrize("module", readme_modules())
def test_each_module_and_class_a_user_calls_says_what_it_does(module, request):
    import importlib

    if module in LOADS_STAGING:
        request.getfixturevalue("staging")
    mod = importlib.import_module(module)
    assert mod.__doc__ and len(mod.__doc__.split()) >= 8, module
    for name in CLASSES.get(module, []):
        doc = getattr(mod, name).__doc__
        assert doc and len(doc.split()) >= 8, name
