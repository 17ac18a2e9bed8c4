"""A private, short-lived D-Bus daemon for the simulated headband.

The bus listens on a Unix socket inside a private (0700) folder, authenticates by
EXTERNAL (the peer's uid) and admits the current user only; every member of that
user may own names, send and receive anything on it. No service activation, no
system-wide state.
"""

from __future__ import annotations

import ctypes
import os
import pwd
import select
import shutil
import signal
import subprocess
import time
from xml.sax.saxutils import quoteattr

DBUS_DAEMON = shutil.which("dbus-daemon") or "/usr/bin/dbus-daemon"


def bus_config(socket_path: str, user: str) -> str:
    return f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user={quoteattr(user)}/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def _die_with_parent() -> None:
    # Runs in the child between fork and exec: the kernel sends SIGTERM to the
    # daemon when the process that started it ends, however it ends.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def start_private_bus(workdir: str, timeout: float = 10.0) -> tuple[subprocess.Popen, str]:
    """Starts dbus-daemon on a socket in ``workdir``; returns the process and the
    bus address. Raises RuntimeError when the daemon does not come up."""
    if not os.path.exists(DBUS_DAEMON):
        raise RuntimeError("dbus-daemon is not installed (Debian package dbus-daemon)")
    os.chmod(workdir, 0o700)
    socket_path = os.path.join(workdir, "system_bus_socket")
    conf = os.path.join(workdir, "bus.conf")
    user = pwd.getpwuid(os.getuid()).pw_name
    with open(conf, "w") as f:
        f.write(bus_config(socket_path, user))
    # the daemon's complaints go to a file: a pipe nobody reads could fill and stall it
    log_path = os.path.join(workdir, "bus.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            [DBUS_DAEMON, f"--config-file={conf}", "--nofork", "--nopidfile",
             "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            preexec_fn=_die_with_parent, close_fds=True)
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            break
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            line += chunk
    address = line.decode().strip().splitlines()[0] if line.strip() else ""
    if not address:
        stop_process(proc)
        with open(log_path, "rb") as f:
            err = f.read()[-4000:]
        raise RuntimeError(f"dbus-daemon did not start: {err.decode(errors='replace')}")
    return proc, address


def stop_process(proc: subprocess.Popen, grace: float = 3.0) -> None:
    """Terminates one process we started, then kills it if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=grace)
    for stream in (proc.stdout, proc.stderr, proc.stdin):
        if stream is not None:
            stream.close()
