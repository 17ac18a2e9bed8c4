"""Run every benchmark in this folder (bench_*.py), each printing our figure beside a
reference implementation measured in the same run. Each runs in a process of its own, as
it runs alone, so that what one imports or sets up cannot hide another's fault; the run
fails when any of them does. `--quick` is handed on: every path once on small inputs."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
failed = []
for path in sorted(here.glob("bench_*.py")):
    print(f"== {path.stem}", flush=True)
    # Keep going: one broken benchmark must not hide the others.
    status = subprocess.run([sys.executable, str(path), *sys.argv[1:]]).returncode
    if status != 0:
        failed.append(path.stem)
        print(f"   failed with status {status}", flush=True)
if failed:
    print("failed: " + ", ".join(failed), flush=True)
sys.exit(1 if failed else 0)
