"""Stored sessions read back (load_experiment, create_mm) and exported to EDF
(create_edf_data), on folders the recorder wrote."""
import datetime
import json
import os

import numpy as np
import pyedflib
import pytest

from zyvratoolkit import reader
from zyvratoolkit.RawStream.Experiment import Experiment
from zyvratoolkit.utils import edf_writer, params
from zyvratoolkit.utils.misc_utils import NumpyEncoder

UPDATE = "Please update your ZYVRAToolkit to the latest version: pip install --upgrade zyvratoolkit"
SHORT_EEG = ["ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6", "ch5_OTER", "ch6_BER"]
STATES = {"start": "1700000000.25", "ticks": {"1s": 3, "2s": 1}, "focus": np.float64(0.5),
          "stages": np.array([[1, 2], [3, 4]]), "name": "Ωmega", "ok": True, "none": None}


@pytest.fixture
def session(tmp_path, capsys):
    """A recorded session: three EEG packets (the first after an IMU packet), two IMU and
    one PPG packet, HR readings with a missing one, no SpO2, and its state.json. The archive
    records rates that are not the headband's; the export must not take them."""
    folder = str(tmp_path / "1700000000.25")
    rng = np.random.default_rng(3)
    rec_params = dict(params.all_params, eeg_sampling_rate=250, imu_sampling_rate=100,
                      ppg_sampling_rate=50)
    exp = Experiment(max_streaming_time_s=3600, params=rec_params, device_id="HB",
                     experiment_id=folder)
    t0 = 1_700_000_000.25
    exp.add_imu_data(rng.normal(0, 9.8, (25, 3)), t0 - 0.5)
    for k in range(3):
        exp.add_eeg_data(rng.normal(0, 300, (9, 6)), t0 + 0.072 * k, 1000 + k)
    exp.add_imu_data(rng.normal(0, 9.8, (25, 3)), t0 + 0.1)
    exp.add_ppg_data(rng.normal(2e4, 50, (13, 3)), t0 + 0.2)
    for value in (61, -1, 63):
        exp.add_hr_data(value, t0 + 0.3, 0)
    exp.save_data()
    with open(os.path.join(folder, "state.json"), "w") as f:
        f.write(json.dumps(STATES, cls=NumpyEncoder, indent=4))
    capsys.readouterr()
    return folder, t0


