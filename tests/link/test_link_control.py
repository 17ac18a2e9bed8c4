"""The link session `main` and the stop request `close`, against a stand-in GATT client:
start-up frames, stream start and stop in order and on time, close() from another thread,
refusal of a device without the headband's characteristics, and failure paths."""
import asyncio
import threading
import time

import bleak
import pytest

from fixtures.link_session import sessions  # noqa: F401
from link_fakes import Log, fake_client_class
from zyvratoolkit.RawStream import band_radio

CLS = band_radio.BLE_device_instance
RX = CLS.BLE_CMD_RX_CHAR_UUID
START = b"\x03\xff\x01"
STOP = b"\x03\xff\x00"
LIGHT_ON = b"\x0e\x02"
LIGHT_OFF = b"\x0e\x03"
SUBSCRIPTIONS = [
    ("BLE_CMD_RES_CHAR_UUID", "ble_cmd_res_notification_handler"),
    ("BLE_EEG_STREAM_CHAR_UUID", "eeg_notification_handler"),
    ("BLE_IMU_STREAM_CHAR_UUID", "imu_notification_handler"),
    ("BLE_PPG_STREAM_CHAR_UUID", "ppg_notification_handler"),
    ("BLE_HR_STREAM_CHAR_UUID", "hr_notification_handler"),
    ("BLE_SPO2_STREAM_CHAR_UUID", "spo2_notification_handler"),
]
# asyncio.sleep never ends early by more than the clock's resolution; a loaded test
# machine may end it late, so upper bounds get a generous margin.
EARLY = 0.005
LATE = 0.25


class FixedClock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def use_client(monkeypatch, log):
    def use(**options):
        monkeypatch.setattr(band_radio, "BleakClient", fake_client_class(log, **options))

    use()
    return use


def startup_done(log):
    return LIGHT_OFF[:1] + b"\x00" in log.frames() and len(log.frames()) >= 5


def test_start_up_sequence(capsys, log, use_client, sessions, monkeypatch):
    monkeypatch.setattr(band_radio, "time", FixedClock(1700000000.7))
    link = CLS()
    sessions(link, "F0:5E:C1:7A:3B:21")
    log.wait_for(lambda l: START in l.frames())
    time.sleep(0.3)
    inits = log.of("init")
    assert [e[2:] for e in inits] == [(("F0:5E:C1:7A:3B:21",), {})]
    notify = log.of("start_notify")
    assert [args[0] for _, _, args, _ in notify] == [getattr(CLS, c) for c, _ in SUBSCRIPTIONS]
    for (_, _, (uuid, handler), kwargs), (_, method) in zip(notify, SUBSCRIPTIONS):
        assert handler.__self__ is link and handler.__func__ is getattr(CLS, method)
        assert kwargs == {}
    assert log.frames() == [b"\x01", bytes.fromhex("076553F100"), b"\x36\x00", b"\x0e\x00", START]
    for _, _, args, kwargs in log.of("write_call"):
        assert args[0] == RX and args[2] is False and len(args) == 3 and kwargs == {}
    assert notify[-1][0] <= log.writes()[0][0]  # every subscription before the first write
    (t1, _), (t7, _), (t36, _), (t0e, _), (tstart, _) = log.writes()
    assert 0.1 - EARLY <= t0e - t36 <= 0.1 + LATE
    assert tstart - t0e <= LATE  # the first pass follows at once
    assert link.client.is_connected and link.ble_stream_status == "idle"
    assert capsys.readouterr().out.splitlines() == [
        "Connected: True", "b'\\x0e\\x00'", "Start BLE Streaming"]


@pytest.mark.parametrize(
    "now,frame",
    [(1600000000.7, "075F5E1000"), (1700000000.7, "076553F100"), (0.0, "0700000000"),
     (4294967295.99, "07FFFFFFFF"), (255.5, "07000000FF")],
)
def test_time_sync_frame(log, use_client, sessions, monkeypatch, now, frame):
    monkeypatch.setattr(band_radio, "time", FixedClock(now))
    sessions(CLS())
    log.wait_for(lambda l: len(l.frames()) >= 2)
    assert log.frames()[1] == bytes.fromhex(frame)


@pytest.mark.parametrize("now,message", [(4294967296.0, "int too big"), (-1.0, "negative")])
def test_time_that_does_not_fit_ends_the_start_up(log, use_client, sessions, monkeypatch, now,
                                                  message):
    monkeypatch.setattr(band_radio, "time", FixedClock(now))
    s = sessions(CLS())
    assert s.join()
    assert isinstance(s.error, OverflowError) and message in str(s.error)
    assert log.frames() == [b"\x01"]
    assert log.of("aexit")[0][2] is OverflowError  # the connection was left properly


