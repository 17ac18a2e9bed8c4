"""Instructions per call of three representative workloads, counted by valgrind's callgrind,
for one or more builds of the package: how two builds' code compares (link-time optimisation
on or off, say) without the noise of timing on a shared machine.

    python tools/instruction_counts.py build/dev-a/pkg build/dev-b/pkg

Each workload runs in a child under callgrind with instrumentation off (start-up, imports and
set-up run at valgrind's plain speed and are not counted); once it is set up, instrumentation
is switched on with callgrind_control for its N calls, and the count divided by N is the
count per call. Workloads:
  window chain  the real-time chain (50 Hz notch, order-4 band-pass, DC blocker) of
                SlidingFilters.WindowFilter over one 125-sample channel window per call
  EEG packet    band_radio's EEG packet decoding, one 176-byte packet per call
  band powers   signal_tools.compute_band_powers of a 1009-sample window per call
"""
import os
import re
import subprocess
import sys

CHILD = r"""
import sys
import numpy as np
kind, calls = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(5)
if kind == "window chain":
    from zyvratoolkit.utils import SlidingFilters as sf
    chain = sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, 125),
                             sf.WindowButterBandpassFilter(4, 0.5, 40, 125),
                             sf.DCBlockingFilter()])
    windows = [rng.normal(800.0, 30.0, 125) for _ in range(8)]
    call = lambda i: chain.filter_data(windows[i % 8])
elif kind == "EEG packet":
    from zyvratoolkit.RawStream import band_radio
    link = band_radio.BLE_device_instance()
    packets = [rng.integers(0, 256, 176, dtype=np.uint8) for _ in range(8)]
    call = lambda i: link.get_data_from_eeg_binary_packet(packets[i % 8])
elif kind == "band powers":
    from zyvratoolkit.utils import signal_tools as st
    windows = [rng.normal(0.0, 20.0, 1009) for _ in range(8)]
    call = lambda i: st.compute_band_powers(windows[i % 8], 125)
call(0)  # first-call caches filled before counting
print("ready", flush=True)
sys.stdin.readline()  # instrumentation is switched on meanwhile
for i in range(calls):
    call(i)
"""

WORKLOADS = {"window chain": 500, "EEG packet": 500, "band powers": 100}


def collected(pkg, kind, calls):
    env = dict(os.environ, PYTHONPATH=pkg, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=/dev/null",
         sys.executable, "-c", CHILD, kind, str(calls)],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise SystemExit(f"{kind} did not start ({pkg}):\n{proc.stderr.read()[-2000:]}")
    # valgrind runs the interpreter in its own process: the pid is the interpreter's.
    subprocess.run(["callgrind_control", "-i", "on", str(proc.pid)], check=True,
                   capture_output=True)
    _, err = proc.communicate("go\n")
    found = re.search(r"Collected : (\d+)", err)
    if proc.returncode != 0 or not found:
        raise SystemExit(f"{kind} under callgrind failed ({pkg}):\n{err[-2000:]}")
    return int(found.group(1))


def main(pkgs):
    if not pkgs:
        raise SystemExit(__doc__)
    print(f"{'workload':14} " + " ".join(f"{p[-40:]:>42}" for p in pkgs))
    for kind, calls in WORKLOADS.items():
        per_call = [collected(p, kind, calls) / calls for p in pkgs]
        print(f"{kind:14} " + " ".join(f"{n:42,.0f}" for n in per_call), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
