import pytest

from fixtures.model_resources import private_tmp  # noqa: F401

from session_settings import SETTINGS


@pytest.fixture(autouse=True)
def no_settings(monkeypatch):
    """No test sees the settings of the machine it runs on."""
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def link():
    from zyvratoolkit.utils import service_link

    return service_link


@pytest.fixture
def streamer():
    """The streamer module. Until the package's streaming flow exists, a placeholder stands
    in its place so the module loads; every test puts its own stand-in there anyway."""
    import zyvratoolkit.RawStream as rawstream_pkg

    if not hasattr(rawstream_pkg, "StreamingFLow"):
        def StreamingFLow(*args, **kwargs):
            raise RuntimeError("no streaming flow in this build")
        rawstream_pkg.StreamingFLow = StreamingFLow
    from zyvratoolkit import streamer as module

    module._stop_lock = module.threading.Lock()
    return module
