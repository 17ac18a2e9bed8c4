import pytest

from fixtures.model_resources import (CLEANER_FAMILY, CLEANER_REFERENCE, ModelResources,
                                      installed, private_tmp)  # noqa: F401
from reference.cleaning import mixed_reference
from sim_headband import SimulatedHeadband

from session_settings import SETTINGS
from user_scripts import RECORD_WINDOWS, finish, session_folder, start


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


@pytest.fixture(scope="session")
def live_recording(tmp_path_factory):
    """The folder of one session of the simulated headband (its test patterns), recorded by
    a user's script until it holds the windows the focus tests score; recorded once for all
    of them. The cleaner's reference is in the package's model folder only while it records."""
    root = tmp_path_factory.mktemp("live_recording")
    res = ModelResources(root / "tree")
    res.add(CLEANER_REFERENCE, mixed_reference(), CLEANER_FAMILY)
    with installed(res), SimulatedHeadband(signals="pattern") as sim:
        proc = start(RECORD_WINDOWS, sim.name, root / "data", res.key)
        try:
            status, lines, err = finish(proc, timeout=400)
        except BaseException:
            proc.kill()
            raise
    assert status == 0, err
    return session_folder(lines)
