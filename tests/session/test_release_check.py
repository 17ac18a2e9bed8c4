"""The release check against a package index served on loopback."""
import socket
import threading

import pytest
from werkzeug import Response

NEWER = "We have released a new version. Please update your ZYVRAToolkit to the latest version: "
DOC_PATH = "/pypi/zyvratoolkit/json"


@pytest.fixture
def index(httpserver, monkeypatch):
    monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", httpserver.url_for("/").rstrip("/"))
    return httpserver


def serve_release(index, latest, status=200):
    index.expect_request(DOC_PATH, method="GET").respond_with_json(
        {"info": {"version": latest, "name": "zyvratoolkit"}, "releases": {}}, status=status)


@pytest.mark.parametrize("installed,latest,newer", [
    ("2.0.9", "2.0.10", True),    # release order, not text order
    ("1.0", "1.0.0", False),      # equal releases written differently
    ("3.1.0", "3.0.7", False),    # a build not yet published
    ("1.4.0rc1", "1.4.0", True),  # a pre-release is older than its release
    ("1.4.0", "1.4.0rc1", False),
])
def test_release_pairs(link, index, monkeypatch, capsys, installed, latest, newer):
    monkeypatch.setattr(link, "__version__", installed)
    serve_release(index, latest)
    assert link.check_latest_version() is newer
    lines = [f"Current version: {installed}"] + ([NEWER + latest] if newer else [])
    assert capsys.readouterr().out == "".join(line + "\n" for line in lines)
    request, _ = index.log[0]
    assert request.method == "GET" and request.path == DOC_PATH and not request.query_string
    assert len(index.log) == 1


def test_status_is_not_examined(link, index, monkeypatch, capsys):
    monkeypatch.setattr(link, "__version__", "0.1.0")
    serve_release(index, "0.2.0", status=503)
    assert link.check_latest_version() is True
    assert capsys.readouterr().out.splitlines() == ["Current version: 0.1.0", NEWER + "0.2.0"]


@pytest.mark.parametrize("body,status", [
    ("<html>Service unavailable</html>", 503),
    ("", 200),
    ("[1, 2]", 200),
    ('{"releases": {}}', 200),
    ('{"info": {"name": "zyvratoolkit"}}', 200),
    ('{"info": "1.2.3"}', 200),
])
def test_bad_documents_give_false_silently(link, index, capsys, body, status):
    index.expect_request(DOC_PATH).respond_with_data(body, status=status,
                                                     content_type="application/json")
    assert link.check_latest_version() is False
    assert capsys.readouterr().out == ""
    assert len(index.log) == 1


@pytest.mark.parametrize("installed,latest", [("0.1.0", "not a release!"),
                                              ("not a release!", "0.1.0")])
def test_unparsable_release_number_after_the_first_line(link, index, monkeypatch, capsys,
                                                        installed, latest):
    monkeypatch.setattr(link, "__version__", installed)
    serve_release(index, latest)
    assert link.check_latest_version() is False
    assert capsys.readouterr().out == f"Current version: {installed}\n"


def test_index_slower_than_the_time_out(link, index, monkeypatch, capsys):
    monkeypatch.setattr(link, "__version__", "0.1.0")
    monkeypatch.setattr(link, "_index_timeout", 0.2)  # 3 s in use; read at every call
    released, answered = threading.Event(), threading.Event()

    def slow(request):
        released.wait(30)
        answered.set()
        return Response('{"info": {"version": "9.0"}}', content_type="application/json")

    index.expect_request(DOC_PATH).respond_with_handler(slow)
    try:
        # Had the check waited for the answer, it would report the newer release.
        assert link.check_latest_version() is False
        assert not answered.is_set()
        assert capsys.readouterr().out == ""
    finally:
        released.set()
    answered.wait(10)  # the server is done before the next test uses it


def test_unreachable_index(link, monkeypatch, capsys):
    with socket.socket() as s:  # a loopback port that nothing listens on any more
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", f"http://127.0.0.1:{port}")
    assert link.check_latest_version() is False
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value", [None, ""])
def test_without_an_index_nothing_is_asked(link, httpserver, monkeypatch, capsys, value):
    if value is not None:
        monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", value)
    serve_release(httpserver, "99.0")
    assert link.check_latest_version() is False
    assert capsys.readouterr().out == ""
    assert httpserver.log == []


def test_setting_is_read_at_every_call(link, index, monkeypatch):
    monkeypatch.setattr(link, "__version__", "1.0")
    serve_release(index, "2.0")
    assert link.check_latest_version() is True
    monkeypatch.delenv("ZYVRA_PACKAGE_INDEX_URL")
    assert link.check_latest_version() is False
    assert len(index.log) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interruptions_reach_the_caller(link, monkeypatch, error):
    monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", "https://index.zyvra-test.invalid")

    class Requests:
        @staticmethod
        def get(url, timeout):
            raise error()

    monkeypatch.setattr(link, "requests", Requests)
    with pytest.raises(error):
        link.check_latest_version()


def test_request_is_a_plain_get_with_a_three_second_timeout(link, monkeypatch):
    monkeypatch.setenv("ZYVRA_PACKAGE_INDEX_URL", "https://index.zyvra-test.invalid/")
    calls = []

    class Requests:
        @staticmethod
        def get(*args, **kwargs):
            calls.append((args, kwargs))
            raise OSError("offline")

    monkeypatch.setattr(link, "requests", Requests)
    assert link.check_latest_version() is False
    assert calls == [(("https://index.zyvra-test.invalid/pypi/zyvratoolkit/json",),
                      {"timeout": 3})]


def test_takes_no_argument(link):
    with pytest.raises(TypeError):
        link.check_latest_version(True)
