"""bench/bench_eye_events.py runs in its quick mode: every path once, both sides agreeing."""
import os
import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_eye_events.py"


def test_quick_mode_runs_every_path():
    out = subprocess.run([sys.executable, str(BENCH), "--quick"], capture_output=True,
                         text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout + out.stderr
    assert "detect_gaze 500" in out.stdout and "tracker get_gaze 500" in out.stdout
