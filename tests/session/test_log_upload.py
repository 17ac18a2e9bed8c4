"""The set-up log: its private file, the request for an upload address, the upload and the
background thread, against a log service and a storage service served on loopback."""
import ast
import datetime as dt
import json
import os
import socket
import stat
import sys
import tempfile
import threading
import time
import types

import pytest
from werkzeug import Response

from session_settings import TOKEN

PRESIGN = "/rms/api/v3/generate-s3-presigned-url"


@pytest.fixture
def service(httpserver, monkeypatch, private_tmp):
    monkeypatch.setenv("ZYVRA_LOG_SERVICE_URL", httpserver.url_for("/").rstrip("/"))
    monkeypatch.setenv("ZYVRA_LOG_TOKEN", TOKEN)
    return httpserver


class Recorder:
    """Stands for `requests` where no request may leave: every call is recorded."""

    def __init__(self, status=200, answer=None):
        self.calls = []
        self.status = status
        self.answer = answer

    def _respond(self, method, args, kwargs):
        self.calls.append((method, args, kwargs))
        answer = self.answer
        return types.SimpleNamespace(status_code=self.status, json=lambda: answer)

    def post(self, *args, **kwargs):
        return self._respond("POST", args, kwargs)

    def put(self, *args, **kwargs):
        return self._respond("PUT", args, kwargs)


def log_folders(root):
    return sorted(p for p in os.listdir(root))


# ---- the log file -------------------------------------------------------------------------

