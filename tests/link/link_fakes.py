"""A stand-in for bleak's GATT client, for driving the link session without Bluetooth:
records every connection, subscription and write with its monotonic time, and can be told
to lack characteristics or to fail at a given step."""
import asyncio
import threading
import time


class Log:
    def __init__(self):
        self.events = []  # (monotonic time, kind, *details)
        self.lock = threading.Lock()

    def add(self, kind, *details):
        with self.lock:
            self.events.append((time.monotonic(), kind) + details)

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e[1] == kind]

    def writes(self):
        return [(t, data) for t, _, _, data in self.of("write")]

    def frames(self):
        return [data for _, data in self.writes()]

    def wait_for(self, predicate, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate(self):
                return
            time.sleep(0.01)
        raise TimeoutError(f"condition not met; events: {self.events}")


class _Services:
    def __init__(self, missing):
        self.missing = set(missing)

    def get_characteristic(self, uuid):
        return None if uuid in self.missing else object()


def fake_client_class(log, *, missing=(), connect_error=None, fail_write=None, on_write=None):
    """A BleakClient replacement class. `fail_write(n, data)` may return an exception to
    raise from the n-th write (0-based); `on_write(client, data)` runs inside each write."""

    class FakeClient:
        def __init__(self, *args, **kwargs):
            log.add("init", args, kwargs)
            self.is_connected = False
            self.services = _Services(missing)
            self.handlers = {}
            self.nwrites = 0

        async def __aenter__(self):
            await asyncio.sleep(0.01)
            if connect_error is not None:
                raise connect_error
            self.is_connected = True
            log.add("connect")
            return self

        async def __aexit__(self, typ, value, tb):
            log.add("aexit", typ, value)
            self.is_connected = False
            return False

        async def start_notify(self, *args, **kwargs):
            await asyncio.sleep(0)
            log.add("start_notify", args, kwargs)
            uuid, handler = args
            self.handlers[uuid] = handler

        async def write_gatt_char(self, *args, **kwargs):
            await asyncio.sleep(0)
            uuid, data = args[0], args[1]
            log.add("write_call", args, kwargs)
            n = self.nwrites
            self.nwrites += 1
            if fail_write is not None:
                err = fail_write(n, bytes(data))
                if err is not None:
                    raise err
            log.add("write", uuid, bytes(data))
            if on_write is not None:
                on_write(self, bytes(data))

    return FakeClient
