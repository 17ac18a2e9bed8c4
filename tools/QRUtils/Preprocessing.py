"""Stand-in for the storage loader a streaming flow without a headband replays from.

Recordings live as ``.npy`` files under one root folder, named by the environment setting
``ZYVRA_REPLAY_ROOT``; the storage prefix of an array is its path under that root without the
suffix, so the prefix ``night1/EEG2`` reads ``$ZYVRA_REPLAY_ROOT/night1/EEG2.npy``. A leading
"/" of a prefix is part of the storage key, not an absolute path. A prefix that leads outside
the root ("..", or a link pointing elsewhere) is refused.

Arrays are what the replay takes: two-dimensional, one row per sample in time order; six
columns for "eeg" (the EEG channels), four for "imu" and "ppg" (a leading column that is not
replayed, then the three recorded ones).
"""
import os

import numpy as np

ROOT_SETTING = "ZYVRA_REPLAY_ROOT"

# Columns of the stored array of each sensor.
COLUMNS = {"eeg": 6, "imu": 4, "ppg": 4}


def storage_root():
    """The root folder (resolved), or RuntimeError naming the setting when it is not set."""
    root = os.environ.get(ROOT_SETTING)
    if not root:
        raise RuntimeError(f"the replay storage root is not set: set the environment variable "
                           f"{ROOT_SETTING} to the folder that holds the recordings")
    return os.path.realpath(root)


def array_path(prefix):
    """The file that holds the array of `prefix`; ValueError for one leading outside the root."""
    if not isinstance(prefix, str):
        raise TypeError(f"prefix must be a str, not {type(prefix).__name__}")
    if "\0" in prefix:
        raise ValueError("prefix must not contain NUL characters")
    root = storage_root()
    path = os.path.realpath(os.path.join(root, prefix.lstrip("/") + ".npy"))
    if os.path.commonpath([root, path]) != root:
        raise ValueError(f"prefix {prefix!r} leads outside the replay storage root")
    return path


def load_array_from_prefix(*, prefix, sensor):
    """The stored array of `prefix` for `sensor` ("eeg", "imu" or "ppg")."""
    if sensor not in COLUMNS:
        raise ValueError(f"unknown sensor {sensor!r}: expected one of {sorted(COLUMNS)}")
    path = array_path(prefix)
    data = np.load(path, allow_pickle=False)
    if data.ndim != 2 or data.shape[1] != COLUMNS[sensor]:
        raise ValueError(f"{path}: a {sensor} recording must have {COLUMNS[sensor]} columns "
                         f"(rows are samples), found shape {data.shape}")
    return data
