"""A user's script run against the simulated headband in a process of its own (a session's
stop ends its process), and the recording script of the session the focus tests share;
imported by the session tests under a name no other test folder uses."""
import os
import subprocess
import sys

from session_settings import SETTINGS

SCRIPT_HEAD = """
import sys, threading, time, types
import zyvratoolkit.RawStream.band_radio
# The headband is the only device on its bus and advertises as soon as a scan begins: a
# scan of a second finds it, where a user's scan listens for five.
zyvratoolkit.RawStream.band_radio._scan_time = 1
from zyvratoolkit.streamer import Streamer
streamer = Streamer(sys.argv[1], sys.argv[2])
streamer.start()
print("started", streamer.start_time, type(streamer.start_time).__name__, flush=True)
"""

# The windows the focus tests score, two seconds of EEG at 125 Hz and of IMU at 50 Hz each:
# 20 s, the model-based score's four warm-up windows, two held at 40 and four scored from its
# models, and the band-power score's seven calibration windows.
WINDOWS, EEG_WINDOW, IMU_WINDOW = 10, 250, 100

# Records until the session holds the samples of the windows, however long the machine takes
# to get there (the deadline only bounds a hang), so what is recorded never depends on load.
RECORD_WINDOWS = f"""
deadline = time.monotonic() + 240
while time.monotonic() < deadline:
    raw = streamer.DATA["RAW"]
    eeg, imu = raw["EEG"], raw["IMU"]
    if (eeg is not None and imu is not None and len(eeg) >= {WINDOWS * EEG_WINDOW}
            and len(imu) >= {WINDOWS * IMU_WINDOW}):
        break
    time.sleep(0.25)
streamer.stop()
"""


def start(script, name, folder, key):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "ZYVRA_MODEL_KEY": key.decode()}
    for setting in SETTINGS:  # none of the machine's own
        env.pop(setting, None)
    return subprocess.Popen([sys.executable, "-c", SCRIPT_HEAD + script, name, str(folder)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finish(proc, timeout=90):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.splitlines(), err


def session_folder(lines):
    (line,) = [line for line in lines if line.startswith("SAVED DATA IN:  ")]
    return line[len("SAVED DATA IN:  "):]
