"""The simulated headband, driven by the real bleak library over its private bus.

These tests pin down what the link tests rely on: discovery by advertised name, the
GATT table after connection, the command log, the firmware answer, stream start and
stop at the headband's rates, packet layouts, malformed injection and cleanup.
"""

import asyncio
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from bleak import BleakClient, BleakScanner
from dbus_fast import BusType, Message, MessageType, Variant
from dbus_fast.aio import MessageBus

from sim_headband import SimulatedHeadband, protocol
from sim_headband.protocol import UUID

pytestmark = [pytest.mark.timeout(60), pytest.mark.simulator]

STREAM_CHARS = ["eeg", "imu", "ppg", "hr", "spo2"]
NOTIFY_CHARS = ["cmd_res"] + STREAM_CHARS
# Streams run until what a test needs has been sent, which the simulator's own log shows; the
# deadline only stops a hang, and a loaded machine takes longer without failing.
DEADLINE = 30.0


def run(coro, timeout=DEADLINE + 15.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def sent_at_least(**counts):
    """A condition for ``async_wait_for``: each named stream has sent that many packets."""
    return lambda sim: all(len(sim.sent(s)) >= n for s, n in counts.items())


# --- reference decoders, written from the packet layouts (not from the builders) ---


def s24(b):
    v = (b[0] << 16) | (b[1] << 8) | b[2]
    return v - (1 << 24) if v & 0x800000 else v


def decode_eeg(p):
    assert len(p) == 176
    seq, nch = p[0], p[1]
    ts = struct.unpack(">I", p[2:6])[0]
    rows = [[s24(p[6 + 3 * c: 9 + 3 * c]) for c in range(6)]]
    for k in range(1, 9):
        idx = 24 + 19 * (k - 1)
        rows.append([s24(p[idx + 1 + 3 * c: idx + 4 + 3 * c]) for c in range(6)])
    return seq, nch, ts, rows


def decode_imu(p):
    assert len(p) == 154
    ts = struct.unpack(">I", p[:4])[0]
    return ts, [list(struct.unpack(">hhh", p[4 + 6 * i: 10 + 6 * i])) for i in range(25)]


def decode_ppg(p):
    n = 13 if len(p) == 121 else 12
    ts = struct.unpack(">I", p[:4])[0]
    cols = {1: [], 2: [], 3: []}
    for s in range(n):
        for j in range(3):
            o = 4 + 9 * s + 3 * j
            slot = int.from_bytes(p[o:o + 3], "big")
            tag = slot >> 19
            if tag in cols:
                cols[tag].append(slot & 0x7FFFF)
    return ts, [list(r) for r in zip(cols[1], cols[2], cols[3])]


def decode_vital(p):
    ts = struct.unpack(">I", p[:4])[0]
    return ts, (p[4] if p[5] == 0 else -1), p[-1]


def stamp_and_size(stream, p):
    """The device timestamp (ms, that of the packet's first sample) and the number of samples
    of one generated packet, read from the packet itself."""
    if stream == "eeg":
        _, _, ts, rows = decode_eeg(p)
    elif stream in ("imu", "ppg"):
        ts, rows = (decode_imu if stream == "imu" else decode_ppg)(p)
    else:
        return decode_vital(p)[0], 1
    return ts, len(rows)


def device_ends(sent):
    """When, by the headband's own clock (ms), each generated packet's last sample was taken:
    the moment it is due to leave."""
    out = []
    for p in sent.generated:
        ts, size = stamp_and_size(sent.stream, p)
        out.append(ts + 1000.0 * size / protocol.RATES[sent.stream])
    return np.array(out)


def lateness(sim, stream, start):
    """(seconds into the session at which each packet was due, seconds by which it left after
    that) for a session that started at host time `start` with the stream's first sample. A
    packet is due when its last sample has been taken, which its own device timestamp and
    size tell; its departure is the simulator's host time of sending."""
    sent = sim.sent(stream)
    ends = device_ends(sent)
    if len(ends) == 0:
        return ends, ends
    first = stamp_and_size(stream, sent.generated[0])[0]
    due = (ends - first) / 1000.0
    left = np.array([t for t, injected in zip(sent.times, sent.injected) if not injected])
    return due, left - start - due


# --- discovery ---------------------------------------------------------------------


async def managed_objects():
    """Every object the simulated stack exports, as BlueZ's object manager reports them."""
    bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
    try:
        reply = await bus.call(Message(destination="org.bluez", path="/",
                                       interface="org.freedesktop.DBus.ObjectManager",
                                       member="GetManagedObjects"))
    finally:
        bus.disconnect()
    assert reply.message_type == MessageType.METHOD_RETURN
    return reply.body[0]


@pytest.mark.parametrize("name", ["ZYVRA-HB-7F3A", "Sleep Band 2", "None"])
def test_discovery_reports_the_advertised_name_and_nameless_devices_have_none(make_sim_headband,
                                                                              name):
    sim = make_sim_headband(name=name, extra_devices=[
        {"name": None, "address": "C0:11:22:33:44:55"},
        {"name": "OtherGadget", "address": "D4:00:00:00:00:01"},
    ])
    devices = run(BleakScanner.discover(timeout=1.0))
    by_addr = {d.address: d.name for d in devices}
    assert by_addr == {sim.address: name, "C0:11:22:33:44:55": None,
                       "D4:00:00:00:00:01": "OtherGadget"}
    assert [d.name for d in devices if d.name is not None].count(name) == 1


@pytest.mark.parametrize("uuids,expected", [
    ([UUID["cmd_service"]], {"ZYVRA-HB-7F3A"}),
    (["0000180d-0000-1000-8000-00805f9b34fb"], {"HeartStrap"}),
    ([UUID["stream_service"]], set()),  # not advertised; only seen after connecting
])
def test_discovery_filtered_by_service_reports_matching_devices_only(make_sim_headband, uuids,
                                                                      expected):
    make_sim_headband(extra_devices=[
        {"name": "HeartStrap", "address": "D4:00:00:00:00:03",
         "uuids": ["0000180d-0000-1000-8000-00805f9b34fb"]},
        {"name": None, "address": "C0:11:22:33:44:55"},
    ])

    async def go():
        devices = await BleakScanner.discover(timeout=0.8, service_uuids=uuids)
        return devices, await managed_objects()

    devices, objects = run(go())
    assert {d.name for d in devices} == expected
    # like BlueZ, the filter keeps other devices from being reported at all
    known = {ifaces["org.bluez.Device1"]["Alias"].value for ifaces in objects.values()
             if "org.bluez.Device1" in ifaces}
    assert known == expected


def test_find_device_by_name_returns_the_headband_and_none_for_absent_names(sim_headband):
    dev = run(BleakScanner.find_device_by_name(sim_headband.name, timeout=5.0))
    assert dev is not None and dev.address == sim_headband.address
    # a name differing only in case is another name
    assert run(BleakScanner.find_device_by_name(sim_headband.name.lower(), timeout=0.8)) is None


@pytest.mark.parametrize("first", [False, True])
def test_devices_are_listed_in_advertising_order(make_sim_headband, first):
    sim = make_sim_headband(name="Twin", extra_devices=[
        {"name": "Twin", "address": "D4:00:00:00:00:02", "first": first}])
    devices = run(BleakScanner.discover(timeout=0.8))
    twins = [d.address for d in devices if d.name == "Twin"]
    expected = [sim.address, "D4:00:00:00:00:02"]
    assert twins == (expected[::-1] if first else expected)


def test_headband_out_of_range_is_not_discovered(sim_headband):
    sim_headband.set_in_range(False)
    devices = run(BleakScanner.discover(timeout=0.8))
    assert sim_headband.address not in {d.address for d in devices}
    sim_headband.set_in_range(True)
    devices = run(BleakScanner.discover(timeout=0.8))
    assert sim_headband.address in {d.address for d in devices}


@pytest.mark.parametrize("adapter,message", [
    ("off", "No powered Bluetooth adapters found"),
    ("absent", "No Bluetooth adapters found"),
])
def test_scan_without_a_usable_adapter_raises(make_sim_headband, adapter, message):
    make_sim_headband(adapter=adapter)
    with pytest.raises(Exception, match=message):
        run(BleakScanner.discover(timeout=0.5))


def test_powering_the_adapter_off_ends_the_link(sim_headband):
    async def go():
        lost = asyncio.Event()
        async with BleakClient(sim_headband.address,
                               disconnected_callback=lambda c: lost.set()):
            bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
            reply = await bus.call(Message(
                destination="org.bluez", path="/org/bluez/hci0",
                interface="org.freedesktop.DBus.Properties", member="Set", signature="ssv",
                body=["org.bluez.Adapter1", "Powered", Variant("b", False)]))
            bus.disconnect()
            assert reply.message_type == MessageType.METHOD_RETURN
            await asyncio.wait_for(lost.wait(), 5.0)

    run(go())
    assert not sim_headband.state()["connected"]
    with pytest.raises(Exception, match="No powered Bluetooth adapters found"):
        run(BleakScanner.discover(timeout=0.5))


def test_bluez_objects_carry_bluez_property_types(make_sim_headband):
    """bleak's parser relies on these exact D-Bus types."""
    sim = make_sim_headband(extra_devices=[
        {"name": None, "address": "C0:11:22:33:44:55", "manufacturer_data": {"76": "0215"}}])

    async def go():
        async with BleakScanner():  # advertising devices carry RSSI while scanning
            await asyncio.sleep(0.5)
            scanning = await managed_objects()
        async with BleakClient(sim.address):
            connected = await managed_objects()
        return scanning, connected

    scanning, connected = run(go())
    sigs = {}
    for objects in (scanning, connected):
        for path, ifaces in objects.items():
            for iface, props in ifaces.items():
                for k, v in props.items():
                    sigs.setdefault(iface, {})[k] = v.signature
    assert sigs["org.bluez.Adapter1"]["Roles"] == "as"
    assert sigs["org.bluez.Adapter1"]["Powered"] == "b"
    assert sigs["org.bluez.Adapter1"]["Class"] == "u"
    dev = sigs["org.bluez.Device1"]
    assert (dev["Address"], dev["Alias"], dev["Adapter"], dev["RSSI"], dev["TxPower"],
            dev["UUIDs"], dev["Connected"], dev["ServicesResolved"], dev["AdvertisingFlags"],
            dev["ManufacturerData"]) == ("s", "s", "o", "n", "n", "as", "b", "b", "ay", "a{qv}")
    char = sigs["org.bluez.GattCharacteristic1"]
    assert (char["UUID"], char["Service"], char["Value"], char["Flags"], char["MTU"],
            char["Notifying"]) == ("s", "o", "ay", "as", "q", "b")
    svc = sigs["org.bluez.GattService1"]
    assert (svc["UUID"], svc["Device"], svc["Primary"], svc["Includes"]) == ("s", "o", "b", "ao")
    desc = sigs["org.bluez.GattDescriptor1"]
    assert (desc["UUID"], desc["Characteristic"], desc["Value"]) == ("s", "o", "ay")
    # a device without a name has no Name and shows its address as alias
    nameless = scanning["/org/bluez/hci0/dev_C0_11_22_33_44_55"]["org.bluez.Device1"]
    assert "Name" not in nameless and nameless["Alias"].value == "C0-11-22-33-44-55"


# --- connection --------------------------------------------------------------------


def test_connection_resolves_the_headband_gatt_table(sim_headband):
    async def go():
        async with BleakClient(sim_headband.address) as client:
            assert client.is_connected
            state = sim_headband.state()
            table = {}
            for svc in client.services:
                for ch in svc.characteristics:
                    table[ch.uuid] = (svc.uuid, sorted(ch.properties))
            return state, table

    state, table = run(go())
    assert state["connected"] and state["services_resolved"]
    cmd, stream = UUID["cmd_service"], UUID["stream_service"]
    assert table == {
        UUID["cmd_rx"]: (cmd, ["write", "write-without-response"]),
        UUID["cmd_res"]: (cmd, ["notify"]),
        UUID["eer_hdl"]: (cmd, ["notify"]),
        UUID["eeg"]: (stream, ["notify"]),
        UUID["imu"]: (stream, ["notify"]),
        UUID["ppg"]: (stream, ["notify"]),
        UUID["hr"]: (stream, ["notify"]),
        UUID["spo2"]: (stream, ["notify"]),
    }
    assert UUID["cmd_rx"] == "51580101-0000-ffff-ff54-4f4c56414e45"
    after = sim_headband.state()
    assert not after["connected"] and not after["services_resolved"]


def test_connect_error_reaches_bleak(make_sim_headband):
    sim = make_sim_headband(connect_error="le-connection-refused")

    async def go():
        async with BleakClient(sim.address, timeout=5.0):
            pass

    with pytest.raises(Exception, match="le-connection-refused"):
        run(go())
    assert not sim.state()["connected"]


def test_connecting_to_a_headband_gone_out_of_range_fails(sim_headband):
    async def go():
        dev = await BleakScanner.find_device_by_name(sim_headband.name, timeout=5.0)
        assert dev is not None
        sim_headband.set_in_range(False)
        async with BleakClient(dev, timeout=5.0):
            pass

    with pytest.raises(Exception, match="Page Timeout"):
        run(go())
    assert not sim_headband.state()["connected"]


def test_a_second_connect_while_connecting_is_refused(sim_headband):
    path = "/org/bluez/hci0/dev_" + sim_headband.address.replace(":", "_")

    async def go():
        await BleakScanner.find_device_by_name(sim_headband.name, timeout=5.0)
        bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
        try:
            calls = [bus.call(Message(destination="org.bluez", path=path,
                                      interface="org.bluez.Device1", member="Connect"))
                     for _ in range(2)]
            replies = await asyncio.gather(*calls)
            again = await bus.call(Message(destination="org.bluez", path=path,
                                           interface="org.bluez.Device1", member="Connect"))
        finally:
            bus.disconnect()
        return replies, again

    replies, again = run(go())
    kinds = sorted(r.error_name or "ok" for r in replies)
    assert kinds == ["ok", "org.bluez.Error.InProgress"]
    assert again.error_name == "org.bluez.Error.AlreadyConnected"


def test_dropped_link_is_reported_to_bleak(sim_headband):
    async def go():
        lost = asyncio.Event()
        client = BleakClient(sim_headband.address, disconnected_callback=lambda c: lost.set())
        await client.connect()
        await client.start_notify(UUID["eeg"], lambda s, d: None)
        await client.write_gatt_char(UUID["cmd_rx"], protocol.CMD_STREAM_START, False)
        sim_headband.wait_streaming(True)
        assert sim_headband.drop_link() is True
        await asyncio.wait_for(lost.wait(), 5.0)
        assert not client.is_connected
        with pytest.raises(Exception):
            await client.write_gatt_char(UUID["cmd_rx"], b"\x01", False)

    run(go())
    assert not sim_headband.state()["streaming"]


_CLIENT = """
import asyncio, sys, time
from bleak import BleakClient
async def main():
    client = BleakClient(sys.argv[1])
    await client.connect()
    await client.start_notify("%s", lambda s, d: None)
    await client.write_gatt_char("%s", b"\\x03\\xff\\x01", False)
    print("streaming", flush=True)
    await asyncio.sleep(60)
asyncio.run(main())
""" % (UUID["eeg"], UUID["cmd_rx"])


@pytest.mark.parametrize("keep", [False, True])
def test_link_of_a_killed_client_process(make_sim_headband, keep):
    sim = make_sim_headband(keep_link_when_client_exits=keep)
    client = subprocess.Popen([sys.executable, "-c", _CLIENT, sim.address],
                              stdout=subprocess.PIPE)
    try:
        assert client.stdout.readline().strip() == b"streaming"
        sim.wait_streaming(True)
        client.send_signal(signal.SIGKILL)
        client.wait(5)
        # the client's notification session ends with it in any case
        sim.wait_for(lambda s: not s.state()["notifying"]["eeg"], timeout=5)
        if keep:
            time.sleep(0.3)
            state = sim.state()
            assert state["connected"] and state["streaming"]
        else:
            sim.wait_for(lambda s: not s.state()["connected"], timeout=5)
            assert not sim.state()["streaming"]
            # and the headband can be found and used again
            dev = run(BleakScanner.find_device_by_name(sim.name, timeout=5.0))
            assert dev is not None and dev.address == sim.address
    finally:
        if client.poll() is None:
            client.kill()
            client.wait(5)
        client.stdout.close()


# --- commands ----------------------------------------------------------------------


def test_writes_are_recorded_in_order_with_host_times(sim_headband):
    frames = [b"\x01", b"\x07" + struct.pack(">I", int(time.time())), b"\x36\x00",
              b"\x0e\x00", b"\x0e\x02"]

    async def go():
        async with BleakClient(sim_headband.address) as client:
            times = []
            for f in frames:
                before = time.time()
                await client.write_gatt_char(UUID["cmd_rx"], f, False)
                times.append((before, time.time()))
                await asyncio.sleep(0.02)
            await client.write_gatt_char(UUID["cmd_rx"], b"\x02", True)
            return times

    windows = run(go())
    cmds = sim_headband.commands()
    assert [c for _, c in cmds] == frames + [b"\x02"]
    for (t, _), (lo, hi) in zip(cmds, windows):
        assert lo <= t <= hi
    kinds = [w["type"] for w in sim_headband.writes()]
    assert kinds == ["command"] * len(frames) + ["request"]
    assert all(w["uuid"] == UUID["cmd_rx"] for w in sim_headband.writes())


@pytest.mark.parametrize("firmware", ["1.4.2", "2.0.11-rc1", "v\u00e9"])
def test_firmware_request_is_answered_on_the_response_characteristic(make_sim_headband, firmware):
    sim = make_sim_headband(firmware=firmware)

    async def go():
        got = []
        async with BleakClient(sim.address) as client:
            await client.start_notify(UUID["cmd_res"], lambda s, d: got.append(bytes(d)))
            # commands other than 01 get no answer
            await client.write_gatt_char(UUID["cmd_rx"], b"\x36\x00", False)
            await asyncio.sleep(0.3)
            assert got == []
            await client.write_gatt_char(UUID["cmd_rx"], b"\x01", False)
            await sim.async_wait_for(lambda _: got, timeout=DEADLINE, interval=0.02)
        return got

    got = run(go())
    assert got == [b"\x01\x00" + firmware.encode("utf-8")]
    assert sim.sent("res").packets == got


# --- streams -----------------------------------------------------------------------


async def _stream_session(sim, until, subscribe=STREAM_CHARS, stop=True, use_start_notify=True):
    """Subscribes, starts the streams and lets them run until ``until(sim)`` holds; then
    stops them, waits until every packet sent has arrived, and listens on for a quiet spell in
    which nothing more may come."""
    got = {s: [] for s in STREAM_CHARS}
    earlier = {s: len(sim.sent(s)) for s in subscribe}  # sent in sessions before this one
    async with BleakClient(sim.address) as client:
        for s in subscribe:
            await client.start_notify(
                UUID[s], lambda _c, d, s=s: got[s].append((time.time(), bytes(d))),
                bluez={"use_start_notify": use_start_notify})
        await client.write_gatt_char(UUID["cmd_rx"], protocol.CMD_STREAM_START, False)
        t0 = time.time()
        await sim.async_wait_for(until, timeout=DEADLINE)
        if stop:
            await client.write_gatt_char(UUID["cmd_rx"], protocol.CMD_STREAM_STOP, False)
            t_stop = time.time()
            await sim.async_wait_for(
                lambda sim: all(len(got[s]) >= len(sim.sent(s, since=earlier[s]))
                                for s in subscribe),
                timeout=DEADLINE)
            await asyncio.sleep(0.6)
        else:
            t_stop = None
    return got, t0, t_stop


# A packet never leaves before its last sample has been taken. The session's start is host
# wall time and the schedule runs on the simulator's monotonic clock; over a session the two
# agree to far better than this.
CLOCKS_AGREE = 0.005
# A packet that leaves within this of its due time is on time. The schedule is absolute, so
# once its loop runs freely the simulator is back on time, however late load made it; a sender
# slower than the rate by more than 5 % is further behind than this after 2 s of samples and
# never catches up.
ON_TIME = 0.1
SETTLED_AFTER = 2.0


def test_stream_start_sends_every_stream_at_its_rate(sim_headband):
    def on_time_late_in_the_session(sim):
        starts = sim.state()["stream_starts"]
        if not starts:
            return False
        for s in STREAM_CHARS:
            due, late = lateness(sim, s, starts[0])
            if not np.any((due >= SETTLED_AFTER) & (late <= ON_TIME)):
                return False
        return True

    # The session runs until every stream, 2 s of samples into it, has sent a packet on time;
    # a sender slower than the rate never does, and the session's wait runs out.
    got, _, _ = run(_stream_session(sim_headband, on_time_late_in_the_session))
    start = sim_headband.state()["stream_starts"][0]
    for s in STREAM_CHARS:
        _, late = lateness(sim_headband, s, start)
        # every packet keeps to the samples it carries: a sender faster than the rate is
        # ahead of them at once
        assert late.min() >= -CLOCKS_AGREE, (s, late.min())
        assert [p for _, p in got[s]] == sim_headband.sent(s).packets, s
    # over the whole session the device timestamps advance at the sample rate
    eeg = sim_headband.sent("eeg")
    assert np.all(np.diff(eeg.timestamps) == 72)  # 9 samples at 125 Hz
    assert eeg.seq == [i % 256 for i in range(len(eeg.seq))]


def test_notifications_carry_exactly_the_documented_samples(sim_headband):
    # two packets of each vital and of PPG, whose sizes alternate
    got, _, _ = run(_stream_session(sim_headband, sent_at_least(ppg=2, hr=2, spo2=2)))
    for s in STREAM_CHARS:
        sent = sim_headband.sent(s)
        # bleak received every packet that was sent, in order, unchanged
        assert [p for _, p in got[s]] == sent.packets and len(sent.packets) > 0
        assert not any(sent.injected)

    eeg = sim_headband.sent("eeg")
    rows, seqs, stamps = [], [], []
    for p in eeg.packets:
        seq, nch, ts, r = decode_eeg(p)
        assert nch == 6
        seqs.append(seq)
        stamps.append(ts)
        rows += r
    np.testing.assert_array_equal(np.array(rows), eeg.samples)
    assert seqs == eeg.seq and stamps == eeg.timestamps
    # the test signal is what the documentation promises: offset + sine per channel
    n = np.arange(len(rows))[:, None]
    ref = np.array(protocol.EEG_OFFSETS) + np.round(
        np.array(protocol.EEG_AMPLITUDES) * np.sin(
            2 * np.pi * np.array(protocol.EEG_FREQS_HZ) * n / 125 + np.array(protocol.EEG_PHASES)))
    np.testing.assert_array_equal(eeg.samples, ref.astype(np.int64))
    # the lead bytes between records are not sample data
    assert eeg.packets[0][24] == 0xA1 and eeg.packets[0][157] == 0xA8

    imu = sim_headband.sent("imu")
    decoded = [decode_imu(p) for p in imu.packets]
    np.testing.assert_array_equal(np.array([r for _, rs in decoded for r in rs]), imu.samples)
    assert [ts for ts, _ in decoded] == imu.timestamps
    assert np.all(np.diff(imu.timestamps) == 500)

    ppg = sim_headband.sent("ppg")
    assert [len(p) for p in ppg.packets] == [112 if k == 12 else 121 for k in ppg.counts]
    assert ppg.counts[:2] == [12, 13]
    decoded = [decode_ppg(p) for p in ppg.packets]
    np.testing.assert_array_equal(np.array([r for _, rs in decoded for r in rs]), ppg.samples)
    # slots are written red, infrared, green: tags 3, 2, 1
    assert [ppg.packets[0][4 + 3 * j] >> 3 for j in range(3)] == [3, 2, 1]

    for s, base in (("hr", 60), ("spo2", 95)):
        sent = sim_headband.sent(s)
        decoded = [decode_vital(p) for p in sent.packets]
        assert [v for _, v, _ in decoded] == list(sent.samples[:, 0])
        assert [v for _, v, _ in decoded][:2] == [base, base + 1]
        assert [len(p) for p in sent.packets] == [7] * len(sent.packets)


def test_invalid_vitals_are_marked_by_the_check_byte(make_sim_headband):
    sim = make_sim_headband(hr_invalid_every=2, vital_last=1)
    run(_stream_session(sim, sent_at_least(hr=2), subscribe=["hr"]))
    hr = sim.sent("hr")
    decoded = [decode_vital(p) for p in hr.packets]
    assert [v for _, v, _ in decoded] == list(hr.samples[:, 0])
    assert decoded[0][1] == 60 and decoded[1][1] == -1 and decoded[1][2] == 1


def test_stream_stop_ends_notifications_and_a_restart_continues_the_signal(sim_headband):
    got, t0, t_stop = run(_stream_session(sim_headband, sent_at_least(eeg=10)))
    state = sim_headband.state()
    assert not state["streaming"] and len(state["stream_starts"]) == 1
    for s in STREAM_CHARS:
        sent = sim_headband.sent(s)
        # nothing was sent once the stop frame had been handled (the write returns
        # after that), and nothing arrived that was not sent
        assert all(t <= t_stop for t in sent.times), s
        assert len(got[s]) == len(sent), s
    assert [t for s in STREAM_CHARS for t, _ in got[s] if t > t_stop + 0.3] == []
    first = sim_headband.sent("eeg")

    resumed = len(first.packets)
    run(_stream_session(sim_headband, sent_at_least(eeg=resumed + 2)))
    both = sim_headband.sent("eeg")
    # sample numbering runs on from where the first session stopped
    assert both.first_index[resumed] == first.first_index[-1] + 9
    assert both.seq[resumed] == (first.seq[-1] + 1) % 256


def test_muted_stream_stalls_and_resumes_where_it_stopped(sim_headband):
    sim = sim_headband

    def after(stream, t):
        return sum(1 for u in sim.sent(stream).times if u > t)

    async def go():
        got = {"eeg": [], "imu": []}
        async with BleakClient(sim.address) as client:
            for s in got:
                await client.start_notify(UUID[s], lambda _c, d, s=s: got[s].append(time.time()))
            await client.write_gatt_char(UUID["cmd_rx"], protocol.CMD_STREAM_START, False)
            await sim.async_wait_for(sent_at_least(eeg=4), timeout=DEADLINE)
            sim.mute("eeg")
            t_mute = time.time()
            last_eeg = device_ends(sim.sent("eeg")).max()
            # The stall lasts until IMU, which goes on, has sent two packets and taken samples
            # a whole second past the last EEG packet: by the headband's own schedule, which
            # takes packets in order of their times, some 14 EEG packets fell due meanwhile.
            await sim.async_wait_for(
                lambda s: after("imu", t_mute) >= 2
                and device_ends(s.sent("imu")).max() >= last_eeg + 1000, timeout=DEADLINE)
            t_unmute = time.time()
            sim.unmute("eeg")
            await sim.async_wait_for(lambda s: after("eeg", t_unmute) >= 4, timeout=DEADLINE)
        return got, t_mute, t_unmute

    got, t_mute, t_unmute = run(go())
    eeg = sim_headband.sent("eeg")
    # nothing was sent between the handled mute and the unmute request
    assert sum(1 for t in eeg.times if t_mute < t < t_unmute) == 0
    assert len(got["eeg"]) == len(eeg)
    # no samples were skipped: indices and sequence numbers run on without a gap
    assert eeg.first_index == [9 * i for i in range(len(eeg.first_index))]
    assert eeg.seq == list(range(len(eeg.seq)))


def test_only_subscribed_characteristics_receive_packets(sim_headband):
    # by the 15th EEG packet (1.08 s of samples) every stream, 1 Hz included, has been due:
    # the simulator's schedule takes them in order of their times
    got, _, _ = run(_stream_session(sim_headband, sent_at_least(eeg=15), subscribe=["eeg"]))
    assert len(sim_headband.sent("eeg")) == len(got["eeg"])
    for s in ("imu", "ppg", "hr", "spo2"):
        assert len(sim_headband.sent(s)) == 0


def test_acquired_notifications_deliver_the_same_packets(sim_headband):
    got, _, _ = run(_stream_session(sim_headband, sent_at_least(eeg=8, imu=2),
                                    subscribe=["eeg", "imu"], use_start_notify=False))
    assert [p for _, p in got["eeg"]] == sim_headband.sent("eeg").packets
    assert [p for _, p in got["imu"]] == sim_headband.sent("imu").packets


# --- malformed packets -------------------------------------------------------------


@pytest.mark.parametrize("stream,payload", [
    ("eeg", protocol.malformed_packet("eeg", "short")),
    ("eeg", protocol.malformed_packet("eeg", "bad_channel_count")),
    ("imu", protocol.malformed_packet("imu", "long")),
    ("ppg", protocol.malformed_packet("ppg", "ragged")),
    ("ppg", protocol.malformed_packet("ppg", "untagged")),
    ("hr", protocol.malformed_packet("hr", "empty")),
    ("spo2", protocol.malformed_packet("spo2", "short")),
    ("res", b"\x01\x00\xff\xfe"),
    ("eeg", bytes(range(256))[:200]),
])
def test_injected_packets_arrive_unchanged(sim_headband, stream, payload):
    char = "cmd_res" if stream == "res" else stream

    async def go():
        got = []
        async with BleakClient(sim_headband.address) as client:
            await client.start_notify(UUID[char], lambda s, d: got.append(bytes(d)))
            before = time.time()
            t = sim_headband.inject(stream, payload)
            await sim_headband.async_wait_for(lambda _: got, timeout=DEADLINE, interval=0.02)
            return got, before, t

    got, before, t = run(go())
    assert got == [payload]
    assert before <= t <= time.time()
    sent = sim_headband.sent(stream)
    assert sent.packets == [payload] and sent.injected == [True]
    assert sent.samples.shape[0] == 0


def test_malformed_packets_have_the_promised_defects():
    assert len(protocol.malformed_packet("eeg", "short")) == 88
    assert protocol.malformed_packet("eeg", "bad_channel_count")[1] == 5
    assert len(protocol.malformed_packet("imu", "long")) == 161
    assert protocol.malformed_packet("hr", "empty") == b""
    assert len(protocol.malformed_packet("spo2", "short")) == 5
    _, rows = decode_ppg(protocol.malformed_packet("ppg", "untagged"))
    assert rows == []
    # ragged: green keeps 11 values, infrared and red 12
    p = protocol.malformed_packet("ppg", "ragged")
    tags = [int.from_bytes(p[o:o + 3], "big") >> 19 for o in range(4, 112, 3)]
    assert (tags.count(1), tags.count(2), tags.count(3), tags.count(0)) == (11, 12, 12, 1)


def test_injection_without_a_subscriber_is_refused(sim_headband):
    with pytest.raises(RuntimeError, match="subscribed"):
        sim_headband.inject("eeg", b"\x00")
    assert len(sim_headband.sent("eeg")) == 0


def test_control_calls_from_many_threads_get_their_own_answers(sim_headband):
    import threading

    errors = []

    def worker(i):
        try:
            for _ in range(40):
                if i % 2:
                    assert isinstance(sim_headband.state()["connected"], bool)
                else:
                    assert sim_headband.commands() == []
        except Exception as e:  # collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []


def test_async_wait_keeps_the_bleak_loop_running(sim_headband):
    async def go():
        got = []
        async with BleakClient(sim_headband.address) as client:
            await client.start_notify(UUID["eeg"], lambda s, d: got.append(d))
            await client.write_gatt_char(UUID["cmd_rx"], protocol.CMD_STREAM_START, False)
            # bleak handles the notifications while we wait, not only afterwards: a wait that
            # held the loop would never see them arrive
            try:
                await sim_headband.async_wait_for(lambda s: len(got) >= 4, timeout=DEADLINE)
            except TimeoutError:
                pytest.fail("no notification reached bleak while async_wait_for waited")

    run(go())


# --- life cycle --------------------------------------------------------------------


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def test_context_exit_stops_everything_and_restores_the_bus_variable(monkeypatch):
    monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/elsewhere")
    with SimulatedHeadband() as sim:
        assert os.environ["DBUS_SYSTEM_BUS_ADDRESS"] == sim.bus_address
        socket_path = sim.bus_address.split("path=")[1].split(",")[0]
        folder = os.path.dirname(socket_path)
        assert os.stat(folder).st_mode & 0o077 == 0  # private to the user
        pids = [sim.pid, sim.daemon_pid]
        assert all(_alive(p) for p in pids)
    assert os.environ["DBUS_SYSTEM_BUS_ADDRESS"] == "unix:path=/nonexistent/elsewhere"
    deadline = time.monotonic() + 5
    while any(_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(_alive(p) for p in pids)
    assert not os.path.exists(folder)


_TRY_BUS = """
import asyncio, os, sys
from dbus_fast import BusType
from dbus_fast.aio import MessageBus
if sys.argv[1:] == ["nobody"]:  # drop to another user once everything is imported
    os.setgid(65534)
    os.setuid(65534)
async def main():
    bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
    print("connected")
    bus.disconnect()
try:
    asyncio.run(asyncio.wait_for(main(), 10))
except Exception as e:
    print("refused", type(e).__name__)
"""


def _try_bus(*args):
    out = subprocess.run([sys.executable, "-c", _TRY_BUS, *args], capture_output=True,
                         timeout=30)
    return out.stdout.decode().split()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to try as another user")
def test_the_private_bus_admits_only_its_own_user(sim_headband):
    assert _try_bus() == ["connected"]
    # another user cannot even reach the socket in the private folder ...
    assert _try_bus("nobody")[:1] == ["refused"]
    # ... and the bus's own policy turns it away when it can
    socket_path = sim_headband.bus_address.split("path=")[1].split(",")[0]
    os.chmod(os.path.dirname(socket_path), 0o711)
    os.chmod(socket_path, 0o666)
    assert _try_bus("nobody")[:1] == ["refused"]
    assert _try_bus() == ["connected"]


def test_unset_bus_variable_is_unset_again(monkeypatch):
    monkeypatch.delenv("DBUS_SYSTEM_BUS_ADDRESS", raising=False)
    with pytest.raises(ZeroDivisionError):
        with SimulatedHeadband():
            assert "DBUS_SYSTEM_BUS_ADDRESS" in os.environ
            1 / 0
    assert "DBUS_SYSTEM_BUS_ADDRESS" not in os.environ


def test_headbands_left_running_are_stopped_at_interpreter_exit():
    tools = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "tools")
    code = ("import sys; sys.path.insert(0, %r)\n"
            "from sim_headband import SimulatedHeadband\n"
            "s = SimulatedHeadband().start()\n"
            "print(s.pid, s.daemon_pid, s._workdir, flush=True)\n" % tools)
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, timeout=30,
                         check=True).stdout.decode().split()
    pids, folder = [int(x) for x in out[:2]], out[2]
    assert not any(_alive(p) for p in pids)
    assert not os.path.exists(folder)


