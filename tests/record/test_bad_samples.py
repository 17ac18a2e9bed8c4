"""Blocks and signals that are no numbers: the recorder and the EDF export raise numpy's own
error for them (the one converting to float64 raises), never a pybind11 internal error, and
lose nothing already recorded or write any file.
"""
import numpy as np
import pytest

from record_helpers import STREAMS, rows_of
from zyvratoolkit.utils import edf_writer
from zyvratoolkit.utils.edf_writer import convert_to_edf

ADD = {
    "eeg": lambda e, block, t: e.add_eeg_data(block, t, int(t * 1000)),
    "ppg": lambda e, block, t: e.add_ppg_data(block, t),
    "imu": lambda e, block, t: e.add_imu_data(block, t),
}


class Level:
    """Lies inside any range (clipping keeps it) but has no float value."""

    def __ge__(self, other):
        return True

    __le__ = __ge__


def numpy_error(values):
    """What numpy raises converting `values` to float64, as (type, message)."""
    with pytest.raises(Exception) as info:
        np.asarray(values, dtype=np.float64)
    return type(info.value), str(info.value)


def bad_blocks(cols):
    """Blocks of the stream's shape (and other shapes) that numpy cannot convert."""
    return {
        "text": np.full((4, cols), "abc"),
        "text-cell": np.where(np.eye(4, cols, dtype=bool), "1e400x", "2.5"),
        "bytes": np.full((4, cols), b"x"),
        "no-number": np.array([[Level()] * cols] * 4, dtype=object),
        "ragged": [[1.0] * cols, [1.0] * (cols + 1)],
        "text-list": [["abc"] * cols] * 4,
    }


CASES = [(s, k) for s in ADD for k in bad_blocks(1)]


@pytest.mark.parametrize("stream,kind", CASES)
def test_block_that_is_no_numbers_raises_numpys_error(rec, session, capsys, stream, kind):
    name, cols = STREAMS[stream]
    label = stream.upper()
    good = np.arange(3 * cols, dtype=np.float64).reshape(3, cols)
    ADD[stream](rec, good, 1.0)
    bad = bad_blocks(cols)[kind]
    with pytest.raises(Exception) as info:
        ADD[stream](rec, bad, 2.0)
    assert (type(info.value), str(info.value)) == numpy_error(bad)
    assert capsys.readouterr().out == f"Error adding {label} data: {info.value}\n"
    # The stored rows and the stream's size are those of the good block; the next block
    # goes behind them.
    assert getattr(rec, f"{stream}_data_size") == 3
    np.testing.assert_array_equal(rows_of(session, stream)[:3], good)
    ADD[stream](rec, good + 1, 3.0)
    assert getattr(rec, f"{stream}_data_size") == 6
    np.testing.assert_array_equal(rows_of(session, stream), np.vstack([good, good + 1]))


def signals():
    return (np.ones((6, 125)), np.ones((3, 50)), np.ones((3, 25)))


EEG_LABELS = ["ch1_LF5-FpZ", "ch2_OTE_L-FpZ", "ch3_BE_L-FpZ", "ch4_RF6-FpZ", "ch5_OTE_R-FpZ",
              "ch6_BE_R-FpZ"]


@pytest.mark.parametrize("which", [0, 1, 2], ids=["eeg", "imu", "ppg"])
@pytest.mark.parametrize("row", [0, -1])
def test_export_of_a_signal_that_is_no_numbers_raises_numpys_error(tmp_path, capsys, which,
                                                                   row):
    data = list(signals())
    bad = data[which].astype(object)
    bad[row, 7] = Level()
    data[which] = bad
    path = tmp_path / "bad.edf"
    with pytest.raises(TypeError) as info:
        convert_to_edf(str(path), data[0], 125, EEG_LABELS, data[1], 50,
                       edf_writer.imu_channel_names, data[2], 25, edf_writer.ppg_channel_names)
    assert (TypeError, str(info.value)) == numpy_error(bad[row])
    assert not path.exists()
