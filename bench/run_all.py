"""Run every benchmark in this folder (bench_*.py), each printing our figure beside a
reference implementation measured in the same run."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tools"))
failed = []
for path in sorted(here.glob("bench_*.py")):
    print(f"== {path.stem}", flush=True)
    try:
        runpy.run_path(str(path), run_name="__main__")
    except Exception as exc:  # keep going: one broken benchmark must not hide the others
        failed.append(path.stem)
        print(f"   failed: {exc!r}", flush=True)
sys.exit(1 if failed else 0)