@pytest.mark.parametrize("settings,message", [
    ({"bogus_setting": 1}, "unknown settings"),
    ({"adapter": "sideways"}, "adapter must be"),
    ({"signals": "noise"}, "unknown signals 'noise'"),
])
def test_a_simulator_that_cannot_start_says_why_and_leaves_nothing(monkeypatch, settings, message):
    monkeypatch.delenv("DBUS_SYSTEM_BUS_ADDRESS", raising=False)
    sim = SimulatedHeadband(**settings)
    with pytest.raises(RuntimeError, match=message):
        sim.start()
    assert "DBUS_SYSTEM_BUS_ADDRESS" not in os.environ
    assert not sim.running and sim._workdir is None


def test_simulator_and_bus_end_when_their_starter_is_killed():
    tools = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "tools")
    code = ("import sys, time; sys.path.insert(0, %r)\n"
            "from sim_headband import SimulatedHeadband\n"
            "s = SimulatedHeadband().start()\n"
            "print(s.pid, s.daemon_pid, s._workdir, flush=True)\n"
            "time.sleep(60)\n" % tools)
    starter = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
    try:
        line = starter.stdout.readline().decode().split()
        pids, folder = [int(x) for x in line[:2]], line[2]
        assert all(_alive(p) for p in pids) and os.path.isdir(folder)
        starter.send_signal(signal.SIGKILL)
        starter.wait(5)
        deadline = time.monotonic() + 8
        while any(_alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not any(_alive(p) for p in pids)
        assert not os.path.exists(folder)
    finally:
        if starter.poll() is None:
            starter.kill()
            starter.wait(5)
        starter.stdout.close()
