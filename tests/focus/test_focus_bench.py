"""bench/bench_focus_scoring.py in its quick mode: both sides agree on a stream of windows
and every path prints its row (the ratios are judged by the full run only)."""
import os
import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_focus_scoring.py"


def test_the_benchmark_runs_in_its_quick_mode(tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TMPDIR": str(tmp_path)}
    out = subprocess.run([sys.executable, str(BENCH), "--quick"], capture_output=True,
                         text=True, env=env, timeout=280)
    assert out.returncode == 0, out.stdout + out.stderr
    rows = [line.split()[0] for line in out.stdout.splitlines() if line.endswith("10x")]
    assert rows == ["get_focus", "power_calculation"]
    assert os.listdir(tmp_path) == []  # no decrypted resource left behind