@pytest.mark.parametrize("light", [True, False, 1, 0, "", "yes"])
def test_stream_start_and_light(log, use_client, sessions, light):
    sessions(CLS(turn_off_light=light))
    log.wait_for(lambda l: (LIGHT_ON if light else START) in l.frames())
    time.sleep(0.8)  # a quiet spell longer than the light's delay: nothing else is sent
    frames = log.frames()
    if light:
        assert frames[4:] == [START, LIGHT_ON]
        (tstart, _), (tlight, _) = log.writes()[4:6]
        assert 0.5 - EARLY <= tlight - tstart <= 0.5 + LATE
    else:
        assert frames[4:] == [START]


@pytest.mark.parametrize("light", [True, False])
def test_close_from_another_thread_stops_the_streams(capsys, log, use_client, sessions, light):
    link = CLS(turn_off_light=light)
    sessions(link)
    log.wait_for(lambda l: (LIGHT_ON if light else START) in l.frames())
    time.sleep(0.35)
    capsys.readouterr()
    n = len(log.frames())
    closer = threading.Thread(target=link.close, name="stopper")
    t_close = time.monotonic()
    closer.start()
    closer.join()
    log.wait_for(lambda l: STOP in l.frames())
    time.sleep(0.3)
    assert log.frames()[n:] == [LIGHT_OFF, STOP]
    (toff, _), (tstop, _) = log.writes()[n:]
    assert toff - t_close <= 0.1 + LATE
    assert 0.1 - EARLY <= tstop - toff <= 0.1 + LATE
    # The connection and the subscriptions stay.
    assert log.of("aexit") == [] and link.client.is_connected
    assert capsys.readouterr().out.splitlines() == ["CLOSING", "Stop BLE Streaming"]
    assert link.ble_stream_status == "idle"


def test_close_before_the_first_pass_never_starts_the_streams(log, use_client, sessions):
    link = CLS(turn_off_light=True)
    link.close()
    assert link.ble_stream_status == "stop_stream"
    sessions(link)
    log.wait_for(lambda l: STOP in l.frames())
    time.sleep(0.3)
    assert log.frames()[4:] == [LIGHT_OFF, STOP]
    assert START not in log.frames() and LIGHT_ON not in log.frames()


def test_every_stop_request_is_sent(log, use_client, sessions):
    link = CLS()
    sessions(link)
    log.wait_for(lambda l: START in l.frames())
    for k in range(1, 4):
        link.close()
        log.wait_for(lambda l: l.frames().count(STOP) == k)
    assert log.frames()[5:] == [LIGHT_OFF, STOP] * 3


def test_other_status_values_are_no_request(log, use_client, sessions):
    link = CLS()
    sessions(link)
    log.wait_for(lambda l: START in l.frames())
    link.ble_stream_status = "START_STREAM"
    time.sleep(0.4)
    assert link.ble_stream_status == "START_STREAM"
    link.ble_stream_status = "start_stream"  # a later start request starts them again
    log.wait_for(lambda l: l.frames().count(START) == 2)
    assert log.frames()[4:] == [START, START]


def test_stop_request_during_the_test_and_reset_is_not_lost(log, use_client, sessions):
    # A status whose comparison is slow widens the window between the loop's test of the
    # word and its reset to "idle"; a close() arriving inside it must still be acted on.
    link = CLS()
    comparing = threading.Event()
    closed = threading.Event()

    class SlowStart(str):
        def __eq__(self, other):
            comparing.set()
            time.sleep(0.3)
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    def stopper():
        comparing.wait(5)
        link.close()
        closed.set()

    link.ble_stream_status = SlowStart("start_stream")
    threading.Thread(target=stopper).start()
    sessions(link)
    assert closed.wait(5)
    log.wait_for(lambda l: STOP in l.frames())
    time.sleep(0.2)
    assert log.frames()[4:] == [START, LIGHT_OFF, STOP]
    assert link.ble_stream_status == "idle"


