"""Every benchmark under bench/ still runs: each alone in a fresh process, as `make bench`
runs it, in its quick mode (each path once on small inputs, with its checks that both sides
agree; no time is judged). The child sees only the package on its import path, so a
benchmark that finds its references only through the test run's path fails here too."""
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
