"""The packet pump, run on the test's thread with a clock the test drives: what each pass takes,
records and sleeps, the periodic save, the buffer views, and how packets and errors that do not
belong in the recording are handled."""
import numpy as np
import pytest

from sim_headband import protocol
from stream_helpers import STREAMS, FakeTime, Packets, queue, queues_empty, recorded
from zyvratoolkit.RawStream import rawstream

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def flow(tmp_path, fake_link, capsys):
    """A device-mode flow with its recorder, no thread running; the pump is run by the test."""
    sf = rawstream.StreamingFLow("band", cache_folder=str(tmp_path / "cache"),
                                 is_split_brain_signal=False)
    sf._createExperiment("band", cache_folder=sf.cache_folder)
    capsys.readouterr()
    return sf


def packet_counts(sf):
    exp = sf.experiment
    return tuple(len(getattr(exp, f"{s}_packetread_timestamps")) for s in STREAMS)


class PassLog:
    """Stands in for the pump's stop request: logs what is recorded (and DATA_SAVED) at the
    start of every pass; `stop_after` idle sleeps end the run."""

    def __init__(self, sf, stop_after=1):
        self.sf, self.events, self.stopped = sf, [], False
        self.idle_sleeps, self.stop_after = 0, stop_after

    def is_set(self):
        self.events.append(("pass", packet_counts(self.sf),
                            self.sf.__dict__.get("DATA_SAVED", "absent")))
        return self.stopped

    def set(self):
        self.stopped = True

    def on_sleep(self, seconds):
        self.events.append(("sleep", packet_counts(self.sf), seconds))
        if queues_empty(self.sf.Ble_stack):
            self.idle_sleeps += 1
            if self.idle_sleeps >= self.stop_after:
                self.set()


def run(sf, monkeypatch, readings=(100.0,), stop_after=1, on_sleep=None):
    log = PassLog(sf, stop_after)

    def sleeping(seconds):
        if on_sleep is not None:
            on_sleep(seconds)
        log.on_sleep(seconds)

    clock = FakeTime(readings, sleeping)
    monkeypatch.setattr(rawstream, "time", clock)
    sf._pump_stop = log
    assert sf._streaming_data_ble_to_databucket() is None
    return log, clock


def model_passes(counts):
    """The pass rule: sleep when no EEG waits, then one packet of every signal that waits."""
    left = dict(counts)
    passes = []
    while any(left.values()):
        slept = left.get("eeg", 0) == 0
        took = tuple(int(left.get(s, 0) > 0) for s in STREAMS)
        for s, t in zip(STREAMS, took):
            left[s] = left.get(s, 0) - t
        passes.append((slept, took))
    return passes


def observed_passes(events):
    """(slept, packets taken per signal) of every pass that took something."""
    passes, slept, last = [], False, None
    for kind, counts, _ in events:
        if kind == "sleep":
            slept = True
            continue
        if last is not None:
            took = tuple(b - a for a, b in zip(last, counts))
            if any(took):
                passes.append((slept, took))
        last, slept = counts, False
    return passes


@pytest.mark.parametrize("counts", [
    {"eeg": 5, "hr": 1},
    {"imu": 3},
    {"eeg": 2, "imu": 3, "ppg": 1, "hr": 2, "spo2": 4},
    {"spo2": 1, "eeg": 1},
])
def test_each_pass_takes_one_packet_per_signal_and_sleeps_only_without_eeg(flow, monkeypatch,
                                                                            counts):
    for s, n in counts.items():
        queue(flow.Ble_stack, s, Packets(s, n).packets)
    log, clock = run(flow, monkeypatch)
    assert observed_passes(log.events) == model_passes(counts)
    assert set(clock.sleeps) == {0.03}
    assert packet_counts(flow) == tuple(counts.get(s, 0) for s in STREAMS)


def test_records_every_packet_once_with_its_own_times(flow, monkeypatch):
    link = flow.Ble_stack
    feeds = {s: Packets(s, n, invalid_every=3) for s, n in
             [("eeg", 7), ("imu", 3), ("ppg", 4), ("hr", 5), ("spo2", 5)]}
    receive = {s: queue(link, s, feeds[s].packets) for s in STREAMS}
    run(flow, monkeypatch)
    exp = flow.experiment
    for s in STREAMS:
        np.testing.assert_array_equal(recorded(flow, s), feeds[s].rows)
        assert getattr(exp, f"{s}_packetread_timestamps") == receive[s]
        assert getattr(link, f"raw_{s}_data") == [] == getattr(link, f"raw_{s}_pc_timestamps")
    # the device timestamp goes with the EEG block, never the sequence number
    assert exp.eeg_fw_packet_timestamps == feeds["eeg"].timestamps
    assert exp.eeg_sampled_per_packet == [9] * 7
    assert exp.hr_interpolation_data == [0x21] * 5 == exp.spo2_interpolation_data
    assert -1 not in recorded(flow, "hr")[:, 0].tolist()[2:]  # the invalid ones repeat the last
    # the views: the recorded rows, sharing the recording's storage
    for s in STREAMS:
        view = getattr(flow, s)
        np.testing.assert_array_equal(view, feeds[s].rows)
        assert np.shares_memory(view, getattr(exp, f"{s}_data"))