def test_notifications_during_start_up_are_handled(capsys, log, use_client, sessions):
    def answer(client, data):
        if data == b"\x01":
            res = client.handlers[CLS.BLE_CMD_RES_CHAR_UUID]
            res(None, bytearray(b"\x01\x002.0.1"))
            client.handlers[CLS.BLE_EEG_STREAM_CHAR_UUID](None, bytearray(176))

    use_client(on_write=answer)
    link = CLS()
    sessions(link)
    log.wait_for(lambda l: START in l.frames())
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["Connected: True", "Firmware version:  2.0.1"]
    assert len(link.raw_eeg_data) == 1 and len(link.raw_eeg_pc_timestamps) == 1


@pytest.mark.parametrize("missing", [["BLE_CMD_RX_CHAR_UUID"], ["BLE_PPG_STREAM_CHAR_UUID"],
                                     ["BLE_CMD_RES_CHAR_UUID", "BLE_SPO2_STREAM_CHAR_UUID"]])
def test_device_without_the_headband_characteristics_is_refused(log, use_client, sessions,
                                                                missing):
    use_client(missing=[getattr(CLS, m) for m in missing])
    s = sessions(CLS())
    assert s.join()
    assert isinstance(s.error, bleak.exc.BleakError)
    for m in missing:
        assert m in str(s.error) and getattr(CLS, m) in str(s.error)
    assert log.of("start_notify") == [] and log.of("write_call") == []
    assert log.of("aexit")[0][3] is s.error


def test_connection_failure_propagates(capsys, log, use_client, sessions):
    use_client(connect_error=bleak.exc.BleakDeviceNotFoundError("AA", "not found"))
    s = sessions(CLS())
    assert s.join()
    assert isinstance(s.error, bleak.exc.BleakDeviceNotFoundError)
    assert capsys.readouterr().out == ""
    assert log.of("write_call") == []


def test_failed_write_ends_the_session(log, use_client, sessions):
    use_client(fail_write=lambda n, data: bleak.exc.BleakError("gone") if data == b"\x36\x00"
               else None)
    s = sessions(CLS())
    assert s.join()
    assert str(s.error) == "gone"
    assert log.frames() == [b"\x01", log.frames()[1]]  # nothing after the failed frame
    assert log.of("aexit")[0][3] is s.error


def test_lost_headband_is_noticed_at_the_next_request(log, use_client, sessions):
    gone = threading.Event()
    use_client(fail_write=lambda n, data: bleak.exc.BleakError("disconnected")
               if gone.is_set() else None)
    link = CLS()
    s = sessions(link)
    log.wait_for(lambda l: START in l.frames())
    gone.set()
    time.sleep(0.3)
    assert s.thread.is_alive()  # an idle loop does not watch the connection
    link.close()
    assert s.join()
    assert str(s.error) == "disconnected"


def test_keyboard_interrupt_in_the_loop_stops_the_streams_and_returns(capsys, log, use_client,
                                                                      sessions, monkeypatch):
    real_sleep = asyncio.sleep
    passes = []

    class Interrupting:
        @staticmethod
        async def sleep(seconds):
            if seconds == 0.1 and START in log.frames():
                passes.append(seconds)
                if len(passes) == 3:
                    raise KeyboardInterrupt
            await real_sleep(seconds)

    monkeypatch.setattr(band_radio, "asyncio", Interrupting)
    link = CLS()
    s = sessions(link)
    assert s.join()
    assert s.error is None and s.result is None
    assert log.frames()[4:] == [START, LIGHT_OFF, STOP]
    assert [e[2] for e in log.of("aexit")] == [None]
    assert capsys.readouterr().out.splitlines()[-1] == "Stop BLE Streaming"
    assert link.ble_stream_status == "idle"


def test_cancellation_reaches_the_client_and_leaves_the_connection(log, use_client, sessions):
    s = sessions(CLS())
    log.wait_for(lambda l: START in l.frames())
    s.stop()
    assert isinstance(s.error, asyncio.CancelledError)
    assert log.of("aexit")[0][2] is asyncio.CancelledError


def test_close_prints_and_only_sets_the_status(capsys):
    link = CLS()
    link.ble_stream_status = "idle"
    assert link.close() is None
    assert link.ble_stream_status == "stop_stream"
    assert capsys.readouterr().out == "CLOSING\n"


def test_close_during_the_light_wait_still_sends_the_light_then_stops(log, use_client, sessions):
    link = CLS(turn_off_light=True)
    sessions(link)
    log.wait_for(lambda l: START in l.frames())
    link.close()  # the start pass is in its 0.5 s wait
    log.wait_for(lambda l: STOP in l.frames())
    assert log.frames()[4:] == [START, LIGHT_ON, LIGHT_OFF, STOP]
