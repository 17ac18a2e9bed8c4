"""Creating a session folder and writing its metadata archive."""
import os
import re
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest

from record_helpers import ARCHIVE_KEYS, STREAMS, rows_of
from zyvratoolkit.RawStream.Experiment import Experiment

ATTRIBUTE_ORDER = [
    "experiment_id", "device_id", "params",
    "eeg_sampling_rate", "eeg_data", "eeg_data_size", "eeg_sampled_per_packet",
    "eeg_packetread_timestamps", "eeg_fw_packet_timestamps",
    "ppg_sampling_rate", "ppg_data", "ppg_data_size", "ppg_packetread_timestamps",
    "imu_sampling_rate", "imu_data", "imu_data_size", "imu_packetread_timestamps",
    "hr_sampling_rate", "hr_data", "hr_data_size", "hr_packetread_timestamps",
    "hr_interpolation_data",
    "spo2_sampling_rate", "spo2_data", "spo2_data_size", "spo2_packetread_timestamps",
    "spo2_interpolation_data",
    "event_timestamps",
]


def test_experiment_is_a_plain_class():
    assert Experiment.__bases__ == (object,)


def test_default_folder_is_named_by_the_creation_time(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    before = time.time()
    e = Experiment()
    after = time.time()
    name = e.experiment_id
    m = re.fullmatch(r"experiment_(\d+\.\d+)", name)
    assert m, name
    stamp = float(m.group(1))
    assert before <= stamp <= after
    assert repr(stamp) == m.group(1)  # shortest text that reads back as the same double
    assert capsys.readouterr().out == (
        f"Creating data recording object for {name}.  Data will be saved to ./{name}\n")
    sizes = {f: os.path.getsize(tmp_path / name / f) for f in os.listdir(tmp_path / name)}
    assert sizes == {"eeg.dat": 48, "ppg.dat": 24, "imu.dat": 24, "hr.dat": 8, "spo2.dat": 8}
    for stream in STREAMS:
        assert not rows_of(tmp_path / name, stream).any()


def test_attributes_start_empty_and_in_order(rec, session):
    assert list(vars(rec)) == ATTRIBUTE_ORDER
    assert rec.experiment_id == session
    assert rec.device_id == "Unspecified Tolvane Device"
    assert rec.params == {}
    rates = [rec.eeg_sampling_rate, rec.ppg_sampling_rate, rec.imu_sampling_rate,
             rec.hr_sampling_rate, rec.spo2_sampling_rate]
    assert rates == [125, 50, 25, 1, 1]
    for stream, (_, cols) in STREAMS.items():
        data = getattr(rec, f"{stream}_data")
        assert data.shape == (1, cols) and data.dtype == np.float64
        assert not data.any()
        assert getattr(rec, f"{stream}_data_size") == 0
    for name in ATTRIBUTE_ORDER:
        if name.endswith(("timestamps", "per_packet", "interpolation_data")):
            assert getattr(rec, name) == []


def test_mapping_is_the_file(rec, session):
    rec.eeg_data[0, 2] = 7.5
    assert rows_of(session, "eeg")[0, 2] == 7.5


def test_arguments_by_position_set_columns_and_rates(tmp_path, capsys):
    folder = str(tmp_path / "p")
    e = Experiment(4, 250, 2, 20, 5, 40, 2, 3, 3, 4, "ignored", {"a": 1}, "Band-7", folder)
    assert [e.eeg_data.shape, e.ppg_data.shape, e.imu_data.shape, e.hr_data.shape,
            e.spo2_data.shape] == [(1, 4), (1, 2), (1, 5), (1, 2), (1, 3)]
    assert [e.eeg_sampling_rate, e.ppg_sampling_rate, e.imu_sampling_rate,
            e.hr_sampling_rate, e.spo2_sampling_rate] == [250, 20, 40, 3, 4]
    assert e.params == {"a": 1} and e.device_id == "Band-7"
    assert os.path.getsize(os.path.join(folder, "eeg.dat")) == 32


def test_recorders_without_params_share_one_dictionary(tmp_path, capsys):
    a = Experiment(experiment_id=str(tmp_path / "a"))
    b = Experiment(experiment_id=str(tmp_path / "b"))
    assert a.params is b.params


def test_missing_parents_are_created(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    e = Experiment(experiment_id="./cache/deeper/1700000000.25")
    assert os.path.isfile(tmp_path / "cache" / "deeper" / "1700000000.25" / "eeg.dat")
    out = capsys.readouterr().out
    assert out == ("Creating data recording object for ./cache/deeper/1700000000.25.  "
                   "Data will be saved to ././cache/deeper/1700000000.25\n")
    assert e.experiment_id == "./cache/deeper/1700000000.25"


def test_existing_folder_is_never_touched(session, capsys):
    first = Experiment(experiment_id=session)
    first.add_eeg_data(np.full((9, 6), 3.0), 1.0, 5)
    first.save_data()
    before = {f: open(os.path.join(session, f), "rb").read() for f in os.listdir(session)}
    capsys.readouterr()
    with pytest.raises(SystemExit) as info:
        Experiment(experiment_id=session)
    assert info.value.code == "Datapath already exists. Exiting."
    assert capsys.readouterr().out.startswith("Creating data recording object for")
    after = {f: open(os.path.join(session, f), "rb").read() for f in os.listdir(session)}
    assert after == before


def test_existing_folder_ends_the_process_with_status_1(session):
    os.makedirs(session)
    code = ("from zyvratoolkit.RawStream.Experiment import Experiment\n"
            f"Experiment(experiment_id={session!r})\nprint('still running')\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 1
    assert proc.stdout == (f"Creating data recording object for {session}.  "
                           f"Data will be saved to ./{session}\n")
    assert proc.stderr.strip() == "Datapath already exists. Exiting."
    assert os.listdir(session) == []


def test_path_that_is_a_file_raises_the_os_error(tmp_path, capsys):
    target = tmp_path / "plain"
    target.write_bytes(b"keep me")
    with pytest.raises(FileExistsError):
        Experiment(experiment_id=str(target))
    assert target.read_bytes() == b"keep me"


@pytest.mark.parametrize(
    "channels,error,text",
    [
        (-1, ValueError, "negative dimensions are not allowed"),
        (0, ValueError, "cannot mmap an empty file"),
        (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_failed_stream_set_up_reports_and_raises(tmp_path, capsys, channels, error, text):
    folder = str(tmp_path / "s")
    with pytest.raises(error, match=re.escape(text)):
        Experiment(num_ppg_channels=channels, experiment_id=folder)
    out = capsys.readouterr().out.splitlines()
    assert out[1:] == [f"Error initializing PPG data: {text}"]
    assert "eeg.dat" in os.listdir(folder)
    assert "imu.dat" not in os.listdir(folder)
    assert "recording_data.npz" not in os.listdir(folder)


@pytest.mark.parametrize("call", [
    lambda f: Experiment(*range(14), f),
    lambda f: Experiment(experiment_id=f, num_eeg_channel=6),
    lambda f: Experiment(6, num_eeg_channels=6, experiment_id=f),
])
def test_argument_errors_create_nothing(tmp_path, capsys, call):
    folder = str(tmp_path / "never")
    with pytest.raises(TypeError):
        call(folder)
    assert capsys.readouterr().out == ""
    assert not os.path.exists(folder)


@pytest.mark.parametrize("value", [None, -5, "ten hours", 1e12, [1, 2]])
def test_max_streaming_time_changes_nothing(tmp_path, capsys, value):
    e = Experiment(max_streaming_time_s=value, experiment_id=str(tmp_path / "m"))
    assert "max_streaming_time_s" not in vars(e)
    assert list(vars(e)) == ATTRIBUTE_ORDER


def read_archive(folder):
    with np.load(os.path.join(folder, "recording_data.npz"), allow_pickle=True) as z:
        return {k: z[k] for k in z.files}


def test_archive_of_a_fresh_session(rec, session):
    rec.save_data()
    path = os.path.join(session, "recording_data.npz")
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
    assert [i.filename for i in infos] == [k + ".npy" for k in ARCHIVE_KEYS]
    assert all(i.compress_type == zipfile.ZIP_STORED for i in infos)
    a = read_archive(session)
    assert a["device_id"].dtype == np.dtype("<U26") and a["device_id"][()] == (
        "Unspecified Tolvane Device")
    assert a["params"].dtype == object and a["params"].item() == {}
    for key in ("eeg_data_size", "ppg_data_size", "imu_data_size"):
        assert a[key].dtype == np.int64 and a[key].shape == () and a[key] == 0
    for key in ARCHIVE_KEYS[5:]:
        assert a[key].dtype == np.float64 and a[key].shape == (0,)
    assert sorted(os.listdir(session)) == sorted(
        ["eeg.dat", "ppg.dat", "imu.dat", "hr.dat", "spo2.dat", "recording_data.npz"])


def test_archive_holds_the_recorded_lists(tmp_path, capsys):
    from zyvratoolkit.utils.params import all_params

    folder = str(tmp_path / "full")
    e = Experiment(max_streaming_time_s=3600, params=all_params, device_id="Band-AB12",
                   experiment_id=folder)
    rng = np.random.default_rng(3)
    eeg_times = 1.7e9 + np.cumsum(rng.uniform(0.06, 0.08, 5))
    for k, t in enumerate(eeg_times):
        e.add_eeg_data(rng.integers(-2**23, 2**23, (9, 6)), t, 1000 + 9 * k)
    e.add_ppg_data(rng.integers(0, 2**19, (12, 3)), 1.7e9 + 0.5)
    e.add_ppg_data(rng.integers(0, 2**19, (13, 3)), 1.7e9 + 1.0)
    e.add_imu_data(rng.normal(0, 9.8, (25, 3)), 1.7e9 + 0.25)
    e.add_hr_data(61, 1.7e9 + 1, 0)
    e.add_spo2_data(97, 1.7e9 + 2, 1)
    e.add_spo2_data(-1, 1.7e9 + 3, 1)
    e.add_event_timestamp(12.5)
    e.save_data()
    a = read_archive(folder)
    assert a["device_id"][()] == "Band-AB12"
    assert a["params"].item() == all_params
    assert [int(a[k]) for k in ("eeg_data_size", "ppg_data_size", "imu_data_size")] == [45, 25, 25]
    np.testing.assert_array_equal(a["eeg_packetread_timestamps"], eeg_times)
    assert a["eeg_fw_packet_timestamps"].dtype == np.int64
    assert a["eeg_fw_packet_timestamps"].tolist() == [1000, 1009, 1018, 1027, 1036]
    assert a["ppg_packetread_timestamps"].tolist() == [1.7e9 + 0.5, 1.7e9 + 1.0]
    assert a["imu_packetread_timestamps"].tolist() == [1.7e9 + 0.25]
    assert a["hr_packetread_timestamps"].tolist() == [1.7e9 + 1]
    assert a["spo2_packetread_timestamps"].tolist() == [1.7e9 + 2, 1.7e9 + 3]
    assert a["event_timestamps"].tolist() == [12.5]


def test_device_id_none_is_saved_as_an_object_entry(tmp_path, capsys):
    folder = str(tmp_path / "replay")
    e = Experiment(device_id=None, experiment_id=folder)
    assert e.device_id is None
    e.save_data()
    with pytest.raises(ValueError):  # an object entry needs the pickle reader
        np.load(os.path.join(folder, "recording_data.npz"))["device_id"]
    a = read_archive(folder)
    assert a["device_id"].dtype == object and a["device_id"].item() is None


def test_a_save_replaces_the_previous_archive_whole(rec, session):
    rec.save_data()
    first = open(os.path.join(session, "recording_data.npz"), "rb").read()
    rec.save_data()
    assert open(os.path.join(session, "recording_data.npz"), "rb").read() == first
    rec.add_eeg_data(np.ones((9, 6)), 2.0, 3)
    rec.save_data()
    assert int(read_archive(session)["eeg_data_size"]) == 9
    assert not [f for f in os.listdir(session) if "partial" in f or f.startswith(".")]


def test_failed_save_keeps_the_previous_archive(rec, session):
    rec.add_eeg_data(np.ones((9, 6)), 2.0, 3)
    rec.save_data()
    good = open(os.path.join(session, "recording_data.npz"), "rb").read()
    rec.add_eeg_data(np.ones((9, 6)), 2.1, 4)
    rec.eeg_packetread_timestamps.append(object())  # an entry numpy cannot save unpickled...
    rec.params = {"unpicklable": lambda: None}       # ...and a parameter pickle refuses
    with pytest.raises(Exception):
        rec.save_data()
    assert open(os.path.join(session, "recording_data.npz"), "rb").read() == good
    assert sorted(os.listdir(session)) == sorted(
        ["eeg.dat", "ppg.dat", "imu.dat", "hr.dat", "spo2.dat", "recording_data.npz"])


def test_save_into_a_removed_folder_raises(rec, session):
    for f in os.listdir(session):
        os.remove(os.path.join(session, f))
    os.rmdir(session)
    with pytest.raises(FileNotFoundError):
        rec.save_data()


def test_add_event_timestamp_keeps_anything(rec):
    assert rec.add_event_timestamp("lights off") is None
    rec.add_event_timestamp(3)
    assert rec.event_timestamps == ["lights off", 3]
    with pytest.raises(TypeError):
        rec.add_event_timestamp()