def test_eeg_arriving_during_the_sleep_is_taken_in_the_same_pass(flow, monkeypatch):
    late = Packets("eeg", 1).packets

    def arrive(seconds):
        if not flow.experiment.eeg_packetread_timestamps and not flow.Ble_stack.raw_eeg_data:
            queue(flow.Ble_stack, "eeg", late)

    log, _ = run(flow, monkeypatch, on_sleep=arrive)
    kinds = [e[0] for e in log.events]
    # pass 1: sleep, then the packet that came meanwhile; pass 2 records nothing
    assert kinds[:3] == ["pass", "sleep", "pass"]
    assert log.events[2][1] == (1, 0, 0, 0, 0)


def test_idle_pump_only_polls(flow, monkeypatch):
    saves = []
    flow.experiment.save_data = lambda: saves.append(1)
    flow.eeg = marker = object()
    log, clock = run(flow, monkeypatch, readings=[0.0, 1e6], stop_after=5)
    assert clock.sleeps == [0.03] * 5
    assert flow.eeg is marker  # views are left alone
    for name in ("imu", "ppg", "hr", "spo2"):
        assert not hasattr(flow, name)
    assert saves == [] and clock.reads == 1  # the clock is read at the start only
    assert [e[2] for e in log.events if e[0] == "pass"] == ["absent"] + [False] * 5


@pytest.mark.parametrize("period, readings", [
    (30, [0, 10, 30, 30.5, 45, 60.5, 61]),
    (5, [0, 4, 5, 5.5, 11, 11, 16.5000001]),
    (30.0, [1000, 1000, 1029.999, 1030.001, 1030.001, 1060.001, 1060.002]),
])
def test_archive_is_saved_once_the_period_is_strictly_exceeded(flow, monkeypatch, period,
                                                               readings):
    monkeypatch.setattr(rawstream, "data_save_frequency", period)
    queue(flow.Ble_stack, "eeg", Packets("eeg", len(readings) - 1).packets)
    saves = []
    real_save = flow.experiment.save_data
    flow.experiment.save_data = lambda: (saves.append(packet_counts(flow)[0]), real_save())
    log, _ = run(flow, monkeypatch, readings=readings)
    # the rule, from the pump's start reading: save when now - clock > period, clock = now
    expected, clock = [], readings[0]
    for k, now in enumerate(readings[1:], start=1):
        if now - clock > period:
            expected.append(k)
            clock = now
    assert saves == expected
    flags = [e[2] for e in log.events if e[0] == "pass"]
    assert flags[0] == "absent"
    assert [k for k, f in enumerate(flags) if f is True] == expected  # start of pass k + 1
    with np.load(flow.experiment_id_data_path + "/recording_data.npz") as z:
        assert int(z["eeg_data_size"]) == 9 * expected[-1]


def test_save_period_is_read_at_every_comparison(flow, monkeypatch):
    monkeypatch.setattr(rawstream, "data_save_frequency", 1000)
    queue(flow.Ble_stack, "eeg", Packets("eeg", 4).packets)
    saves = []
    flow.experiment.save_data = lambda: saves.append(packet_counts(flow)[0])

    def reading():
        # the period drops to 2 s after the second recording pass
        if len(flow.experiment.eeg_packetread_timestamps) == 2:
            rawstream.data_save_frequency = 2
        return 10.0 * len(flow.experiment.eeg_packetread_timestamps)

    clock = FakeTime()
    clock.time = reading
    log = PassLog(flow)
    clock.on_sleep = log.on_sleep
    monkeypatch.setattr(rawstream, "time", clock)
    flow._pump_stop = log
    flow._streaming_data_ble_to_databucket()
    assert saves == [2, 3, 4]


@pytest.mark.parametrize("stream, kind", [("eeg", "short"), ("eeg", "bad_channel_count"),
                                          ("imu", "long"), ("ppg", "ragged"), ("hr", "short"),
                                          ("spo2", "empty")])