def raw_rows(path, cols):
    values = np.fromfile(path, dtype="<f8")
    return values[: len(values) // cols * cols].reshape(-1, cols)


@pytest.fixture
def current(monkeypatch):
    """The index reports no newer release (and is not asked)."""
    monkeypatch.setattr(reader, "check_latest_version", lambda: False)


# ---- create_mm ---------------------------------------------------------------------------

@pytest.mark.parametrize("values,channel,shape", [
    (13, 6, (2, 6)),    # the 13th value is dropped
    (5, 6, (0, 6)),     # fewer values than columns
    (75, 3, (25, 3)),   # one IMU packet
    (7, 1, (7, 1)),
    (1, 1, (1, 1)),
])
def test_create_mm_whole_rows(tmp_path, values, channel, shape):
    data = np.random.default_rng(values).normal(size=values)
    path = tmp_path / "x.dat"
    data.tofile(path)
    out = reader.create_mm(str(path), channel=channel)
    assert out.shape == shape and out.dtype == np.float64
    np.testing.assert_array_equal(out.ravel(), data[: shape[0] * channel])  # copied, not computed
    # A fresh copy the caller owns: later changes to the file do not show in it.
    assert out.flags.writeable and out.flags.owndata and out.flags.c_contiguous
    np.zeros(values).tofile(path)
    np.testing.assert_array_equal(out.ravel(), data[: shape[0] * channel])


def test_create_mm_positional_and_errors(tmp_path):
    path = tmp_path / "x.dat"
    np.arange(12.0).tofile(path)
    np.testing.assert_array_equal(reader.create_mm(str(path), 4), np.arange(12.0).reshape(3, 4))
    with pytest.raises(ZeroDivisionError):
        reader.create_mm(str(path), 0)
    with pytest.raises(FileNotFoundError):
        reader.create_mm(str(tmp_path / "missing.dat"), 6)
    with pytest.raises(TypeError):
        reader.create_mm(str(path))


# ---- load_experiment ---------------------------------------------------------------------

@pytest.mark.parametrize("trailing", ["", os.sep])
def test_session_record(session, current, capsys, trailing):
    folder, _ = session
    rec = reader.load_experiment(folder + trailing)
    assert list(rec) == ["DATA", "SCORE"]
    assert list(rec["DATA"]) == ["RAW"]
    raw = rec["DATA"]["RAW"]
    assert list(raw) == ["EEG", "IMU", "PPG", "HR", "SPO2"]
    for key, name, cols in [("EEG", "eeg.dat", 6), ("IMU", "imu.dat", 3), ("PPG", "ppg.dat", 3),
                            ("HR", "hr.dat", 1), ("SPO2", "spo2.dat", 1)]:
        np.testing.assert_array_equal(raw[key], raw_rows(os.path.join(folder, name), cols))
        assert raw[key].ndim == 2 and raw[key].shape[1] == cols
    assert raw["EEG"].shape == (27, 6) and raw["IMU"].shape == (50, 3)
    # HR exactly as stored (the missing reading repeats the one before); no SpO2 ever came.
    np.testing.assert_array_equal(raw["HR"], [[61.0], [61.0], [63.0]])
    np.testing.assert_array_equal(raw["SPO2"], [[0.0]])
    assert rec["SCORE"] == {"start": "1700000000.25", "ticks": {"1s": 3, "2s": 1},
                            "focus": 0.5, "stages": [[1, 2], [3, 4]], "name": "Ωmega",
                            "ok": True, "none": None}
    assert capsys.readouterr().out == ""


def test_two_loads_are_independent(session, current):
    folder, _ = session
    a, b = reader.load_experiment(folder), reader.load_experiment(folder)
    a["DATA"]["RAW"]["EEG"][0, 0] = 1e9
    assert b["DATA"]["RAW"]["EEG"][0, 0] != 1e9


@pytest.mark.parametrize("text,expected", [("[1, 2, 3]", [1, 2, 3]), ("42", 42), ("{}", {})])
def test_other_json_values_are_returned_as_parsed(session, current, text, expected):
    folder, _ = session
    with open(os.path.join(folder, "state.json"), "w") as f:
        f.write(text)
    assert reader.load_experiment(folder)["SCORE"] == expected


def test_reading_order_and_missing_files(session, current, monkeypatch):
    folder, _ = session
    read = []
    create_mm = reader.create_mm
    monkeypatch.setattr(reader, "create_mm",
                        lambda f_path, channel: read.append(os.path.basename(f_path))
                        or create_mm(f_path, channel))
    os.remove(os.path.join(folder, "hr.dat"))
    with pytest.raises(FileNotFoundError, match="hr.dat"):
        reader.load_experiment(folder)
    assert read == ["eeg.dat", "ppg.dat", "imu.dat", "hr.dat"]


def test_missing_and_broken_state_file(session, current):
    folder, _ = session
    path = os.path.join(folder, "state.json")
    with open(path, "w") as f:
        f.write('{"a": ')
    with pytest.raises(json.JSONDecodeError):
        reader.load_experiment(folder)
    os.remove(path)
    with pytest.raises(FileNotFoundError, match="state.json"):
        reader.load_experiment(folder)


# ---- create_edf_data ---------------------------------------------------------------------

@pytest.mark.parametrize("trailing", ["", os.sep])
def test_export_labels_rates_and_start(session, current, capsys, trailing):
    folder, t0 = session
    assert reader.create_edf_data(folder + trailing) is None
    out = os.path.join(folder, "recording_data.edf")
    assert capsys.readouterr().out.splitlines()[-1] == (
        "Edf data export successful with file path: " + os.path.join(folder + trailing,
                                                                     "recording_data.edf"))
    with pyedflib.EdfReader(out) as edf:
        assert edf.getSignalLabels() == SHORT_EEG + ["imu_x", "imu_y", "imu_z",
                                                     "Green", "IR", "Red"]
        assert list(edf.getSampleFrequencies()) == [125.0] * 6 + [50.0] * 3 + [25.0] * 3
        # The first EEG packet's receive time, not the earlier IMU packet's.
        assert edf.getStartdatetime() == datetime.datetime.fromtimestamp(t0).replace(
            microsecond=0)
        eeg = raw_rows(os.path.join(folder, "eeg.dat"), 6)
        # One digital step of the file's own range is the most its values can move.
        step = (edf.getPhysicalMaximum(0) - edf.getPhysicalMinimum(0)) / 65535
        np.testing.assert_allclose(edf.readSignal(0)[:27], eeg[:, 0], atol=step)


def test_export_hands_the_fixed_rates_and_names(session, current, monkeypatch, capsys):
    folder, t0 = session
    calls = []
    monkeypatch.setattr(reader, "convert_to_edf",
                        lambda *a, **k: calls.append((a, k)) or False)
    assert reader.create_edf_data(folder) is None
    (args, kwargs), = calls
    assert args[0] == os.path.join(folder, "recording_data.edf")
    assert args[2:4] == (125, SHORT_EEG) and args[5:7] == (50, ["imu_x", "imu_y", "imu_z"])
    assert args[8:10] == (25, ["Green", "IR", "Red"])
    assert [a.shape for a in (args[1], args[4], args[7])] == [(6, 27), (3, 50), (3, 13)]
    assert kwargs == {"starttime": t0}
    assert capsys.readouterr().out.splitlines()[-1] == (
        "Failed to export edf data. Please check the data format and the data path and make "
        "sure the data is not corrupted.")


def test_session_without_eeg_writes_nothing(tmp_path, current, capsys):
    folder = str(tmp_path / "s")
    exp = Experiment(experiment_id=folder)
    exp.add_imu_data(np.zeros((25, 3)), 1.0)
    exp.save_data()
    capsys.readouterr()
    with pytest.raises(IndexError):
        reader.create_edf_data(folder)
    assert capsys.readouterr().out == ""
    assert not os.path.exists(os.path.join(folder, "recording_data.edf"))


@pytest.mark.parametrize("count", [6, 8])
def test_study_must_hold_seven_values(session, current, monkeypatch, count):
    monkeypatch.setattr(reader, "get_study_data", lambda d: [[1.0]] * count)
    with pytest.raises(ValueError, match="unpack"):
        reader.create_edf_data(session[0])


# ---- the release check comes first -------------------------------------------------------

@pytest.mark.parametrize("call", ["load_experiment", "create_edf_data"])
def test_newer_release_is_refused_before_any_file_is_touched(call, tmp_path, httpserver,
                                                             monkeypatch, capsys):
    from zyvratoolkit.utils import service_link

    monkeypatch.setattr(service_link, "__version__", "0.1.0")
    monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", httpserver.url_for("/").rstrip("/"))
    httpserver.expect_request("/pypi/zyvratoolkit/json").respond_with_json(
        {"info": {"version": "0.2.0"}})
    touched = []
    for name in ("create_mm", "get_study_data", "convert_to_edf"):
        monkeypatch.setattr(reader, name, lambda *a, **k: touched.append(a))
    with pytest.raises(ValueError) as err:
        getattr(reader, call)(str(tmp_path / "no such folder"))
    assert str(err.value) == UPDATE and touched == []
    assert capsys.readouterr().out.splitlines() == [
        "Current version: 0.1.0",
        "We have released a new version. Please update your ZYVRAToolkit to the latest "
        "version: 0.2.0"]


def test_unreachable_index_lets_reading_go_on(session, monkeypatch):
    monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", "http://127.0.0.1:1")
    assert reader.load_experiment(session[0])["SCORE"]["ticks"] == {"1s": 3, "2s": 1}


def test_bindings_take_the_parameter_tables_names():
    assert reader.eeg_channel_names == SHORT_EEG
    assert reader.eeg_channel_names is params.eeg_channel_names
    assert reader.imu_channel_names is params.imu_channel_names
    assert reader.ppg_channel_names is edf_writer.ppg_channel_names
    assert (reader.eeg_sampling_rate, reader.imu_sampling_rate, reader.ppg_sampling_rate) == (
        125, 50, 25)
    assert reader.check_latest_version.__module__ == "zyvratoolkit.utils.service_link"
