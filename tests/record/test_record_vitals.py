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
