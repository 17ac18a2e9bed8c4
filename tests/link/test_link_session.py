"""The link against the simulated headband, through the real bleak library: discovery by
name, the start-up, stream-start and stream-stop frames in order and on time, close()
from another thread, and the queued packets of all five streams decoding to exactly the
samples the headband sent (malformed ones rejected)."""
import asyncio
import threading
import time

import numpy as np
import pytest

from fixtures.link_session import sessions  # noqa: F401
from sim_headband import protocol
from zyvratoolkit import scanner
from zyvratoolkit.RawStream import band_radio

# The simulator's fixture comes first, so that every session ends before the simulator does.
pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("make_sim_headband")]

CLS = band_radio.BLE_device_instance
START, STOP = b"\x03\xff\x01", b"\x03\xff\x00"
LIGHT_ON, LIGHT_OFF = b"\x0e\x02", b"\x0e\x03"
# Waits never end early (beyond the clock's resolution); a loaded machine and the D-Bus
# round trip may make them late, hence the generous upper margin.
EARLY = 0.005
LATE = 0.25
STREAMS = ["eeg", "imu", "ppg", "hr", "spo2"]


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


@pytest.fixture
def short_scans(monkeypatch):
    """Scans of a second: the simulator advertises its devices as soon as a scan begins."""
    monkeypatch.setattr(scanner, "_scan_time", 1.0)
    monkeypatch.setattr(band_radio, "_scan_time", 1.0)


def test_scanner_lists_the_headband_and_leaves_out_nameless_devices(make_sim_headband,
                                                                     short_scans, capsys):
    sim = make_sim_headband(extra_devices=[
        {"name": None, "address": "11:22:33:44:55:66"},
        {"name": "Other band", "address": "11:22:33:44:55:77"},
        {"name": "First band", "address": "11:22:33:44:55:88", "first": True},
    ])
    names = scanner.Scanner().scan()
    assert names == ["First band", sim.name, "Other band"]
    assert capsys.readouterr().out == f"AVAILABLE DEVICES:  {names!r}\n"


def test_address_is_found_by_exact_name(make_sim_headband, short_scans):
    sim = make_sim_headband(extra_devices=[{"name": None, "address": "11:22:33:44:55:66"}])
    assert run(band_radio.get_ble_device_address(sim.name)) == sim.address
    assert run(band_radio.get_ble_device_address(sim.name.lower())) is None


def frame_times(sim, frame):
    return [t for t, d in sim.commands() if d == frame]


def test_session_start_up_and_stop_from_another_thread(make_sim_headband, sessions, capsys):
    sim = make_sim_headband(firmware="3.1.4")
    link = CLS(turn_off_light=True)
    t_before = time.time()
    s = sessions(link, sim.address)
    sim.wait_streaming(True, timeout=30)
    sim.wait_for(lambda x: frame_times(x, LIGHT_ON), timeout=5)
    commands = sim.commands()
    frames = [d for _, d in commands]
    times = [t for t, _ in commands]
    assert frames[0] == b"\x01" and frames[2:6] == [b"\x36\x00", b"\x0e\x00", START, LIGHT_ON]
    assert frames[1][:1] == b"\x07" and len(frames[1]) == 5
    assert int(t_before) <= int.from_bytes(frames[1][1:], "big") <= int(times[1])
    assert 0.1 - EARLY <= times[3] - times[2] <= 0.1 + LATE
    assert times[4] - times[3] <= LATE
    assert 0.5 - EARLY <= times[5] - times[4] <= 0.5 + LATE
    assert all(w["type"] == "command" for w in sim.writes())  # writes without response

    time.sleep(1.0)
    closer = threading.Thread(target=link.close, name="stopper")
    t_close = time.time()
    closer.start()
    closer.join()
    sim.wait_streaming(False, timeout=5)
    time.sleep(0.4)
    tail = sim.commands()[6:]
    assert [d for _, d in tail] == [LIGHT_OFF, STOP]
    (t_off, _), (t_stop, _) = tail
    assert t_off - t_close <= 0.1 + LATE
    assert 0.1 - EARLY <= t_stop - t_off <= 0.1 + LATE
    assert t_stop - t_close < 0.5  # the session's owner ends the process 0.5 s after close()
    # A stop keeps the connection and the session running.
    assert sim.state()["connected"] and s.thread.is_alive()
    out = capsys.readouterr().out.splitlines()
    # The firmware answer is printed whenever it arrives; the session's own lines keep
    # their order.
    assert out[0] == "Connected: True"
    assert "Firmware version:  3.1.4" in out
    own = [line for line in out if not line.startswith(("Firmware", "BLE COMMAND"))]
    assert own == ["Connected: True", "b'\\x0e\\x00'", "Start BLE Streaming", "CLOSING",
                   "Stop BLE Streaming"]


