import asyncio
import threading

import pytest

from zyvratoolkit.RawStream import band_radio, rawstream


class FakeLink(band_radio.BLE_device_instance):
    """The real link object (queues, handlers, decoders, close) whose session only records
    that it ran: no Bluetooth. Its main() holds until close() or the thread's end."""

    def __init__(self, turn_off_light=False):
        super().__init__(turn_off_light=turn_off_light)
        self.connected_to = None
        self.main_calls = 0

    async def main(self, address):
        self.main_calls += 1
        self.connected_to = address
        while self.ble_stream_status != "stop_stream":
            await asyncio.sleep(0.01)


@pytest.fixture
def fake_link(monkeypatch):
    """Links made by StreamingFLow are FakeLinks; "band" is the only headband in range, at
    address AA:BB:CC:DD:EE:01."""
    made = []

    class Link(FakeLink):
        def __init__(self, turn_off_light=False):
            super().__init__(turn_off_light=turn_off_light)
            made.append(self)

    async def find(name):
        return "AA:BB:CC:DD:EE:01" if name == "band" else None

    monkeypatch.setattr(rawstream, "BLE_device_instance", Link)
    monkeypatch.setattr(rawstream, "get_ble_device_address", find)
    return made


@pytest.fixture
def end_session_threads():
    """Stops what a started flow runs (pump and link thread) at teardown."""
    flows = []
    yield flows.append
    for sf in flows:
        stop = sf.__dict__.get("_pump_stop")
        if stop is not None:
            stop.set()
        link = sf.__dict__.get("Ble_stack")
        if link is not None:
            link.ble_stream_status = "stop_stream"
        gate = sf.__dict__.get("_link_gate")
        if gate is not None:
            gate.set()
        for name in ("stream_thread", "init_thread", "offline_stream_thread"):
            t = sf.__dict__.get(name)
            if isinstance(t, threading.Thread) and t.is_alive():
                t.join(10)
                assert not t.is_alive(), f"{name} did not end"


@pytest.fixture(autouse=True)
def _unbind_storage_utility():
    """ReplaySource binds the storage utility at its first load; each test starts without."""
    from zyvratoolkit.RawStream import ReplaySource

    had = "load_array_from_prefix" in vars(ReplaySource)
    yield
    if not had:
        vars(ReplaySource).pop("load_array_from_prefix", None)
