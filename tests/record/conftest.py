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


COMMAND_NAMES = ("experiment_data_path", "output_fpath", "eeg_data", "eeg_fs", "imu_data",
                 "imu_fs", "ppg_data", "ppg_fs", "eeg_timestamps", "edf_export_successful")


@pytest.fixture(autouse=True)
def _reset_command_names():
    """The export command leaves its values as module names; no test sees another's."""
    yield
    from zyvratoolkit.utils import edf_writer

    for name in COMMAND_NAMES:
        if name in vars(edf_writer):
            delattr(edf_writer, name)
