"""Replay of a stored recording: OfflineData's loading through the storage utility (and its
stand-in under tools/), and the replay loop's blocks, timestamps and views."""
import os
import sys

import numpy as np
import pytest

from fixtures.child import run_python
from stream_helpers import FakeTime
from zyvratoolkit.RawStream import ReplaySource, rawstream

pytestmark = pytest.mark.timeout(60)

CONFIG_ERROR = "ERROR: one of these configurations must be set: data_folder or s3_prefix"
RATES = (125, 50, 25)


def recording(n_eeg, n_imu=None, n_ppg=None, seed=0, imu_cols=4, ppg_cols=4):
    """EEG, IMU and PPG arrays as the storage utility returns them (IMU and PPG with their
    leading column)."""
    rng = np.random.default_rng(seed)
    n_imu = int(n_eeg * 50 / 125) if n_imu is None else n_imu
    n_ppg = int(n_eeg * 25 / 125) if n_ppg is None else n_ppg
    return (rng.normal(size=(n_eeg, 6)) * 100, rng.normal(size=(n_imu, imu_cols)),
            rng.normal(size=(n_ppg, ppg_cols)) + 1e5)


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The tools/ storage stand-in on a fresh root; store(prefix, eeg, imu, ppg) saves one
    recording."""
    root = tmp_path / "storage"
    root.mkdir()
    monkeypatch.setenv("ZYVRA_REPLAY_ROOT", str(root))

    def save(prefix, eeg, imu, ppg):
        folder = root / prefix.lstrip("/")
        folder.mkdir(parents=True, exist_ok=True)
        for name, arr in (("EEG2", eeg), ("IMU2", imu), ("PPG2", ppg)):
            np.save(folder / f"{name}.npy", arr)

    save.root = root
    return save


@pytest.fixture
def utility_calls(monkeypatch):
    """Replaces the bound storage utility by one that logs its calls and serves `arrays`."""
    calls = []
    arrays = {}

    def load(*args, **kwargs):
        assert not args  # called with keywords only
        calls.append(kwargs)
        return arrays[kwargs["sensor"]]

    load.arrays = arrays
    load.calls = calls
    monkeypatch.setattr(ReplaySource, "load_array_from_prefix", load, raising=False)
    return load


# ---- OfflineData -----------------------------------------------------------------------

@pytest.mark.parametrize("kwargs", [{}, {"source": "PC"}, {"cache_folder": "x"}])
def test_neither_folder_nor_prefix_is_a_configuration_error(kwargs):
    with pytest.raises(TypeError) as err:
        ReplaySource.OfflineData(**kwargs)
    assert str(err.value) == CONFIG_ERROR


@pytest.mark.parametrize("kwargs, data_folder", [
    ({"s3_prefix": "/p"}, "cache/p"),
    ({"s3_prefix": "p"}, "cachep"),
    ({"s3_prefix": "p", "cache_folder": "store/"}, "store/p"),
    ({"s3_prefix": "p", "data_folder": "mine"}, "mine"),
])
def test_data_folder_and_what_is_loaded(utility_calls, kwargs, data_folder):
    eeg, imu, ppg = recording(30)
    utility_calls.arrays.update(eeg=eeg, imu=imu, ppg=ppg)
    od = ReplaySource.OfflineData(**kwargs)
    assert od.data_folder == data_folder
    assert od.s3_prefix == kwargs["s3_prefix"]
    p = kwargs["s3_prefix"]
    assert utility_calls.calls == [{"prefix": p + "/EEG2", "sensor": "eeg"},
                                   {"prefix": p + "/IMU2", "sensor": "imu"},
                                   {"prefix": p + "/PPG2", "sensor": "ppg"}]
    assert od.eeg_full_data is eeg
    np.testing.assert_array_equal(od.imu_full_data, imu[:, 1:])
    np.testing.assert_array_equal(od.ppg_full_data, ppg[:, 1:])
    # a later load fetches again and replaces the arrays
    utility_calls.arrays["eeg"] = eeg[:5]
    assert od.load_s3_data() is None
    assert od.eeg_full_data.shape == (5, 6) and len(utility_calls.calls) == 6


def test_a_folder_alone_loads_nothing(utility_calls):
    od = ReplaySource.OfflineData("somewhere", "PC")
    assert od.data_folder == "somewhere" and utility_calls.calls == []
    for name in ("s3_prefix", "eeg_full_data", "imu_full_data", "ppg_full_data"):
        assert not hasattr(od, name)


def test_a_failing_load_keeps_the_arrays_loaded_before_it(utility_calls):
    eeg, _, _ = recording(10)
    utility_calls.arrays["eeg"] = eeg
    od = ReplaySource.OfflineData(data_folder="d")
    od.s3_prefix = "p"
    with pytest.raises(KeyError):
        od.load_s3_data()  # nothing is served for "imu"
    assert od.eeg_full_data is eeg
    assert not hasattr(od, "imu_full_data") and not hasattr(od, "ppg_full_data")


def test_loading_through_the_storage_stand_in(store):
    eeg, imu, ppg = recording(40, seed=3)
    store("nights/n1", eeg, imu, ppg)
    od = ReplaySource.OfflineData(s3_prefix="/nights/n1", cache_folder="c")
    assert od.data_folder == "c/nights/n1"
    np.testing.assert_array_equal(od.eeg_full_data, eeg)
    np.testing.assert_array_equal(od.imu_full_data, imu[:, 1:])
    np.testing.assert_array_equal(od.ppg_full_data, ppg[:, 1:])


# ---- the storage stand-in --------------------------------------------------------------

@pytest.mark.parametrize("prefix", ["../outside/EEG2", "nights/../../outside/EEG2",
                                    "link/EEG2", "/../outside/EEG2"])
def test_stand_in_refuses_prefixes_leading_outside_its_root(store, tmp_path, prefix):
    from QRUtils.Preprocessing import load_array_from_prefix

    outside = tmp_path / "outside"
    outside.mkdir()
    np.save(outside / "EEG2.npy", np.zeros((3, 6)))
    os.symlink(outside, store.root / "link")
    with pytest.raises(ValueError, match="leads outside the replay storage root"):
        load_array_from_prefix(prefix=prefix, sensor="eeg")


def test_stand_in_needs_its_root_setting_and_checks_what_it_reads(store, monkeypatch):
    from QRUtils.Preprocessing import load_array_from_prefix

    eeg, imu, ppg = recording(10)
    store("r", eeg, imu, ppg)
    with pytest.raises(TypeError):
        load_array_from_prefix("r/EEG2", "eeg")  # keywords only
    with pytest.raises(ValueError, match="6 columns"):
        load_array_from_prefix(prefix="r/IMU2", sensor="eeg")
    with pytest.raises(ValueError, match="unknown sensor"):
        load_array_from_prefix(prefix="r/EEG2", sensor="ecg")
    with pytest.raises(FileNotFoundError):
        load_array_from_prefix(prefix="r/missing", sensor="eeg")
    monkeypatch.delenv("ZYVRA_REPLAY_ROOT")
    with pytest.raises(RuntimeError, match="ZYVRA_REPLAY_ROOT"):
        load_array_from_prefix(prefix="r/EEG2", sensor="eeg")


def test_utility_is_bound_at_the_first_load_only():
    tools = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "tools")
    proc = run_python(f"""
