"""StreamingFLow's construction and session start: modes, the session folder and identifier,
the threads and their order, and what is left running when the start fails (nothing)."""
import os
import threading
import types

import numpy as np
import pytest

from fixtures.child import run_python
from fixtures.model_resources import ModelResources, installed, private_tmp  # noqa: F401
from reference.cleaning import mixed_reference
from stream_helpers import FakeTime
from zyvratoolkit.RawStream import rawstream
from zyvratoolkit.utils import model_store, params

pytestmark = pytest.mark.timeout(60)


class Components:
    """Stand-in for the component filter bank: counts its instances."""

    made = 0

    def __init__(self):
        Components.made += 1


@pytest.fixture
def components(monkeypatch):
    Components.made = 0
    monkeypatch.setattr(rawstream, "GetRawBrainComponents", Components)
    return Components


@pytest.mark.parametrize("flag, makes", [(True, True), (1, True), ("yes", True), ([0], True),
                                         (False, False), (0, False), (None, False), ([], False)])
def test_component_filter_is_made_by_the_truth_of_the_flag(components, fake_link, flag, makes):
    sf = rawstream.StreamingFLow("band", is_split_brain_signal=flag)
    assert isinstance(sf.GetRawBrainComponents, Components) is makes
    assert components.made == int(makes)
    if not makes:
        assert sf.GetRawBrainComponents is None


def test_default_flow_makes_the_component_filter_bank(tmp_path, monkeypatch, fake_link,
                                                      private_tmp):
    res = ModelResources(tmp_path / "tree")
    res.add("asr_ref_data_P100025005_600_680s.npy", mixed_reference(), "auto_sleep_scoring")
    monkeypatch.setattr(model_store, "key", res.key)
    monkeypatch.setattr(rawstream.enc_loader, "tmp_paths", [])
    with installed(res):
        sf = rawstream.StreamingFLow("band", cache_folder=str(tmp_path))
    assert type(sf.GetRawBrainComponents) is rawstream.GetRawBrainComponents
    assert list(private_tmp.iterdir()) == []  # the decrypted reference is gone


def test_flow_without_its_reference_is_not_made(tmp_path, monkeypatch, fake_link):
    res = ModelResources(tmp_path / "tree")
    monkeypatch.setattr(model_store, "key", res.key)
    with pytest.raises(FileNotFoundError):
        rawstream.StreamingFLow("band", cache_folder=str(tmp_path))


@pytest.mark.parametrize("device_id", ["band", ""])
def test_device_mode_keeps_a_link_and_no_replay_options(components, fake_link, device_id):
    # every option by position, in the constructor's order
    sf = rawstream.StreamingFLow(device_id, "somewhere", "S3", "folder", "prefix", False, True)
    assert sf.device_id == device_id
    assert sf.cache_folder == "somewhere"
    assert sf.experimentID is None
    assert sf.Ble_stack is fake_link[-1] and sf.Ble_stack.turn_off_light is True
    assert sf.Ble_stack.connected_to is None  # constructing opens no connection
    for absent in ("data_folder", "source", "s3_prefix", "experiment", "eeg", "init_thread",
                   "stream_thread", "DATA_SAVED"):
        with pytest.raises(AttributeError):
            getattr(sf, absent)


def test_offline_mode_keeps_the_replay_options_and_no_link(components):
    sf = rawstream.StreamingFLow(None, "c", "PC", "folder", "prefix", False)
    assert (sf.data_folder, sf.source, sf.s3_prefix) == ("folder", "PC", "prefix")
    assert sf.cache_folder == "c" and sf.experimentID is None
    with pytest.raises(AttributeError):
        sf.Ble_stack


def test_defaults(components, fake_link):
    sf = rawstream.StreamingFLow("band")
    assert sf.cache_folder == "./cache"
    assert isinstance(sf.GetRawBrainComponents, Components)
    assert sf.Ble_stack.turn_off_light is False


