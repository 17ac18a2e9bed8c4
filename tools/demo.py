"""Demonstration of a live session, on this machine alone.

    tools/demo.py [OUTPUT_FOLDER]

It starts the simulated headband and runs a short user script in a child process, since a
session's stop() ends its process: Streamer(name, folder) under cleaner_reference(), which
serves a stand-in for the artefact cleaner's reference (the trained one is not shipped),
encrypted with a key made on the spot, from a private temporary folder; then start(), DATA,
SCORES and session_dur each second for about ten seconds, stop(). Then it reads the session
back with load_experiment, exports it with create_edf_data, prints each signal's per-channel
minimum, maximum, mean and standard deviation, draws the recorded traces and an EEG
spectrogram into session_overview.png beside the session, and prints where the session
folder, the picture and the EDF file are. Sessions are kept in OUTPUT_FOLDER (default:
demo-output in the current folder), one folder per run, named by the session's start time.
"""
import argparse
import contextlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from cryptography.fernet import Fernet

# The script a user would write; the demo runs it as it stands.
USER_SCRIPT = '''\
import sys, time
from demo import cleaner_reference  # tools/demo.py, with tools on the Python path
from zyvratoolkit.streamer import Streamer

with cleaner_reference():  # the set-up reads the cleaner's reference; nothing after it does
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

# The recorded signals as load_experiment gives them (samples by channels): rate in Hz,
# unit, channel names.
SIGNALS = {
    "EEG": (125, "uV", ["ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6", "ch5_OTER", "ch6_BER"]),
    "IMU": (50, "m/s^2", ["imu_x", "imu_y", "imu_z"]),
    "PPG": (25, "counts", ["green", "ir", "red"]),
    "HR": (1, "bpm", ["hr"]),
    "SPO2": (1, "%", ["spo2"]),
}
OVERVIEW_NAME = "session_overview.png"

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
def cleaner_reference(key=None):
    """For the block: the artefact cleaner's reference loads from a stand-in encrypted with
    `key` (one made on the spot when None), in a private temporary folder, under that key;
    the package's model folder and its key setting are left alone. The stand-in is removed as
    soon as it has been read, so that a process that ends inside the block leaves nothing
    behind; what a session reads, it reads when the `Streamer` is set up, so the block needs
    to hold that line only. Yields the stand-in's path."""
    import model_serving

    key = Fernet.generate_key() if key is None else key
    buffer = io.BytesIO()
    np.save(buffer, stand_in_reference(), allow_pickle=False)
    token = Fernet(key).encrypt(buffer.getvalue())
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zyvra-stand-in-"))  # the owner's alone
    try:
        target = folder / REFERENCE_FAMILY / pathlib.PurePath(REFERENCE_NAME).with_suffix(
            ".encrypted").name
        target.parent.mkdir(mode=0o700)
        descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "wb") as f:
            f.write(token)
        with model_serving.served(folder, key, read_once=True):
            yield target
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_user_script(name, output, seconds):
    """Runs the user's script in a child process, showing its output as it comes; returns
    the session folder it names in its "SAVED DATA IN:" line."""
    with tempfile.TemporaryDirectory(prefix="zyvra-demo-") as tmp:
        script = pathlib.Path(tmp) / "session_script.py"
        script.write_text(USER_SCRIPT)
        tools = str(pathlib.Path(__file__).resolve().parent)
        path = [tools] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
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


def channel_summaries(raw):
    """Per-channel minimum, maximum, mean and standard deviation of each recorded signal
    (`raw`: name -> samples by channels), as name -> list of (channel, min, max, mean, std);
    a signal without samples has no rows."""
    summaries = {}
    for name, array in raw.items():
        if array is None:
            continue
        values = np.asarray(array, dtype=float)
        if values.ndim == 1:
            values = values[:, None]
        names = SIGNALS.get(name, (None, None, []))[2]
        rows = []
        if values.shape[0]:
            stats = (values.min(axis=0), values.max(axis=0), values.mean(axis=0),
                     values.std(axis=0))
            for c in range(values.shape[1]):
                label = names[c] if c < len(names) else f"{name.lower()}{c + 1}"
                rows.append((label,) + tuple(float(s[c]) for s in stats))
        summaries[name] = rows
    return summaries


def print_summaries(summaries):
    for name, rows in summaries.items():
        unit = SIGNALS.get(name, (None, "", None))[1]
        if not rows:
            print(f"   {name}: no samples")
            continue
        print(f"   {name} ({unit})" + "".join(f"{h:>12}" for h in ("min", "max", "mean", "std")))
        for label, *values in rows:
            print(f"     {label:<9}" + "".join(f"{v:12.4g}" for v in values))


def draw_overview(raw, path, eeg_channel=0):
    """The recorded traces of every signal against time, and a spectrogram of one EEG
    channel, in one PNG picture at `path`. Returns what it drew: the signals' names, one
    panel each, and the spectrogram's (frequencies, times, power), or None when the EEG is
    shorter than two seconds."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from scipy import signal as sps

    shown = [(n, np.asarray(a, dtype=float)) for n, a in raw.items()
             if a is not None and len(a) and n in SIGNALS]
    fig, axes = plt.subplots(len(shown) + 1, 1, figsize=(11, 2.2 * (len(shown) + 1)),
                             constrained_layout=True)
    for ax, (name, values) in zip(axes, shown):
        fs, unit, names = SIGNALS[name]
        values = values.reshape(len(values), -1)
        t = np.arange(len(values)) / fs
        for c in range(values.shape[1]):
            ax.plot(t, values[:, c], lw=0.7, label=names[c] if c < len(names) else str(c))
        ax.set_ylabel(f"{name} ({unit})")
        ax.legend(loc="upper right", fontsize=6, ncol=6)
    ax = axes[-1]
    eeg = np.asarray(raw.get("EEG") if raw.get("EEG") is not None else [], dtype=float)
    fs, _, names = SIGNALS["EEG"]
    spectrogram = None
    if eeg.ndim == 2 and eeg.shape[0] >= 2 * fs:
        x = eeg[:, eeg_channel]
        f, t, sxx = spectrogram = sps.spectrogram(x - x.mean(), fs=fs, nperseg=2 * fs,
                                                  noverlap=fs)
        ax.pcolormesh(t, f, 10 * np.log10(sxx + 1e-12), shading="auto")
        ax.set_ylim(0, 40)
        ax.set_title(f"EEG {names[eeg_channel]} spectrogram (dB re 1 uV^2/Hz)", fontsize=9)
    else:
        ax.text(0.5, 0.5, "under 2 s of EEG: no spectrogram", ha="center", va="center")
    ax.set_xlabel("seconds")
    ax.set_ylabel("Hz")
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return {"panels": [name for name, _ in shown], "spectrogram": spectrogram}


def read_back(folder):
    import pyedflib

    from zyvratoolkit.reader import create_edf_data, load_experiment

    print("== The session read back (load_experiment)")
    record = load_experiment(str(folder))
    for name, array in record["DATA"]["RAW"].items():
        print(f"   {name:<5} {array.shape[0]:>6} rows x {array.shape[1]} columns")
    print("   SCORE", record["SCORE"])
    print("== Per-channel values")
    print_summaries(channel_summaries(record["DATA"]["RAW"]))
    draw_overview(record["DATA"]["RAW"], folder / OVERVIEW_NAME)
    print(f"== Traces and an EEG spectrogram drawn into {OVERVIEW_NAME}")
    print("== EDF export (create_edf_data)")
    create_edf_data(str(folder))
    edf_path = folder / "recording_data.edf"
    with pyedflib.EdfReader(str(edf_path)) as edf:
        labels = edf.getSignalLabels()
        rates = [edf.getSampleFrequency(i) for i in range(edf.signals_in_file)]
        print(f"   {edf.signals_in_file} signals ({', '.join(labels)}), rates "
              f"{sorted(set(rates))} Hz, {edf.getFileDuration()} s, starting "
              f"{edf.getStartdatetime()}")
        print(f"   every signal is padded with zeros to {edf.getFileDuration()} s, so each "
              "ends in a step to 0: the padding, not a signal")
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
        print(f"== Simulated headband {sim.name} ({sim.address}) on a private bus, "
              "sending what a head at rest with its eyes closed would (EEG in microvolts "
              "with alpha, gravity and breathing, a pulse)")
        print("== The user's script, run in its own process (stop() ends the process), "
              "with tools/ on its Python path. Its cleaner_reference() serves a stand-in for "
              "the artefact cleaner's reference, encrypted with a key made on the spot, from "
              "a private temporary folder while the Streamer is set up; nothing is written "
              "into the package:")
        for line in USER_SCRIPT.splitlines():
            print("   >", line)
        folder = run_user_script(sim.name, output, args.seconds)
    edf_path = read_back(folder)
    print("== Kept for you to look at")
    print(f"session folder: {folder}")
    print(f"   holds: {', '.join(sorted(p.name for p in folder.iterdir()))}")
    print(f"picture:        {folder / OVERVIEW_NAME}")
    print(f"EDF file:       {edf_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