def test_log_file_is_private_and_holds_four_lines(link, private_tmp, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(link, "__version__", "2.3.4")
    path, date_path = link.create_log_file("A1")
    folder = os.path.dirname(path)
    assert os.path.basename(path) == "log.txt"
    assert os.path.dirname(folder) == str(private_tmp)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert not os.path.exists(tmp_path / "temp")  # nothing in the working directory
    with open(path, "rb") as f:
        text = f.read().decode()
    lines = text.split("\n")
    assert lines[:3] == ["Zyvra Tool Kit log:", "Version: 2.3.4", "BandID: A1"]
    assert len(lines) == 4 and not text.endswith("\n")
    shown = dt.datetime.strptime(lines[3], "Date: %H:%M:%S %d/%m/%Y")
    assert dt.datetime.strptime(date_path, "%Y_%m_%d_%H_%M_%S") == shown
    assert abs((dt.datetime.now() - shown).total_seconds()) < 60


def test_every_log_gets_its_own_folder(link, private_tmp):
    a, _ = link.create_log_file("A1")
    b, _ = link.create_log_file("A1")
    assert os.path.dirname(a) != os.path.dirname(b)
    assert os.path.exists(a) and os.path.exists(b)


def test_a_planted_link_is_never_followed(link, private_tmp, tmp_path, monkeypatch):
    # The fixed name of old (temp/log.txt in the working directory) could be a link to a
    # user's file; no log is written through anything that is already there.
    victim = tmp_path / "precious.txt"
    victim.write_text("keep me")
    monkeypatch.chdir(tmp_path)
    os.mkdir("temp")
    os.symlink(victim, "temp/log.txt")
    path, _ = link.create_log_file("A1")
    assert victim.read_text() == "keep me"
    assert os.path.realpath(path) == path


def test_date_and_date_path_come_from_one_clock_reading(link, private_tmp, monkeypatch):
    readings = iter([dt.datetime(2024, 3, 5, 14, 7, 59, 999999),
                     dt.datetime(2024, 3, 5, 14, 8, 0, 1)])
    calls = []

    class Clock:
        @staticmethod
        def now():
            calls.append(1)
            return next(readings)

    monkeypatch.setattr(link, "datetime", Clock)
    path, date_path = link.create_log_file(None)
    assert len(calls) == 1
    assert date_path == "2024_03_05_14_07_59"
    with open(path) as f:
        assert f.read().split("\n")[2:] == ["BandID: None", "Date: 14:07:59 05/03/2024"]


# ---- the request for an upload address --------------------------------------------------

def test_request_headers_and_body(link, service):
    service.expect_request(PRESIGN, method="POST").respond_with_json([{"url": "x"}])
    data, path = link.generate_s3_presigned_url("ZYVRA-HB/7F3A")
    assert data == [{"url": "x"}] and os.path.exists(path)
    request, _ = service.log[0]
    assert request.headers["Authorization"] == "Bearer " + TOKEN
    assert len(request.headers["Authorization"]) == 661
    for name, value in [("Accept", "*/*"), ("Accept-Encoding", "gzip, deflate, br"),
                        ("Connection", "keep-alive"), ("User-Agent", "PostmanRuntime/7.43.0")]:
        assert request.headers[name] == value
    assert request.headers["Content-Type"] == "application/json"
    body = json.loads(request.get_data())
    assert isinstance(body, list) and len(body) == 1 and list(body[0]) == ["filePath"]
    parts = body[0]["filePath"].split("/")
    with open(path) as f:
        date_line = f.read().split("\n")[3]
    date_path = dt.datetime.strptime(date_line, "Date: %H:%M:%S %d/%m/%Y").strftime(
        "%Y_%m_%d_%H_%M_%S")
    # The band id's "/" must not add a part to the storage path; the log keeps it as it is.
    assert parts == ["zyvra_toolkit", "ZYVRA-HB_7F3A", date_path + "_log.txt"]
    with open(path) as f:
        assert "BandID: ZYVRA-HB/7F3A" in f.read()


@pytest.mark.parametrize("status,answer,keeps", [
    (200, [{"url": "a"}, {"url": "b"}], True),
    (200, [], True),
    (200, {}, True),
    (401, {"error": "unauthorised"}, False),
    (500, None, False),
])
def test_answers(link, service, private_tmp, status, answer, keeps):
    service.expect_request(PRESIGN).respond_with_json(answer, status=status)
    data, path = link.generate_s3_presigned_url("A1")
    if keeps:
        assert data == answer and os.path.exists(path)
    else:
        # No path handed on, so nothing would ever remove the log: it is gone already.
        assert (data, path) == (None, None)
        assert log_folders(private_tmp) == []


def test_answer_that_is_not_json(link, service, private_tmp):
    service.expect_request(PRESIGN).respond_with_data("<html>ok</html>", status=200)
    with pytest.raises(ValueError):  # requests' JSONDecodeError
        link.generate_s3_presigned_url("A1")
    assert log_folders(private_tmp) == []


@pytest.mark.parametrize("unset", ["ZYVRA_LOG_SERVICE_URL", "ZYVRA_LOG_TOKEN"])
@pytest.mark.parametrize("empty", [False, True])
def test_missing_settings_send_and_write_nothing(link, service, private_tmp, monkeypatch,
                                                 unset, empty):
    if empty:
        monkeypatch.setenv(unset, "")
    else:
        monkeypatch.delenv(unset)
    service.expect_request(PRESIGN).respond_with_json([{"url": "x"}])
    assert link.generate_s3_presigned_url("A1") == (None, None)
    assert service.log == [] and log_folders(private_tmp) == []


@pytest.mark.parametrize("address,sent", [
    ("https://logs.zyvra-test.invalid", True),
    ("HTTPS://logs.zyvra-test.invalid/", True),
    ("http://127.0.0.1:8123", True),
    ("http://127.45.6.7", True),
    ("http://localhost:8123", True),
    ("http://[::1]:8123", True),
    ("http://[0:0:0:0:0:0:0:1]", True),
    ("http://logs.zyvra-test.invalid", False),
    ("http://127.0.0.1.zyvra-test.invalid", False),
    ("http://localhost.zyvra-test.invalid", False),
    ("http://127.0.0.1@logs.zyvra-test.invalid", False),
    ("http://128.0.0.1", False),
    ("http://127.0.0.256", False),
    ("http://[::2]", False),
    ("ftp://127.0.0.1", False),
    ("logs.zyvra-test.invalid", False),
])
def test_token_goes_out_only_encrypted_or_to_loopback(link, private_tmp, monkeypatch, address,
                                                      sent):
    fake = Recorder(status=200, answer=[{"url": "u"}])
    monkeypatch.setattr(link, "requests", fake)
    monkeypatch.setenv("ZYVRA_LOG_SERVICE_URL", address)
    monkeypatch.setenv("ZYVRA_LOG_TOKEN", TOKEN)
    data, path = link.generate_s3_presigned_url("A1")
    if sent:
        assert [c[0] for c in fake.calls] == ["POST"]
        assert fake.calls[0][1][0] == address.rstrip("/") + PRESIGN
        assert data == [{"url": "u"}]
    else:
        assert fake.calls == [] and (data, path) == (None, None)
        assert log_folders(private_tmp) == []


def test_token_unfit_for_a_header_is_refused_without_showing_it(link, service, monkeypatch):
    monkeypatch.setenv("ZYVRA_LOG_TOKEN", TOKEN + "\r\nX-Injected: 1")
    with pytest.raises(ValueError) as err:
        link.generate_s3_presigned_url("A1")
    assert "ZYVRA_LOG_TOKEN" in str(err.value) and TOKEN[:40] not in str(err.value)
    assert service.log == []


# ---- the upload ---------------------------------------------------------------------------

@pytest.fixture
def log_file(link, private_tmp):
    path, _ = link.create_log_file("A1")
    return path


@pytest.mark.parametrize("status,uploaded", [(200, True), (201, False), (204, False),
                                             (403, False)])
def test_put_answers(link, httpserver, log_file, status, uploaded):
    with open(log_file, "rb") as f:
        content = f.read()
    httpserver.expect_request("/bucket/log", method="PUT").respond_with_data("", status=status)
    assert link.upload_file_to_s3(httpserver.url_for("/bucket/log?sig=abc"), log_file) is uploaded
    request, _ = httpserver.log[0]
    assert request.get_data() == content and request.args["sig"] == "abc"
    assert os.path.exists(log_file) is not uploaded
    assert os.path.exists(os.path.dirname(log_file)) is not uploaded


def test_folder_with_other_files_stays(link, httpserver, log_file):
    other = os.path.join(os.path.dirname(log_file), "other.txt")
    open(other, "w").close()
    httpserver.expect_request("/put").respond_with_data("")
    assert link.upload_file_to_s3(httpserver.url_for("/put"), log_file) is True
    assert not os.path.exists(log_file) and os.path.exists(other)


def test_missing_file_is_false_without_output(link, httpserver, tmp_path, capsys):
    httpserver.expect_request("/put").respond_with_data("")
    assert link.upload_file_to_s3(httpserver.url_for("/put"), str(tmp_path / "nope.txt")) is False
    assert capsys.readouterr().out == "" and httpserver.log == []


def test_refused_upload_address_sends_nothing(link, log_file, monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(link, "requests", fake)
    assert link.upload_file_to_s3("http://storage.zyvra-test.invalid/put", log_file) is False
    assert fake.calls == [] and os.path.exists(log_file)


def test_failed_removal_is_reported_and_still_true(link, httpserver, log_file, monkeypatch,
                                                   capsys):
    def refuse(path):
        raise PermissionError(13, "Permission denied", path)

    fake_os = types.SimpleNamespace(path=os.path, remove=refuse, rmdir=os.rmdir,
                                    listdir=os.listdir, environ=os.environ)
    monkeypatch.setattr(link, "os", fake_os)
    httpserver.expect_request("/put").respond_with_data("")
    assert link.upload_file_to_s3(httpserver.url_for("/put"), log_file) is True
    assert capsys.readouterr().out == (f"Error deleting file {log_file}: [Errno 13] "
                                       f"Permission denied: '{log_file}'\n")
    assert os.path.exists(log_file)


# ---- the background thread ----------------------------------------------------------------

def test_whole_upload_to_the_first_address(link, service, private_tmp):
    service.expect_request(PRESIGN, method="POST").respond_with_json(
        [{"url": service.url_for("/first")}, {"url": service.url_for("/second")}])
    service.expect_request("/first", method="PUT").respond_with_data("")
    assert link.upload_log_file_in_thread("A1") is None
    methods = [(r.method, r.path) for r, _ in service.log]
    assert methods == [("POST", PRESIGN), ("PUT", "/first")]
    assert service.log[1][0].get_data().decode().split("\n")[2] == "BandID: A1"
    assert log_folders(private_tmp) == []


@pytest.fixture
def thread_errors(monkeypatch):
    """Errors that end a thread, as the interpreter would report them."""
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: errors.append(args.exc_type))
    return errors


@pytest.mark.parametrize("presign_status,answer,put_status,error", [
    (401, {"error": "no"}, None, None),
    (200, [], None, None),
    (200, [{"url": None}], None, None),      # a bad address: the upload fails, the log goes
    (200, [{"no_url": 1}], None, KeyError),  # a lookup error ends the thread, the log goes
    (200, "PUT", 403, None),
])
def test_no_log_outlives_its_attempt(link, service, private_tmp, thread_errors, presign_status,
                                     answer, put_status, error):
    if answer == "PUT":
        answer = [{"url": service.url_for("/put")}]
        service.expect_request("/put").respond_with_data("", status=put_status)
    service.expect_request(PRESIGN).respond_with_json(answer, status=presign_status)
    link.upload_log_file_in_thread("A1")
    assert log_folders(private_tmp) == []
    assert thread_errors == ([error] if error else [])


def test_wait_is_bounded(link, private_tmp, monkeypatch, thread_errors):
    assert link._upload_wait == 20  # a session's set-up waits for its log at most 20 s
    monkeypatch.setattr(link, "_upload_wait", 0.2)  # read at every call
    # A log service that accepts the connection and never answers.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    monkeypatch.setenv("ZYVRA_LOG_SERVICE_URL", f"http://127.0.0.1:{server.getsockname()[1]}")
    monkeypatch.setenv("ZYVRA_LOG_TOKEN", TOKEN)
    before = set(threading.enumerate())
    try:
        start = time.monotonic()
        assert link.upload_log_file_in_thread("A1") is None
        waited = time.monotonic() - start
        assert waited >= 0.2  # a join never ends before its time-out while the thread runs
        # back while the thread still waits for the answer
        (left,) = set(threading.enumerate()) - before
        assert left.daemon and left.is_alive()
        # Python names a thread for its target from 3.10 on.
        assert "upload_task" in left.name or sys.version_info < (3, 10)
    finally:
        server.close()
    left.join(10)  # the closed connection ends it
    assert not left.is_alive() and len(thread_errors) == 1
    assert log_folders(private_tmp) == []


def test_token_shows_nowhere(tmp_path, httpserver):
    """Failures of every kind, in a process of their own: the token is in no output, no file
    and no module attribute."""
    httpserver.expect_request(PRESIGN).respond_with_data("not json", status=200)
    code = f"""
import os, sys, tempfile, gc
tempfile.tempdir = {str(tmp_path)!r}
from zyvratoolkit.utils import service_link as link
link.upload_log_file_in_thread("A1")                 # JSON error: a traceback on stderr
print(link.generate_s3_presigned_url.__doc__)
os.environ["ZYVRA_LOG_SERVICE_URL"] = "http://127.0.0.1:1"
link.upload_log_file_in_thread("A1")                 # refused connection: a traceback
token = os.environ["ZYVRA_LOG_TOKEN"]
assert not any(token in repr(v) for v in vars(link).values())
del os.environ["ZYVRA_LOG_TOKEN"]
print(sorted(os.listdir(tempfile.tempdir)))
"""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "ZYVRA_LOG_SERVICE_URL": httpserver.url_for("/").rstrip("/"),
           "ZYVRA_LOG_TOKEN": TOKEN}
    import subprocess
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "JSONDecodeError" in proc.stderr and "ConnectionError" in proc.stderr
    assert proc.stdout.splitlines()[-1] == "[]"
    for chunk in (TOKEN, TOKEN[20:60], TOKEN[-30:]):
        assert chunk not in proc.stdout and chunk not in proc.stderr
    request, _ = httpserver.log[0]
    assert TOKEN not in request.get_data().decode()