@pytest.mark.parametrize("cache, expected", [("cache", "cache/{}"), ("cache/", "cache/{}"),
                                             (None, "./cache/{}")])
def test_session_folder_is_the_cache_folder_joined_with_the_identifier(
        tmp_path, monkeypatch, components, fake_link, capsys, cache, expected):
    monkeypatch.chdir(tmp_path)
    sf = rawstream.StreamingFLow("band", cache_folder=cache, is_split_brain_signal=False)
    before = rawstream.time.time()
    sf._createExperiment("band", cache_folder=sf.cache_folder)
    after = rawstream.time.time()
    ident = sf.experimentID
    # the wall clock as the interpreter writes a float: shortest text that reads back
    assert isinstance(ident, str) and repr(float(ident)) == ident and "." in ident
    assert before <= float(ident) <= after
    assert sf.experiment_id_data_path == expected.format(ident)
    assert os.path.isdir(sf.experiment_id_data_path)
    exp = sf.experiment
    assert exp.experiment_id == sf.experiment_id_data_path
    assert exp.params is params.all_params and exp.device_id == "band"
    assert sorted(os.listdir(sf.experiment_id_data_path)) == [
        "eeg.dat", "hr.dat", "imu.dat", "ppg.dat", "spo2.dat"]
    assert capsys.readouterr().out.startswith("Creating data recording object for ")


def thread_facts(t):
    return t.name, t.daemon, t._target, t._args


def test_start_runs_link_and_pump_threads_in_order(tmp_path, components, fake_link, capsys,
                                                   end_session_threads):
    sf = rawstream.StreamingFLow("band", cache_folder=str(tmp_path), is_split_brain_signal=False)
    end_session_threads(sf)
    assert sf.start_streaming() is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Connecting ...."
    assert lines[1].startswith("Creating data recording object for ")
    assert lines[2] == "Starting streaming ...."
    assert thread_facts(sf.init_thread) == ("ble_initializer", False, sf._ble_initializer,
                                            ("AA:BB:CC:DD:EE:01",))
    assert thread_facts(sf.stream_thread) == ("ble_stream", False,
                                              sf._streaming_data_ble_to_databucket, ())
    assert sf.stream_thread.is_alive()
    link = fake_link[-1]
    # the link connects once the session exists
    deadline = threading.Event()
    for _ in range(500):
        if link.connected_to is not None:
            break
        deadline.wait(0.01)
    assert link.connected_to == "AA:BB:CC:DD:EE:01" and link.main_calls == 1
    # views of the empty recording, shaped as the recorder's files
    for name, cols in [("eeg", 6), ("imu", 3), ("ppg", 3), ("hr", 1), ("spo2", 1)]:
        view = getattr(sf, name)
        assert view.shape == (0, cols) and view.dtype == np.float64
    assert sf.experiment_id_data_path == os.path.join(str(tmp_path), sf.experimentID)


def test_absent_headband_exits_before_anything_is_made(tmp_path, components, fake_link):
    cache = tmp_path / "cache"
    sf = rawstream.StreamingFLow("nope", cache_folder=str(cache), is_split_brain_signal=False)
    threads = threading.active_count()
    with pytest.raises(SystemExit) as err:
        sf.start_streaming()
    assert str(err.value) == "Unable to find device nope"
    assert not cache.exists()
    assert threading.active_count() == threads
    for absent in ("init_thread", "experiment", "stream_thread", "eeg"):
        assert not hasattr(sf, absent)


class NoPumpThreading:
    """The threading module, except that the pump's thread cannot start."""

    def __init__(self):
        self.Event = threading.Event
        self.RLock = threading.RLock
        self.current_thread = threading.current_thread

    @staticmethod
    def Thread(*args, **kwargs):
        t = threading.Thread(*args, **kwargs)
        if kwargs.get("name") == "ble_stream":
            def refuse():
                raise RuntimeError("can't start new thread")
            t.start = refuse
        return t


