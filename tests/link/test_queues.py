"""Notification handlers: every notification queued unchanged, as a copy, with its
receive time appended first; the module-wide EEG counters."""
import numpy as np
import pytest

from zyvratoolkit.RawStream import band_radio

CLS = band_radio.BLE_device_instance
STREAMS = ["eeg", "imu", "ppg", "hr", "spo2"]


class Clock:
    """Stands in for the time module; every reading is one second later."""

    def __init__(self, start=1000.0):
        self.now = start
        self.readings = 0

    def time(self):
        self.readings += 1
        self.now += 1.0
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(band_radio, "time", c)
    monkeypatch.setattr(band_radio, "counter", 0)
    monkeypatch.setattr(band_radio, "starttime", None)
    return c


def test_constructor_state():
    link = CLS()
    assert list(vars(link)) == [
        "ble_stream_status", "raw_eeg_data", "raw_eeg_pc_timestamps", "raw_imu_data",
        "raw_imu_pc_timestamps", "raw_ppg_data", "raw_ppg_pc_timestamps", "raw_hr_data",
        "raw_hr_pc_timestamps", "raw_spo2_data", "raw_spo2_pc_timestamps", "turn_off_light"]
    assert link.ble_stream_status == "start_stream"
    assert link.turn_off_light is False
    assert all(getattr(link, k) == [] for k in vars(link) if k.startswith("raw_"))
    assert CLS(True).turn_off_light is True
    marker = object()
    assert CLS(turn_off_light=marker).turn_off_light is marker
    assert CLS().raw_eeg_data is not CLS().raw_eeg_data


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("payload", [b"", b"\x00", bytes(range(176)), bytes(154), b"\xff" * 1000])
def test_each_notification_is_queued_unchanged_with_its_time(clock, stream, payload):
    link = CLS()
    handler = getattr(link, f"{stream}_notification_handler")
    data = bytearray(payload)
    assert handler(object(), data) is None
    packets = getattr(link, f"raw_{stream}_data")
    times = getattr(link, f"raw_{stream}_pc_timestamps")
    assert len(packets) == 1 and times == [1001.0]
    assert packets[0].dtype == np.uint8 and packets[0].ndim == 1
    assert packets[0].tobytes() == payload
    data[:] = b"\x5a" * len(data)  # the BLE library reuses its buffer
    assert packets[0].tobytes() == payload
    others = [s for s in STREAMS if s != stream]
    assert all(getattr(link, f"raw_{s}_data") == [] for s in others)


def test_queue_order_and_eeg_counters(clock):
    link = CLS()
    for i in range(3):
        link.eeg_notification_handler(None, bytes([i]) * 176)
    link.imu_notification_handler(None, b"\x07" * 154)
    assert [p[0] for p in link.raw_eeg_data] == [0, 1, 2]
    # EEG handler reads the clock for the receive time, and the first one once more for
    # the start time, so the first three receive times are 1001, 1003, 1004.
    assert link.raw_eeg_pc_timestamps == [1001.0, 1003.0, 1004.0]
    assert band_radio.starttime == 1002.0
    assert band_radio.counter == 27
    assert len(link.raw_imu_data) == 1 and link.raw_imu_pc_timestamps == [1005.0]


def test_counters_are_shared_by_every_link(clock):
    a, b = CLS(), CLS()
    a.eeg_notification_handler(None, b"")
    b.eeg_notification_handler(None, b"x")
    b.hr_notification_handler(None, b"x")
    assert band_radio.counter == 18
    assert band_radio.starttime == 1002.0


def test_time_is_queued_before_the_packet(clock, monkeypatch):
    # A consumer that looks between the two appends sees n times for n - 1 packets, never
    # a packet without its time.
    link = CLS()
    seen = []

    class Spy(list):
        def append(self, item):
            seen.append((len(link.raw_ppg_pc_timestamps), len(link.raw_ppg_data)))
            super().append(item)

    link.raw_ppg_data = Spy()
    link.ppg_notification_handler(None, b"abc")
    assert seen == [(1, 0)]
    assert link.raw_ppg_data[0].tobytes() == b"abc"
