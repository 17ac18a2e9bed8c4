"""get_last_window: the last rows of every buffer view, as views of the recording."""
import fractions

import numpy as np
import pytest

from stream_helpers import STREAMS, Packets
from zyvratoolkit.RawStream import rawstream

RATES = {"eeg": 125, "imu": 50, "ppg": 25, "hr": 1, "spo2": 1}
KEYS = {"eeg": "EEG", "imu": "IMU", "ppg": "PPG", "hr": "HR", "spo2": "SPO2"}


@pytest.fixture
def flow(tmp_path, fake_link, capsys):
    """A flow whose recorder holds 40 s of EEG, 30 s of IMU, 20 s of PPG and 12 HR and SpO2
    rows, and whose views show it all."""
    sf = rawstream.StreamingFLow("band", cache_folder=str(tmp_path), is_split_brain_signal=False)
    sf._createExperiment("band", cache_folder=sf.cache_folder)
    exp = sf.experiment
    rng = np.random.default_rng(5)
    for name, rows in [("eeg", 5000), ("imu", 1500), ("ppg", 500)]:
        block = rng.normal(size=(rows, exp.__dict__[f"{name}_data"].shape[1]))
        getattr(exp, f"add_{name}_data")(block, *([1.0, 2] if name == "eeg" else [1.0]))
    for k in range(12):
        exp.add_hr_data(60 + k, float(k), 0)
        exp.add_spo2_data(90 + k % 5, float(k), 0)
    for name in STREAMS:
        setattr(sf, name, getattr(exp, f"{name}_data")[: getattr(exp, f"{name}_data_size")])
    capsys.readouterr()
    return sf


def expected_rows(view, rate, seconds):
    """numpy's view[-n:] for n = int(rate * seconds) >= 1; no rows otherwise."""
    n = int(rate * seconds)
    return view[-n:] if n > 0 else view[:0]


@pytest.mark.parametrize("seconds", [1, 2, 2.5, 5, 30, 0.5, 0.04, 0.999, 1000, 0, -1, -0.5,
                                     np.float32(2.5), fractions.Fraction(7, 2), True])
def test_window_holds_the_last_int_rate_times_seconds_rows(flow, seconds):
    window = flow.get_last_window(seconds)
    assert list(window) == ["EEG", "IMU", "PPG", "HR", "SPO2"]
    for name in STREAMS:
        got = window[KEYS[name]]
        view = getattr(flow, name)
        want = expected_rows(view, RATES[name], seconds)
        assert got.shape == want.shape and got.shape[1] == view.shape[1]
        np.testing.assert_array_equal(got, want)


def test_two_and_a_half_seconds(flow):
    window = flow.get_last_window(window_in_seconds=2.5)
    assert [window[k].shape[0] for k in ("EEG", "IMU", "PPG", "HR", "SPO2")] == [312, 125, 62, 2, 2]


def test_window_shares_the_recordings_memory(flow):
    window = flow.get_last_window()
    exp = flow.experiment
    for name in STREAMS:
        assert np.shares_memory(window[KEYS[name]], getattr(exp, f"{name}_data"))
    # writing into a window writes into the recording
    window["EEG"][-1, 0] = 12345.0
    assert exp.eeg_data[exp.eeg_data_size - 1, 0] == 12345.0


def test_a_short_recording_gives_all_its_rows_and_an_earlier_window_keeps_its_rows(
        tmp_path, fake_link, monkeypatch, capsys):
    sf = rawstream.StreamingFLow("band", cache_folder=str(tmp_path), is_split_brain_signal=False)
    sf._createExperiment("band", cache_folder=sf.cache_folder)
    from stream_helpers import FakeTime, queue

    feed = Packets("eeg", 5)  # 45 rows, fewer than one second
    queue(sf.Ble_stack, "eeg", feed.packets[:4])
    clock = FakeTime(on_sleep=lambda s: sf._pump_stop.set())
    monkeypatch.setattr(rawstream, "time", clock)
    sf._streaming_data_ble_to_databucket()
    first = sf.get_last_window(1)
    np.testing.assert_array_equal(first["EEG"], feed.rows[:36])
    sf._pump_stop.clear()
    queue(sf.Ble_stack, "eeg", feed.packets[4:])
    sf._streaming_data_ble_to_databucket()
    np.testing.assert_array_equal(sf.get_last_window(1)["EEG"], feed.rows)
    assert first["EEG"].shape == (36, 6)
    np.testing.assert_array_equal(first["EEG"], feed.rows[:36])


def test_before_the_start_there_is_no_window(components_free_flow):
    with pytest.raises(AttributeError):
        components_free_flow.get_last_window(1)


def test_a_window_length_that_is_no_number_is_a_type_error(flow):
    for bad in (None, {}, [1]):
        with pytest.raises(TypeError):
            flow.get_last_window(bad)


@pytest.fixture
def components_free_flow(fake_link):
    return rawstream.StreamingFLow("band", is_split_brain_signal=False)
