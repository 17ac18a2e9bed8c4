"""Sessions written by the recorder, the same in every run, for the recording tests and the
child processes they start; imported under a name no other test folder uses."""
import numpy as np

from reference.signals import eeg_like as reference_eeg
from zyvratoolkit.RawStream.Experiment import Experiment
from zyvratoolkit.utils.params import all_params


def record(folder, params=all_params, eeg=3, imu=2, ppg=2, seed=0, save=True):
    """A session of `eeg` EEG packets (9 x 6), `imu` IMU (25 x 3), `ppg` PPG (12/13 x 3)."""
    rng = np.random.default_rng(seed)
    e = Experiment(params=params, device_id="Band-L", experiment_id=folder)
    blocks = {"eeg": [], "imu": [], "ppg": []}
    for k in range(eeg):
        b = rng.integers(-2**23, 2**23, (9, 6))
        e.add_eeg_data(b, 1.7e9 + 0.072 * k, 100 + 9 * k)
        blocks["eeg"].append(b)
    for k in range(imu):
        b = rng.normal(0.0, 9.81, (25, 3))
        e.add_imu_data(b, 1.7e9 + 0.5 * k + 0.01)
        blocks["imu"].append(b)
    for k in range(ppg):
        b = rng.integers(0, 2**19, (12 + k % 2, 3))
        e.add_ppg_data(b, 1.7e9 + 0.5 * k + 0.02)
        blocks["ppg"].append(b)
    if save:
        e.save_data()
    stacked = {s: (np.vstack(v).astype(float) if v else np.zeros((0, 3 if s != "eeg" else 6)))
               for s, v in blocks.items()}
    return e, stacked


def eeg_like(seconds, fs=125, channels=6, seed=0):
    """In converter counts: channel offsets from -3000 to +4500, a 300-count step."""
    return reference_eeg(seconds, fs, channels, seed, offset=-3000.0, step=300.0,
                         channel_offset=1500.0, gain=4.0)


def recorded_session(folder, eeg_packets=40, first_eeg=1.7e9 + 5.0):
    """A session of `eeg_packets` EEG packets of EEG-like counts from `first_eeg` on, and six
    IMU and PPG packets that begin earlier, saved."""
    e = Experiment(params=all_params, device_id="Band-E", experiment_id=folder)
    rng = np.random.default_rng(9)
    counts = eeg_like(eeg_packets * 9 / 125).T
    for k in range(eeg_packets):
        e.add_eeg_data(counts[9 * k: 9 * k + 9], first_eeg + 0.072 * k, 9 * k)
    for k in range(6):
        e.add_imu_data(rng.normal(0, 9.81, (25, 3)), 1.7e9 + 0.5 * k)  # earlier than the EEG
        e.add_ppg_data(rng.integers(0, 30000, (12 + k % 2, 3)), 1.7e9 + 0.5 * k)
    e.save_data()
    return e


# The packets of a recording process killed at a random moment.
ROWS = {"eeg": (9, 6), "imu": (25, 3)}
STREAM_IDS = {"eeg": 1, "ppg": 2, "imu": 3, "hr": 4, "spo2": 5}
# A parameter record large enough that a save takes tens of milliseconds, so a kill aimed
# at a save lands while the archive is being written.
PARAMS = {"num_eeg_channels": 6, "calibration": [float(i) for i in range(400000)]}


def packet(stream, k):
    """The k-th packet of a stream: (receive time, block or value), the same in every run."""
    rng = np.random.default_rng([STREAM_IDS[stream], k])
    t = 1.7e9 + k * 0.072
    if stream in ("hr", "spo2"):
        return t, int(rng.choice([-1, 60 + k % 40]))
    if stream == "ppg":
        return t, rng.integers(0, 2**19, (12 + k % 2, 3))
    return t, rng.integers(-2**23, 2**23, ROWS[stream]).astype(float)