def existing_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(rawstream, "time", FakeTime([1234.5]))
    os.makedirs(tmp_path / "cache" / "1234.5")
    return str(tmp_path / "cache"), SystemExit, "Datapath already exists. Exiting."


def uncreatable_folder(tmp_path, monkeypatch):
    (tmp_path / "file").write_text("not a folder")
    return str(tmp_path / "file" / "cache"), NotADirectoryError, None


def pump_cannot_start(tmp_path, monkeypatch):
    monkeypatch.setattr(rawstream, "threading", NoPumpThreading())
    return str(tmp_path / "cache"), RuntimeError, "can't start new thread"


def recorder_without_imu(tmp_path, monkeypatch):
    class Recorder(rawstream.Experiment):
        def __init__(self, **kw):
            super().__init__(**kw)
            del self.imu_data  # as when imu.dat could not be created

    monkeypatch.setattr(rawstream, "Experiment", Recorder)
    return str(tmp_path / "cache"), AttributeError, None


@pytest.mark.parametrize("failure", [existing_folder, uncreatable_folder, pump_cannot_start,
                                     recorder_without_imu])
def test_failed_session_start_leaves_no_link_or_pump_running(tmp_path, monkeypatch, components,
                                                             fake_link, failure,
                                                             end_session_threads):
    cache, error, message = failure(tmp_path, monkeypatch)
    sf = rawstream.StreamingFLow("band", cache_folder=cache, is_split_brain_signal=False)
    end_session_threads(sf)
    with pytest.raises(error) as err:
        sf.start_streaming()
    if message is not None:
        assert str(err.value) == message
    # the link thread was started, then called off before it connected
    assert sf.init_thread.name == "ble_initializer"
    assert not sf.init_thread.is_alive()
    assert fake_link[-1].main_calls == 0
    stream_thread = sf.__dict__.get("stream_thread")
    assert stream_thread is None or not stream_thread.is_alive()


def test_pump_thread_start_reports_false_when_it_cannot_start(tmp_path, monkeypatch, components,
                                                               fake_link, capsys):
    monkeypatch.setattr(rawstream, "threading", NoPumpThreading())
    sf = rawstream.StreamingFLow("band", cache_folder=str(tmp_path), is_split_brain_signal=False)
    assert sf.start_streaming_data_ble_to_databucket() is False
    assert capsys.readouterr().out == "Starting streaming ....\n"


def test_offline_start_without_folder_or_prefix_fails_before_any_folder(tmp_path, components):
    sf = rawstream.StreamingFLow(cache_folder=str(tmp_path / "cache"), is_split_brain_signal=False)
    with pytest.raises(TypeError) as err:
        sf.start_streaming()
    assert str(err.value) == ("ERROR: one of these configurations must be set: data_folder or "
                              "s3_prefix")
    assert not (tmp_path / "cache").exists()
    assert not hasattr(sf, "experiment")


def test_package_hands_on_the_class_without_loading_it_for_the_link():
    from zyvratoolkit.RawStream import StreamingFLow

    assert StreamingFLow is rawstream.StreamingFLow
    proc = run_python(
        "import sys\n"
        "from zyvratoolkit.RawStream import band_radio\n"
        "from zyvratoolkit.RawStream.Experiment import Experiment\n"
        "heavy = [m for m in sys.modules if m.endswith(('.rawstream', '.SlidingFilters_focus',"
        " '.ReplaySource'))]\n"
        "print(heavy)\n"
        "import zyvratoolkit.RawStream as pkg\n"
        "print(pkg.StreamingFLow.__module__, 'StreamingFLow' in dir(pkg))\n")
    assert proc.stdout.splitlines() == ["[]", "zyvratoolkit.RawStream.rawstream True"]
    with pytest.raises(AttributeError):
        import zyvratoolkit.RawStream as pkg

        pkg.NoSuchName