def test_malformed_packet_is_dropped_with_one_line_and_the_pump_goes_on(flow, monkeypatch, capsys,
                                                                         stream, kind):
    good = Packets(stream, 2)
    bad = protocol.malformed_packet(stream, kind)
    times = queue(flow.Ble_stack, stream, [good.packets[0], bad, good.packets[1]])
    queue(flow.Ble_stack, "eeg" if stream != "eeg" else "imu",
          Packets("eeg" if stream != "eeg" else "imu", 3).packets)
    run(flow, monkeypatch)
    name = {"eeg": "EEG", "imu": "IMU", "ppg": "PPG", "hr": "HR", "spo2": "SpO2"}[stream]
    assert capsys.readouterr().out.splitlines() == [f"Malformed {name} packet dropped"]
    np.testing.assert_array_equal(recorded(flow, stream), good.rows)
    assert getattr(flow.experiment, f"{stream}_packetread_timestamps") == [times[0], times[2]]


def failing_add(error):
    def add(data, timestamp):
        print(f"Error adding IMU data: {error}")
        raise error
    return add


@pytest.mark.parametrize("error", [ValueError("cannot grow imu.dat"), OSError(28, "disk full")])
def test_packet_the_recorder_refuses_is_dropped_and_counts_as_recorded(flow, monkeypatch, capsys,
                                                                       error):
    queue(flow.Ble_stack, "imu", Packets("imu", 2).packets)
    queue(flow.Ble_stack, "eeg", Packets("eeg", 1).packets)
    flow.experiment.add_imu_data = failing_add(error)
    flow.imu = marker = object()
    run(flow, monkeypatch, stop_after=1)
    # the recorder's line is the only report; both passes went on and refreshed the views
    assert capsys.readouterr().out.splitlines() == [f"Error adding IMU data: {error}"] * 2
    assert packet_counts(flow)[0] == 1
    assert flow.imu is not marker and flow.imu.shape == (0, 3)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_raised_by_the_recorder_end_the_pump(flow, monkeypatch, error):
    queue(flow.Ble_stack, "imu", Packets("imu", 2).packets)

    def add(data, timestamp):
        raise error()

    flow.experiment.add_imu_data = add
    with pytest.raises(error):
        run(flow, monkeypatch)
    assert len(flow.Ble_stack.raw_imu_data) == 1


def wrong_item_count(flow):
    flow.Ble_stack.get_data_from_eeg_binary_packet = lambda p, n_channels: (1, 2)
    return ValueError, "not enough values to unpack (expected 3, got 2)"


def too_many_items(flow):
    flow.Ble_stack.get_data_from_hr_binary_packet = lambda p: (1, 2, 3, 4)
    return ValueError, "too many values to unpack (expected 3)"


def not_a_sequence(flow):
    flow.Ble_stack.get_data_from_eeg_binary_packet = lambda p, n_channels: None
    return TypeError, "cannot unpack non-iterable NoneType object"


def failing_save(flow):
    def save():
        raise OSError(28, "No space left on device")
    flow.experiment.save_data = save
    return OSError, "[Errno 28] No space left on device"


def failing_view(flow):
    del flow.experiment.ppg_data
    return AttributeError, None


@pytest.mark.parametrize("fault", [wrong_item_count, too_many_items, not_a_sequence,
                                   failing_save, failing_view])
def test_other_errors_end_the_pump(flow, monkeypatch, fault):
    monkeypatch.setattr(rawstream, "data_save_frequency", -1)  # every recording pass saves
    queue(flow.Ble_stack, "eeg", Packets("eeg", 3).packets)
    queue(flow.Ble_stack, "hr", Packets("hr", 1).packets)
    error, message = fault(flow)
    with pytest.raises(error) as err:
        run(flow, monkeypatch)
    if message is not None:
        assert str(err.value) == message
    # the packet being handled left its queue; the later ones wait for the stop's drain
    assert len(flow.Ble_stack.raw_eeg_data) == 2


def test_decoders_get_the_channel_counts_of_the_parameter_table(flow, monkeypatch):
    seen = []
    link = flow.Ble_stack
    for s in ("eeg", "imu", "ppg"):
        real = getattr(link, f"get_data_from_{s}_binary_packet")

        def spy(packet, real=real, **kw):
            seen.append(kw)
            return real(packet, **kw)

        setattr(link, f"get_data_from_{s}_binary_packet", spy)
        queue(link, s, Packets(s, 1).packets)
    run(flow, monkeypatch)
    assert seen == [{"n_channels": 6}, {"n_channels": 3}, {"n_channels": 3}]


def test_pump_thread_runs_until_asked_to_stop(flow):
    assert flow.start_streaming_data_ble_to_databucket() is True
    t = flow.stream_thread
    assert (t.name, t.daemon) == ("ble_stream", False) and t.is_alive()
    feed = Packets("eeg", 20)
    queue(flow.Ble_stack, "eeg", feed.packets)
    for _ in range(500):
        if flow.experiment.eeg_data_size == len(feed.rows):
            break
        t.join(0.01)
    flow._pump_stop.set()
    t.join(5)
    assert not t.is_alive()
    np.testing.assert_array_equal(flow.get_last_window(10)["EEG"], feed.rows)
