"""Every benchmark under bench/ still runs: each alone in a fresh process, as `make bench`
runs it, in its quick mode (each path once on small inputs, with its checks that both sides
agree; no time is judged, and the output says so). The child sees only the package on its
import path, so a benchmark that finds its references only through the test run's path fails
here too. The shared comparison the benchmarks judge by is checked on scripted clocks."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import zyvratoolkit

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"
BENCHMARKS = sorted(p.name for p in BENCH.glob("bench_*.py"))


def test_there_are_benchmarks():
    assert len(BENCHMARKS) >= 10 and "bench_body.py" in BENCHMARKS


# A bound for hangs only: benchmarks that build TensorFlow stand-ins take minutes on 2 cores.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("name", BENCHMARKS)
def test_benchmark_runs_in_quick_mode(name, tmp_path):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(zyvratoolkit.__file__)))
    env = {**os.environ, "PYTHONPATH": package_root, "TF_CPP_MIN_LOG_LEVEL": "3"}
    proc = subprocess.run([sys.executable, str(BENCH / name), "--quick"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert proc.stdout.strip(), proc.stderr[-3000:]
    assert "Traceback" not in proc.stderr
    # One call on small inputs says nothing about speed: no verdict, and the run says why.
    assert "below target" not in proc.stdout, proc.stdout[-3000:]
    assert proc.stdout.rstrip().endswith("no time is judged"), proc.stdout[-3000:]


def test_no_benchmark_keeps_a_timing_loop_of_its_own():
    """Every benchmark times through the shared interleaved comparison (bench/compare.py)."""
    for name in BENCHMARKS:
        text = (BENCH / name).read_text()
        assert "from compare import" in text, name
        assert "class Cycle" not in text, name


def test_no_benchmark_installs_resources_into_the_package():
    """A benchmark serves its stand-in models from a folder of its own (private_models): one
    that copied them into the package's model folder, as a test may for its own length,
    would swap the files and key under a test run beside it."""
    for path in sorted(BENCH.glob("*.py")):
        text = path.read_text()
        assert "installed(" not in text and "import installed" not in text, path.name


@pytest.fixture
def compare(monkeypatch):
    """bench/compare.py loaded for a full (judging) run, its clock scripted."""
    monkeypatch.setattr(sys, "argv", ["bench"])
    found = importlib.util.spec_from_file_location("bench_compare", BENCH / "compare.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_rounds_take_turns_in_alternating_order(compare, monkeypatch):
    calls = []
    ticks = iter(range(10**6))
    monkeypatch.setattr(compare.time, "perf_counter", lambda: float(next(ticks)))
    times = compare.interleaved([lambda: calls.append("a"), lambda: calls.append("b")],
                                rounds=4, calls=2)
    assert "".join(calls) == "aabb" "bbaa" "aabb" "bbaa"
    assert [len(t) for t in times] == [4, 4]


@pytest.mark.parametrize("burst_round", [0, 3, 6])
@pytest.mark.parametrize("burst_side", ["ours", "reference"])
def test_a_burst_on_one_side_of_a_round_does_not_decide_the_ratio(compare, burst_round,
                                                                  burst_side):
    ours = [1.0, 1.1, 0.9, 1.0, 1.2, 1.0, 0.95]
    ref = [2 * t for t in ours]  # each round: the reference twice as long
    hit = ours if burst_side == "ours" else ref
    hit[burst_round] *= 5
    assert compare.round_ratio(ref, ours) == pytest.approx(2.0)


def test_judged_misses_end_the_run_with_their_names(compare, capsys):
    assert compare.judge("fast path", 0.9, 1.0) == ">=1"
    compare.judge("holds", 1.5, 1.0)
    compare.judge("growth", 2.5, 2.0, at_most=True)
    compare.judge("small growth", 1.5, 2.0, at_most=True)
    with pytest.raises(SystemExit) as end:
        compare.finish()
    assert end.value.code == 1
    assert capsys.readouterr().out.strip() == "below target: fast path, growth"


def test_a_quick_run_judges_nothing(compare, monkeypatch, capsys):
    monkeypatch.setattr(compare, "QUICK", True)
    compare.judge("fast path", 0.1, 1.0)
    with pytest.raises(SystemExit) as end:
        compare.finish()
    assert end.value.code == 0
    out = capsys.readouterr().out
    assert "below target" not in out and "no time is judged" in out
