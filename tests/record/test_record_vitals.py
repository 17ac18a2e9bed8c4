"""Heart-rate and SpO2 rows: one per packet, a packet without a reading repeats the last."""
import os

import numpy as np
import pytest

from record_helpers import rows_of
from zyvratoolkit.RawStream.Experiment import Experiment

ADD = {
    "hr": lambda e, *a: e.add_hr_data(*a),
    "spo2": lambda e, *a: e.add_spo2_data(*a),
}
LABEL = {"hr": "HR", "spo2": "SpO2"}


@pytest.mark.parametrize("stream", ["hr", "spo2"])
@pytest.mark.parametrize("values,rows", [
    ([72], [72]),
    ([72, -1, -1, 75], [72, 72, 72, 75]),
    ([-1, -1, 68], [-1, -1, 68]),
    ([0, -1], [0, 0]),
    ([255, -1, 0, -1, 98], [255, 255, 0, 0, 98]),
    ([np.int64(-1), np.uint8(97), np.float64(-1.0)], [-1, 97, 97]),
    ([-1.0, 70.0], [-1, 70]),
])
def test_rows_follow_the_packets(rec, session, stream, values, rows):
    for k, v in enumerate(values):
        assert ADD[stream](rec, v, 1000.0 + k, k % 2) is None
    assert os.path.getsize(os.path.join(session, f"{stream}.dat")) == 8 * len(values)
    assert rows_of(session, stream)[:, 0].tolist() == [float(r) for r in rows]
    assert getattr(rec, f"{stream}_data_size") == len(values)
    times = [1000.0 + k for k in range(len(values))]
    assert getattr(rec, f"{stream}_packetread_timestamps") == times
    assert getattr(rec, f"{stream}_interpolation_data") == [k % 2 for k in range(len(values))]
    assert getattr(rec, f"{stream}_old_num_channels") == 1


def test_stream_without_packets_stays_one_zero_row(rec, session):
    rec.add_hr_data(70, 1.0, 0)
    rec.save_data()
    assert os.path.getsize(os.path.join(session, "spo2.dat")) == 8
    assert rows_of(session, "spo2").tolist() == [[0.0]]
    assert rec.spo2_data_size == 0 and rec.spo2_packetread_timestamps == []


def test_every_column_gets_the_value(tmp_path, capsys):
    folder = str(tmp_path / "two")
    e = Experiment(num_hr_channels=2, experiment_id=folder)
    for v in (80, -1, 81):
        e.add_hr_data(v, 1.0, 0)
    values = np.fromfile(os.path.join(folder, "hr.dat")).reshape(-1, 2)
    assert values.tolist() == [[80, 80], [80, 80], [81, 81]]


def test_keyword_arguments(rec):
    rec.add_spo2_data(interpolate_data=3, timestamp=9.0, data=96)
    assert rec.spo2_data.tolist() == [[96.0]] and rec.spo2_interpolation_data == [3]


@pytest.mark.parametrize("stream", ["hr", "spo2"])
def test_removed_file_reports_and_the_other_stream_goes_on(rec, session, capsys, stream):
    ADD[stream](rec, 95, 1.0, 0)
    path = os.path.join(session, f"{stream}.dat")
    os.remove(path)
    for _ in range(2):
        with pytest.raises(FileNotFoundError) as info:
            ADD[stream](rec, 96, 2.0, 0)
        assert capsys.readouterr().out == f"Error adding {LABEL[stream]} data: {info.value}\n"
    assert getattr(rec, f"{stream}_data_size") == 1
    assert getattr(rec, f"{stream}_data").tolist() == [[95.0]]
    other = "hr" if stream == "spo2" else "spo2"
    ADD[other](rec, 60, 3.0, 0)
    ADD[other](rec, -1, 4.0, 0)
    assert rows_of(session, other)[:, 0].tolist() == [60.0, 60.0]