# ---- proxies and the exit ----------------------------------------------------------------

PROXY_SETTINGS = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                  "all_proxy", "NO_PROXY", "no_proxy"]


@pytest.fixture
def proxy():
    """A plain-http proxy on loopback that records whatever reaches it and answers 502."""
    import http.server

    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            seen.append((self.command, self.path, self.headers.get("Authorization")))
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_POST = do_PUT = do_CONNECT = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield types.SimpleNamespace(url=f"http://127.0.0.1:{server.server_address[1]}", seen=seen)
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"])
@pytest.mark.parametrize("redirected", [False, True])
def test_loopback_requests_never_go_through_a_proxy(link, service, private_tmp, proxy,
                                                    monkeypatch, thread_errors, variable,
                                                    redirected):
    for name in PROXY_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, proxy.url)
    service.expect_request("/put", method="PUT").respond_with_data("")
    answer = [{"url": service.url_for("/put")}]
    if redirected:  # the same host: the token goes along, so no proxy may see it either
        service.expect_request(PRESIGN).respond_with_response(
            Response(status=307, headers={"Location": "/moved"}))
        service.expect_request("/moved").respond_with_json(answer)
    else:
        service.expect_request(PRESIGN).respond_with_json(answer)
    link.upload_log_file_in_thread("A1")
    assert proxy.seen == []
    paths = [PRESIGN, "/moved", "/put"] if redirected else [PRESIGN, "/put"]
    assert [request.path for request, _ in service.log] == paths
    for request, _ in service.log[:-1]:
        assert request.headers["Authorization"] == "Bearer " + TOKEN
    assert log_folders(private_tmp) == [] and thread_errors == []