def decode_all(link, stream):
    packets = getattr(link, f"raw_{stream}_data")
    decode = {
        "eeg": link.get_data_from_eeg_binary_packet,
        "imu": link.get_data_from_imu_binary_packet,
        "ppg": link.get_data_from_ppg_binary_packet,
        "hr": link.get_data_from_hr_binary_packet,
        "spo2": link.get_data_from_spo2_binary_packet,
    }[stream]
    return [decode(p) for p in packets]


MALFORMED = {
    "eeg": ["empty", "short", "long", "bad_channel_count"],
    "imu": ["empty", "short", "long"],
    "ppg": ["empty", "short", "long", "ragged"],
    "hr": ["empty", "short"],
    "spo2": ["empty", "short"],
}


def test_queued_packets_decode_to_exactly_the_samples_sent(make_sim_headband, sessions):
    sim = make_sim_headband(hr_invalid_every=2, vital_last=0x5C)
    link = CLS()
    sessions(link, sim.address)
    sim.wait_streaming(True, timeout=30)
    # Generated packets of every stream before the malformed ones and after them (the vital
    # signs come once a second).
    sim.wait_for(lambda x: all(x.sent(s).generated for s in STREAMS), timeout=30)
    for stream, kinds in MALFORMED.items():
        for kind in kinds:
            sim.inject(stream, protocol.malformed_packet(stream, kind))
        sim.inject(stream, b"\x00" * 3)
    sim.wait_for(lambda x: all(not x.sent(s).injected[-1] for s in STREAMS), timeout=30)
    link.close()
    sim.wait_streaming(False, timeout=5)
    # The notifications in flight land in the queues.
    sim.wait_for(lambda x: all(len(getattr(link, f"raw_{s}_data")) >= len(x.sent(s))
                               for s in STREAMS), timeout=30)

    for stream in STREAMS:
        sent = sim.sent(stream)
        queued = getattr(link, f"raw_{stream}_data")
        times = getattr(link, f"raw_{stream}_pc_timestamps")
        # Every notification queued once, in order, unchanged, with its receive time.
        assert [p.tobytes() for p in queued] == sent.packets
        assert len(times) == len(queued)
        assert all(b >= a for a, b in zip(times, times[1:]))
        assert all(s - 0.05 <= r <= s + 2.0 for s, r in zip(sent.times, times))
        assert sum(sent.injected) == len(MALFORMED[stream]) + 1
        assert sum(1 for inj in sent.injected if not inj) >= 2

        results = decode_all(link, stream)
        good = [r for r, inj in zip(results, sent.injected) if not inj]
        bad = [r for r, inj in zip(results, sent.injected) if inj]
        # Malformed packets are rejected, never turned into samples.
        assert all(r[0] is None for r in bad)
        assert all(r[0] is not None for r in good)
        if stream in ("hr", "spo2"):
            assert [r[0] for r in good] == sent.timestamps
            np.testing.assert_array_equal([r[1] for r in good], sent.samples[:, 0])
            assert [r[2] for r in good] == sent.last == [0x5C] * len(good)
            assert -1 in [r[1] for r in good]
            continue
        blocks = [r[-1] for r in good]
        assert [r[0] for r in good] == sent.timestamps
        assert [len(b) for b in blocks] == sent.counts
        samples = np.concatenate(blocks)
        if stream == "eeg":
            assert [r[1] for r in good] == sent.seq
            assert samples.dtype == np.int64
            np.testing.assert_array_equal(samples, sent.samples)
        elif stream == "imu":
            # Counts times 9.8/256 in double precision: exactly numpy's product.
            np.testing.assert_array_equal(samples, sent.samples.astype(np.float64) * (9.8 / 256))
        else:
            assert samples.dtype == np.int64
            np.testing.assert_array_equal(samples, sent.samples)


def test_lost_headband_ends_the_session_at_the_next_request(make_sim_headband, sessions):
    sim = make_sim_headband()
    link = CLS()
    s = sessions(link, sim.address)
    sim.wait_streaming(True, timeout=30)
    sim.drop_link()
    time.sleep(0.5)
    link.close()
    assert s.join(timeout=15)
    assert s.error is not None and not isinstance(s.error, asyncio.CancelledError)