@pytest.mark.parametrize("stream", ["hr", "spo2"])
def test_stream_without_mapping_raises_attribute_error(rec, capsys, stream):
    delattr(rec, f"{stream}_data")
    msg = (f"{LABEL[stream]} data not initialized. Make sure to properly initialize the "
           "Experiment object.")
    with pytest.raises(AttributeError) as info:
        ADD[stream](rec, 70, 1.0, 0)
    assert str(info.value) == msg
    assert capsys.readouterr().out == ""
    other = "hr" if stream == "spo2" else "spo2"
    ADD[other](rec, 70, 1.0, 0)
    assert getattr(rec, f"{other}_data_size") == 1


def test_value_that_is_not_a_number_is_reported_and_the_row_rewritten(rec, session, capsys):
    rec.add_hr_data(70, 1.0, 0)
    with pytest.raises(ValueError) as info:
        rec.add_hr_data("seventy", 2.0, 0)
    assert capsys.readouterr().out == f"Error adding HR data: {info.value}\n"
    assert rec.hr_data_size == 1 and rec.hr_packetread_timestamps == [1.0]
    rec.add_hr_data(71, 3.0, 0)
    assert rows_of(session, "hr")[:, 0].tolist() == [70.0, 71.0]


def test_two_arguments_record_nothing(rec, session):
    with pytest.raises(TypeError):
        rec.add_hr_data(70, 1.0)
    assert os.path.getsize(os.path.join(session, "hr.dat")) == 8
    assert rec.hr_packetread_timestamps == [] and rec.hr_data_size == 0


def numpy_rows(values, cols):
    """The row rule written with numpy: a reading goes into every column by numpy's own
    assignment, a packet without one (== -1) repeats the row before (or stores -1)."""
    table = np.zeros((len(values), cols))
    for i, v in enumerate(values):
        if np.all(v == -1):
            table[i] = table[i - 1] if i else -1
        else:
            table[i] = v
    return table


READINGS = [
    [97.5, float("nan"), -1, float("inf"), -1.0],
    [np.float32(71.25), -1, np.int16(-3), -1, np.uint8(200)],
    [2**53 + 1, -1, -(2**60), -1, 12],  # ints a double cannot hold: numpy rounds them
    [True, -1, False, -1, 0.0],
    [-0.0, -1, 5e-324, -1, -1],
]


@pytest.mark.parametrize("cols", [1, 3])
@pytest.mark.parametrize("values", READINGS)
def test_rows_match_numpy_assignment(tmp_path, capsys, values, cols):
    folder = str(tmp_path / "s")
    e = Experiment(num_hr_channels=cols, num_spo2_channels=cols, experiment_id=folder)
    for k, v in enumerate(values):
        e.add_hr_data(v, float(k), 0)
        e.add_spo2_data(v, float(k), 0)
    expected = numpy_rows(values, cols)
    for name in ("hr.dat", "spo2.dat"):
        got = np.fromfile(os.path.join(folder, name)).reshape(-1, cols)
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(np.signbit(got), np.signbit(expected))


def test_a_row_of_readings_fills_the_columns(tmp_path, capsys):
    folder = str(tmp_path / "s")
    e = Experiment(num_hr_channels=2, experiment_id=folder)
    for v in ([70, 71], -1, (72.0, -1.0)):
        e.add_hr_data(v, 1.0, 0)
    capsys.readouterr()
    # An array compares with -1 element-wise: its truth value is the interpreter's error.
    with pytest.raises(ValueError, match="ambiguous") as info:
        e.add_hr_data(np.array([73.0, 74.0]), 1.0, 0)
    assert capsys.readouterr().out == f"Error adding HR data: {info.value}\n"
    assert e.hr_data_size == 3
    values = np.fromfile(os.path.join(folder, "hr.dat")).reshape(-1, 2)
    assert values[:3].tolist() == [[70, 71], [70, 71], [72, -1]]
