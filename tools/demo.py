"""Demonstration of a live session, on this machine alone.

    tools/demo.py [OUTPUT_FOLDER]

It starts the simulated headband, makes a stand-in for the artefact cleaner's reference
(the trained one is not shipped) encrypted with a key made on the spot, and runs a short
user script in a child process, since a session's stop() ends its process:
Streamer(name, folder), start(), DATA, SCORES and session_dur each second for about ten
seconds, stop(). Then it reads the session back with load_experiment, exports it with
create_edf_data and prints where the session folder and the EDF file are and what they
hold. Sessions are kept in OUTPUT_FOLDER (default: demo-output in the current folder), one
folder per run, named by the session's start time.
"""
import argparse
import contextlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np
from cryptography.fernet import Fernet

# The script a user would write; the demo runs it as it stands.
USER_SCRIPT = '''\
import sys, time
from zyvratoolkit.streamer import Streamer

streamer = Streamer(sys.argv[1], sys.argv[2])
streamer.start()
for second in range(int(sys.argv[3]) if len(sys.argv) > 3 else 10):
    time.sleep(1)
    shapes = {part: {name: None if a is None else a.shape for name, a in arrays.items()}
              for part, arrays in streamer.DATA.items()}
    print("DATA", shapes)
    print("SCORES", streamer.SCORES)
    print("session_dur", round(streamer.session_dur, 1), flush=True)
streamer.stop()
'''

REFERENCE_NAME = "asr_ref_data_P100025005_600_680s.npy"
REFERENCE_FAMILY = "auto_sleep_scoring"


def stand_in_reference(seconds=80, fs=125, seed=3):
    """Four channels of EEG-like noise (microvolts) mixed by a fixed rotation, for the
    cleaner to fit on."""
    rng = np.random.default_rng(seed)
    t = np.arange(seconds * fs) / fs
    sources = rng.normal(size=(4, t.size)) * np.array([[10.0], [20.0], [40.0], [80.0]])
    sources += 15.0 * np.sin(2 * np.pi * 10.0 * t)  # an alpha rhythm
    rotation, _ = np.linalg.qr(rng.normal(size=(4, 4)))
    return rotation @ sources


@contextlib.contextmanager
def cleaner_reference(key):
    """The stand-in reference, encrypted with `key`, in the package's model folder for the
    duration of the block; whatever was there before is put back afterwards."""
    from zyvratoolkit.utils import model_store

    folder = pathlib.Path(os.path.dirname(model_store.get_model_path("x.npy"))) / REFERENCE_FAMILY
    target = folder / pathlib.PurePath(REFERENCE_NAME).with_suffix(".encrypted").name
    made_folder = not folder.exists()
    folder.mkdir(parents=True, exist_ok=True)
    backup = None
    if target.exists():
        backup = target.with_name(target.name + f".demo-{os.getpid()}")
        os.replace(target, backup)
    with tempfile.TemporaryDirectory(prefix="zyvra-demo-") as tmp:
        plain = pathlib.Path(tmp) / "reference.npy"
        np.save(plain, stand_in_reference())
        target.write_bytes(Fernet(key).encrypt(plain.read_bytes()))
    try:
        yield target
    finally:
        target.unlink(missing_ok=True)
        if backup is not None:
            os.replace(backup, target)
        if made_folder:
            with contextlib.suppress(OSError):
                folder.rmdir()


def run_user_script(name, output, seconds, key):
    """Runs the user's script in a child process, showing its output as it comes; returns
    the session folder it names in its "SAVED DATA IN:" line."""
    with tempfile.TemporaryDirectory(prefix="zyvra-demo-") as tmp:
        script = pathlib.Path(tmp) / "session_script.py"
        script.write_text(USER_SCRIPT)
        env = dict(os.environ, ZYVRA_MODEL_KEY=key.decode())
        child = subprocess.Popen([sys.executable, str(script), name, str(output), str(seconds)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        folder = None
        for line in child.stdout:
            print("   |", line, end="", flush=True)
            found = re.match(r"SAVED DATA IN: +(.+)$", line.rstrip("\n"))
            if found:
                folder = pathlib.Path(found.group(1))
        status = child.wait()
    if status != 0 or folder is None:
        raise SystemExit(f"the session script ended with status {status}")
    print(f"   the script's process ended with status {status}; nothing after stop() ran")
    return folder


def read_back(folder):
    import pyedflib

    from zyvratoolkit.reader import create_edf_data, load_experiment

    print("== The session read back (load_experiment)")
    record = load_experiment(str(folder))
    for name, array in record["DATA"]["RAW"].items():
        print(f"   {name:<5} {array.shape[0]:>6} rows x {array.shape[1]} columns")
    print("   SCORE", record["SCORE"])
    print("== EDF export (create_edf_data)")
    create_edf_data(str(folder))
    edf_path = folder / "recording_data.edf"
    with pyedflib.EdfReader(str(edf_path)) as edf:
        labels = edf.getSignalLabels()
        rates = [edf.getSampleFrequency(i) for i in range(edf.signals_in_file)]
        print(f"   {edf.signals_in_file} signals ({', '.join(labels)}), rates "
              f"{sorted(set(rates))} Hz, {edf.getFileDuration()} s, starting "
              f"{edf.getStartdatetime()}")
    return edf_path


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="demo.py", description="A live session against a simulated headband, read back "
        "and exported to EDF.")
    parser.add_argument("output", nargs="?", default="demo-output", type=pathlib.Path,
                        help="folder that keeps the recorded sessions (default: %(default)s)")
    parser.add_argument("--seconds", type=int, default=10, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    output = args.output.resolve()
    output.mkdir(parents=True, exist_ok=True)

    from sim_headband import SimulatedHeadband

    with SimulatedHeadband() as sim:
        print(f"== Simulated headband {sim.name} ({sim.address}) on a private bus")
        key = Fernet.generate_key()  # never printed
        with cleaner_reference(key) as reference:
            print(f"== A stand-in for the artefact cleaner's reference, encrypted with a key "
                  f"made on the spot: {reference.name}")
            print("== The user's script, run in its own process (stop() ends the process):")
            for line in USER_SCRIPT.splitlines():
                print("   >", line)
            folder = run_user_script(sim.name, output, args.seconds, key)
    edf_path = read_back(folder)
    print("== Kept for you to look at")
    print(f"session folder: {folder}")
    print(f"   holds: {', '.join(sorted(p.name for p in folder.iterdir()))}")
    print(f"EDF file:       {edf_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