def test_log_of_an_upload_still_waiting_is_removed_at_exit(tmp_path):
    """A log service that takes the request and never answers: the process ends meanwhile,
    and its log folder goes with it."""
    import subprocess

    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(60)
    code = """
import os, sys, tempfile, threading
from zyvratoolkit.utils import service_link as link
threading.Thread(target=link.generate_s3_presigned_url, args=("A1",), daemon=True).start()
sys.stdin.readline()
print(os.listdir(tempfile.gettempdir()), flush=True)
"""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_SETTINGS}
    env.update({"PYTHONPATH": os.pathsep.join(p for p in sys.path if p), "TMPDIR": str(sys_tmp),
                "ZYVRA_LOG_SERVICE_URL": f"http://127.0.0.1:{server.getsockname()[1]}",
                "ZYVRA_LOG_TOKEN": TOKEN})
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        connection, _ = server.accept()  # the request is on its way: the log is written
        out, err = proc.communicate("go\n", timeout=60)
    finally:
        proc.kill()
        server.close()
    connection.close()
    assert proc.returncode == 0, err
    listed = ast.literal_eval(out.strip())
    assert len(listed) == 1 and listed[0].startswith("zyvra-log-")
    assert os.listdir(sys_tmp) == []


def test_log_still_waiting_is_removed_by_a_sessions_stop(tmp_path):
    """The stop ends the process without the interpreter's exit handlers: it removes the
    log itself."""
    import subprocess

    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    folder = tmp_path / "1700000000.125"
    folder.mkdir()
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"""
import os, sys, tempfile
sys.path.insert(0, {here!r})
import session_fakes as standins
import zyvratoolkit.RawStream as rawstream_pkg
if not hasattr(rawstream_pkg, "StreamingFLow"):
    rawstream_pkg.StreamingFLow = object
from zyvratoolkit import streamer
from zyvratoolkit.utils import service_link as link
standins.Flow.folder = {str(folder)!r}
streamer.StreamingFLow = lambda **kw: standins.Flow(**kw)
streamer.StatesCalculator = standins.Calculator
link.create_log_file("A1")
print(len(os.listdir(tempfile.gettempdir())), flush=True)
streamer.Scheduler(None, None).stop()
"""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p),
           "TMPDIR": str(sys_tmp)}
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["1", f"SAVED DATA IN:  {folder}"]
    assert os.listdir(sys_tmp) == []


