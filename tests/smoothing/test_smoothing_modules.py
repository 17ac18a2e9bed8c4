"""What the two stage smoothing modules hold once loaded: the label tables, the mean stage
durations, the emission table, the hidden-Markov tables and where they are read from."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zyvratoolkit
from zyvratoolkit.STATE.algorithms import posture
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
from zyvratoolkit.utils import signal_tools
from zyvratoolkit.utils.post_processing.score_easing import score_easing as se

MODULES = [pytest.param(sh, id="smooth_hypnogram"), pytest.param(se, id="score_easing")]

AVERAGES = {0: 6.515608465608466, 1: 10.969121595703875, 2: 19.9763673193788,
            3: 15.415292353823089}
EMISSION = [[0.85914191, 0.04439837, 0.01771668, 0.04479389],
            [0.08682068, 0.82382607, 0.10997078, 0.22198522],
            [0.0149615, 0.07514289, 0.86759308, 0.01349273],
            [0.03907591, 0.05663267, 0.00471945, 0.71972816]]
FOUR_STAGES = [("Sleep stage W", 0), ("Sleep stage Light Sleep", 1),
               ("Sleep stage Deep Sleep", 2), ("Sleep stage R", 3), ("Sleep stage ?", -1)]


@pytest.mark.parametrize("mod", MODULES)
def test_fixed_tables(mod):
    assert list(mod.AVERAGE_STAGE_EPOCHS.items()) == list(AVERAGES.items())
    assert all(type(v) is float for v in mod.AVERAGE_STAGE_EPOCHS.values())
    assert mod.HMM_EMISSION_PROBS.dtype == np.float64
    assert mod.HMM_EMISSION_PROBS.tolist() == EMISSION
    assert mod.HMM_EMISSION_PROBS[1][3] == 0.22198522
    # Stored as given, not renormalised: the third column misses 1 by 1e-8.
    assert mod.HMM_EMISSION_PROBS[:, 2].sum() == pytest.approx(0.99999999, abs=1e-15)
    assert list(mod.STAGE_LABEL_MAP_4_STAGE.items()) == FOUR_STAGES
    assert mod.EPOCH_LENGTH == 30


def test_score_easing_takes_the_signal_tools_objects_and_lacks_the_later_names():
    assert se.STAGE_LABEL_MAP_4_STAGE is signal_tools.STAGE_LABEL_MAP_4_STAGE
    assert se.EPOCH_LENGTH is signal_tools.EPOCH_LENGTH
    for name in ["STAGE_LABEL_MAP", "List", "convolve1d", "WindowFilter",
                 "WindowButterLowpassFilter", "get_posture", "post_process_model_scores_v02",
                 "normalize_suspicious_transitions", "rolling_average",
                 "smooth_hypnogram_values"]:
        assert not hasattr(se, name), name
    assert se.current_dir == os.path.dirname(os.path.abspath(se.__file__))


def test_smooth_hypnogram_keeps_its_own_label_tables():
    assert sh.STAGE_LABEL_MAP_4_STAGE == signal_tools.STAGE_LABEL_MAP_4_STAGE
    assert sh.STAGE_LABEL_MAP_4_STAGE is not signal_tools.STAGE_LABEL_MAP_4_STAGE
    assert sh.STAGE_LABEL_MAP == signal_tools.STAGE_LABEL_MAP
    assert sh.STAGE_LABEL_MAP is not signal_tools.STAGE_LABEL_MAP
    assert sh.STAGE_LABEL_MAP["Sleep stage R"] == 4
    assert sh.STAGE_LABEL_MAP_4_STAGE["Sleep stage R"] == 3
    assert sh.get_posture is posture.get_posture


@pytest.mark.parametrize("mod", MODULES)
def test_shipped_hidden_markov_tables(mod):
    a, pi = mod.HMM_TRANSITION_MATRIX, mod.HMM_PI
    assert a.dtype == np.float64 and a.shape == (4, 4)
    assert pi.dtype == np.float64 and pi.shape == (4,)
    assert np.all(a > 0) and np.all(pi > 0)
    # Rows of four rounded values: their sums miss 1 by at most a few ulps.
    np.testing.assert_allclose(a.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    assert pi.sum() == pytest.approx(1.0, abs=1e-15)
    mean_runs = np.array([AVERAGES[k] for k in range(4)])
    np.testing.assert_allclose(np.diag(a), 1 - 1 / mean_runs, rtol=1e-15)
    # The same files serve both modules.
    np.testing.assert_array_equal(a, se.HMM_TRANSITION_MATRIX)
    np.testing.assert_array_equal(pi, se.HMM_PI)


def test_shipped_tables_are_plain_arrays_beside_score_easing():
    for name, table in [("hmm_transition_matrix.npy", se.HMM_TRANSITION_MATRIX),
                        ("hmm_initial_stage_probs.npy", se.HMM_PI)]:
        path = os.path.join(se.current_dir, name)
        np.testing.assert_array_equal(np.load(path, allow_pickle=False), table)


# ---- loading in a fresh interpreter ---------------------------------------------------------

def run(code, cwd, pythonpath=None):
    path = pythonpath or os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": path})


def write_tables(folder, a, pi):
    os.makedirs(folder, exist_ok=True)
    np.save(os.path.join(folder, "hmm_transition_matrix.npy"), a)
    np.save(os.path.join(folder, "hmm_initial_stage_probs.npy"), pi)


SHOW_TABLES = """
    import json
    from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
    print(json.dumps([sh.HMM_TRANSITION_MATRIX.tolist(), sh.HMM_PI.tolist()]))
