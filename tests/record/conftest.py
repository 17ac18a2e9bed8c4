import pytest

from zyvratoolkit.RawStream.Experiment import Experiment


@pytest.fixture
def session(tmp_path):
    """Path of a session folder that does not exist yet."""
    return str(tmp_path / "session")


@pytest.fixture
def rec(session, capsys):
    """A recorder on a fresh folder, its creation line already consumed."""
    e = Experiment(experiment_id=session)
    capsys.readouterr()
    return e