import os, sys
tools = {tools!r}
sys.path[:] = [p for p in sys.path if os.path.abspath(p) != tools]
from zyvratoolkit.RawStream import rawstream, ReplaySource
print("QRUtils" in sys.modules, hasattr(ReplaySource, "load_array_from_prefix"))
print(ReplaySource.eeg_sampling_rate, ReplaySource.imu_sampling_rate, ReplaySource.ppg_sampling_rate)
sf = rawstream.StreamingFLow("band", is_split_brain_signal=False)  # device mode needs no utility
off = rawstream.StreamingFLow(cache_folder="never", s3_prefix="p", is_split_brain_signal=False)
try:
    off.start_streaming()
except ImportError as e:
    print(type(e).__name__, e.name, os.path.exists("never"))
sys.path.insert(0, tools)
try:
    ReplaySource.OfflineData(s3_prefix="p")
except RuntimeError as e:
    print("ZYVRA_REPLAY_ROOT" in str(e))
import QRUtils.Preprocessing as qp
print(ReplaySource.load_array_from_prefix is qp.load_array_from_prefix)
""")
    assert proc.stdout.splitlines() == ["False False", "125 50 25",
                                        "ModuleNotFoundError QRUtils False", "True", "True"]


# ---- the replay loop -------------------------------------------------------------------

@pytest.fixture
def replay(tmp_path, utility_calls, monkeypatch, capsys):
    """replay(eeg, imu, ppg, frequency): runs the loop on the test's thread with a stand-in
    clock and returns the flow and the clock."""

    def run(eeg, imu, ppg, frequency=None):
        utility_calls.arrays.update(eeg=eeg, imu=imu, ppg=ppg)
        sf = rawstream.StreamingFLow(cache_folder=str(tmp_path), s3_prefix="night",
                                     is_split_brain_signal=False)
        sf.OfflineDataProcessor = ReplaySource.OfflineData(s3_prefix="night")
        sf._createExperiment(None, cache_folder=sf.cache_folder)
        capsys.readouterr()
        sf.block_rows = {"imu": [], "ppg": []}
        for name in ("imu", "ppg"):
            real = getattr(sf.experiment, f"add_{name}_data")

            def add(data, timestamp, real=real, log=sf.block_rows[name]):
                log.append(len(data))
                real(data=data, timestamp=timestamp)

            setattr(sf.experiment, f"add_{name}_data", add)
        clock = FakeTime()
        monkeypatch.setattr(rawstream, "time", clock)
        args = () if frequency is None else (frequency,)
        assert sf._to_streaming_offline_data(*args) is None
        return sf, clock

    return run


def reference_blocks(n_rows, frequency):
    """The replay's row ranges per pass, accumulated as the loop does:
    [(start_second, [(begin, end) for EEG, IMU, PPG]), ...] (ends not clamped)."""
    duration = n_rows[0] / 125
    remain, start, out = duration, 0.0, []
    while remain > 0:
        end = start + 1 / frequency
        out.append((start, [(int(start * r), int(end * r)) for r in RATES]))
        start = end
        remain = duration - start
    return out


@pytest.mark.parametrize("n_eeg, n_imu, n_ppg, frequency", [
    (100, 40, 20, 10), (125, 50, 25, 10), (250, 100, 50, 10), (37, 14, 7, 10),
    (1000, 400, 200, 3), (500, 10, 100, 4), (301, 200, 150, 7.5), (0, 0, 0, 10),
])
def test_replay_feeds_every_row_once_in_accumulated_blocks(replay, n_eeg, n_imu, n_ppg,
                                                           frequency):
    eeg, imu, ppg = recording(n_eeg, n_imu, n_ppg, seed=n_eeg)
    sf, clock = replay(eeg, imu, ppg, frequency)
    blocks = reference_blocks((n_eeg, n_imu, n_ppg), frequency)
    exp = sf.experiment
    counts = (n_eeg, n_imu, n_ppg)
    sizes = [[min(e, n) - min(b, n) for (b, e), n in zip(rng, counts)] for _, rng in blocks]
    assert exp.eeg_sampled_per_packet == [s[0] for s in sizes]
    starts = [s for s, _ in blocks]
    assert exp.eeg_packetread_timestamps == starts == exp.eeg_fw_packet_timestamps
    assert exp.imu_packetread_timestamps == starts == exp.ppg_packetread_timestamps
    assert sf.block_rows["imu"] == [s[1] for s in sizes]
    assert sf.block_rows["ppg"] == [s[2] for s in sizes]
    assert clock.sleeps == [1 / frequency] * len(blocks)
    for name, full, fed in (("eeg", eeg, n_eeg),
                            ("imu", imu[:, 1:], sum(s[1] for s in sizes)),
                            ("ppg", ppg[:, 1:], sum(s[2] for s in sizes))):
        assert getattr(exp, f"{name}_data_size") == fed
        if blocks:  # the views show the whole replay
            np.testing.assert_array_equal(getattr(sf, name), full[:fed])
        else:  # no pass ran: the views are start_streaming's
            assert not hasattr(sf, name)
    if blocks:
        assert sf.hr.shape == (0, 1) == sf.spo2.shape
    assert not os.path.exists(os.path.join(sf.experiment_id_data_path, "recording_data.npz"))


def test_replay_blocks_at_ten_per_second(replay):
    sf, _ = replay(*recording(250, 100, 50))
    exp = sf.experiment
    assert exp.eeg_sampled_per_packet[:10] == [12, 13, 12, 13, 12, 13, 12, 12, 13, 12]
    assert sf.block_rows["imu"][:10] == [5, 5, 5, 5, 5, 5, 5, 5, 4, 5]
    assert sf.block_rows["ppg"][:10] == [2, 3, 2, 3, 2, 3, 2, 3, 2, 2]
    sf100, _ = replay(*recording(100, 40, 20))
    assert sf100.experiment.eeg_sampled_per_packet == [12, 13, 12, 13, 12, 13, 12, 12, 1]
    assert sf100.eeg.shape == (100, 6)


def test_recorder_refusing_a_signal_does_not_stop_the_replay(replay, capsys):
    eeg, imu, ppg = recording(60, ppg_cols=5)  # PPG blocks of 4 columns: the file has 3
    sf, _ = replay(eeg, imu, ppg)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == len(sf.experiment.eeg_sampled_per_packet)
    assert all(line.startswith("Error adding PPG data: ") for line in out)
    np.testing.assert_array_equal(sf.eeg, eeg)
    assert sf.ppg.shape == (0, 3)


@pytest.mark.parametrize("frequency, error", [(0, ZeroDivisionError), (-10, ValueError),
                                              ("10", TypeError)])
def test_replay_needs_a_positive_block_rate(replay, frequency, error):
    with pytest.raises(error):
        replay(*recording(20), frequency)


def test_offline_start_runs_the_replay_thread(store, tmp_path, capsys):
    eeg, imu, ppg = recording(50, seed=9)
    store("n", eeg, imu, ppg)
    sf = rawstream.StreamingFLow(cache_folder=str(tmp_path / "cache"), s3_prefix="n",
                                 is_split_brain_signal=False)
    assert sf.start_streaming() is None
    t = sf.offline_stream_thread
    assert (t.name, t.daemon, t._target) == ("offline_stream", False,
                                             sf._to_streaming_offline_data)
    od = sf.OfflineDataProcessor
    assert isinstance(od, ReplaySource.OfflineData)
    assert od.data_folder == "cachen" and od.s3_prefix == "n"
    assert sf.experiment.device_id is None
    t.join(10)
    assert not t.is_alive()
    np.testing.assert_array_equal(sf.get_last_window(1)["EEG"], eeg)
    np.testing.assert_array_equal(sf.imu, imu[:, 1:])
    assert capsys.readouterr().out.startswith("Creating data recording object for ")