"""


def test_smooth_hypnogram_reads_the_working_folders_tables(tmp_path):
    a = np.full((4, 4), 0.25)
    pi = np.array([0.1, 0.2, 0.3, 0.4])
    write_tables(tmp_path / "utils_v01" / "post_processing", a, pi)
    proc = run(SHOW_TABLES, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [a.tolist(), pi.tolist()]


@pytest.mark.parametrize("files", ["none", "only_matrix"])
def test_smooth_hypnogram_falls_back_to_the_package_tables(tmp_path, files):
    if files == "only_matrix":
        folder = tmp_path / "utils_v01" / "post_processing"
        folder.mkdir(parents=True)
        np.save(folder / "hmm_transition_matrix.npy", np.full((4, 4), 0.25))
    proc = run(SHOW_TABLES, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [se.HMM_TRANSITION_MATRIX.tolist(), se.HMM_PI.tolist()]


def test_a_pickled_table_is_refused_and_the_next_import_runs_the_body_again(tmp_path):
    folder = tmp_path / "utils_v01" / "post_processing"
    write_tables(folder, np.full((4, 4), 0.25), np.array([0.1, 0.2, 0.3, 0.4]))
    np.save(folder / "hmm_initial_stage_probs.npy", np.array([{"a": 1}], dtype=object),
            allow_pickle=True)
    proc = run("""
        import sys
        import numpy as np
        try:
            from zyvratoolkit.STATE.algorithms import smooth_hypnogram
        except ValueError as exc:
            print("refused:", type(exc).__name__, "allow_pickle" in str(exc))
        name = "zyvratoolkit.STATE.algorithms.smooth_hypnogram"
        print("left behind:", name in sys.modules)
        np.save("utils_v01/post_processing/hmm_initial_stage_probs.npy", np.full(4, 0.25))
        from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh
        print("second import:", sh.HMM_PI.tolist())
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["refused: ValueError True", "left behind: False",
                                        "second import: [0.25, 0.25, 0.25, 0.25]"]


def test_score_easing_loads_from_any_working_folder(tmp_path):
    write_tables(tmp_path / "utils_v01" / "post_processing", np.full((4, 4), 0.25),
                 np.full(4, 0.25))
    proc = run("""
        import os
        from zyvratoolkit.utils.post_processing.score_easing import score_easing as se
        print(se.current_dir == os.path.dirname(os.path.abspath(se.__file__)),
              os.path.isfile(os.path.join(se.current_dir, "hmm_transition_matrix.npy")),
              se.HMM_PI.tolist())
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"True True {se.HMM_PI.tolist()!r}"


@pytest.mark.parametrize("missing", ["hmm_transition_matrix.npy", "hmm_initial_stage_probs.npy"])
def test_score_easing_without_a_table_file_fails_with_file_not_found(tmp_path, missing):
    # A copy of the package with one table removed.
    root = os.path.dirname(os.path.dirname(os.path.abspath(zyvratoolkit.__file__)))
    shutil.copytree(os.path.join(root, "zyvratoolkit"), tmp_path / "zyvratoolkit")
    os.remove(tmp_path / "zyvratoolkit" / "utils" / "post_processing" / "score_easing" / missing)
    proc = run("""
        try:
            from zyvratoolkit.utils.post_processing.score_easing import score_easing
        except FileNotFoundError as exc:
            print("FileNotFoundError", exc.filename)
    """, tmp_path, pythonpath=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("FileNotFoundError ")
    assert proc.stdout.strip().endswith(missing)


def test_the_shipped_tables_are_the_ones_the_tools_script_writes(tmp_path, capsys):
    import make_hmm_tables

    make_hmm_tables.main(["make_hmm_tables.py", str(tmp_path)])
    np.testing.assert_array_equal(np.load(tmp_path / "hmm_transition_matrix.npy"),
                                  se.HMM_TRANSITION_MATRIX)
    np.testing.assert_array_equal(np.load(tmp_path / "hmm_initial_stage_probs.npy"), se.HMM_PI)
    assert make_hmm_tables.AVERAGE_STAGE_EPOCHS == [AVERAGES[k] for k in range(4)]