def _read_request(connection):
    """One HTTP request with its body, read whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += connection.recv(65536)
    return head


def _answer(connection, body=b""):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


@pytest.mark.parametrize("waiting_at", ["upload address", "upload"])
def test_an_upload_answered_while_the_interpreter_finalises_does_not_crash_it(tmp_path,
                                                                           waiting_at):
    """The upload thread is a daemon: the process may end while it waits for a service. Here
    the answer comes while the interpreter tears itself down (from an object freed then, which
    sleeps so that the thread can wake): the thread must not touch Python objects any more."""
    import subprocess

    sys_tmp = tmp_path / "systmp"
    sys_tmp.mkdir()
    listeners = {}
    for name in ("service", "control"):
        listeners[name] = socket.socket()
        listeners[name].bind(("127.0.0.1", 0))
        listeners[name].listen(2)
        listeners[name].settimeout(60)
    port = {name: s.getsockname()[1] for name, s in listeners.items()}
    code = f"""
import socket, time
from zyvratoolkit.utils import service_link as link
link._upload_wait = 0.05
link.upload_log_file_in_thread("A1")
control = socket.create_connection(("127.0.0.1", {port["control"]}))
assert control.recv(1) == b"r"   # the service holds the request it will answer late

class AnswerAtFinalisation:
    def __init__(self, control, sleep):
        self.control, self.sleep = control, sleep

    def __del__(self):
        self.control.sendall(b"g")
        self.sleep(1.0)

late = AnswerAtFinalisation(control, time.sleep)
del control
"""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_SETTINGS}
    env.update({"PYTHONPATH": os.pathsep.join(p for p in sys.path if p), "TMPDIR": str(sys_tmp),
                "ZYVRA_LOG_SERVICE_URL": f"http://127.0.0.1:{port['service']}",
                "ZYVRA_LOG_TOKEN": TOKEN})
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        held, _ = listeners["service"].accept()
        held.settimeout(60)
        _read_request(held)
        if waiting_at == "upload":
            put_url = f"http://127.0.0.1:{port['service']}/put"
            _answer(held, json.dumps([{"url": put_url}]).encode())
            held.close()
            held, _ = listeners["service"].accept()
            held.settimeout(60)
            head = _read_request(held)
            assert head.startswith(b"PUT /put ")
        control, _ = listeners["control"].accept()
        control.settimeout(60)
        control.sendall(b"r")
        assert control.recv(1) == b"g"  # the interpreter is finalising: answer now
        _answer(held, b"[]")
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        for s in listeners.values():
            s.close()
    assert proc.returncode == 0, err
    assert "Fatal" not in err and "FATAL" not in err
    assert os.listdir(sys_tmp) == []  # the exit handler removed the log it was sending
