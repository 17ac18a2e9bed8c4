"""EDF export of a session: convert_to_edf and the export command, read back by pyedflib
and by independent readers (edfio, MNE)."""
import datetime
import os
import subprocess
import sys
import types
import warnings

import edfio
import mne
import numpy as np
import pyedflib
import pytest

from record_helpers import quant_step, text_unit
from recorded_sessions import eeg_like, recorded_session
from zyvratoolkit.utils import edf_writer
from zyvratoolkit.utils import signal_tools
from zyvratoolkit.utils.edf_writer import convert_to_edf

EEG_LABELS = ["ch1_LF5-FpZ", "ch2_OTE_L-FpZ", "ch3_BE_L-FpZ", "ch4_RF6-FpZ", "ch5_OTE_R-FpZ",
              "ch6_BE_R-FpZ"]
ALL_LABELS = EEG_LABELS + ["imu_x", "imu_y", "imu_z", "Green", "IR", "Red"]


def write(path, eeg, imu, ppg, starttime=None, fs=(125, 50, 25)):
    return convert_to_edf(path, eeg, fs[0], EEG_LABELS, imu, fs[1], edf_writer.imu_channel_names,
                          ppg, fs[2], edf_writer.ppg_channel_names, starttime=starttime)


def expected_channels(eeg, imu, ppg, fs=(125, 50, 25)):
    """What each signal should hold: clipped to +-32767, zero-padded to whole seconds."""
    dur = int(np.ceil(max(eeg.shape[-1] / fs[0], imu.shape[-1] / fs[1], ppg.shape[-1] / fs[2])))
    out = []
    for arr, rate in zip((eeg, imu, ppg), fs):
        for row in np.clip(arr, -32767, 32767):
            ch = np.zeros(dur * rate)
            ch[: row.size] = row
            out.append(ch)
    return out


@pytest.fixture
def exported(tmp_path, capsys):
    eeg = eeg_like(20.3)
    rng = np.random.default_rng(4)
    imu = rng.normal(0.0, 9.81, (3, 1000)) + np.array([[0.0], [0.0], [9.81]])
    ppg = np.vstack([40000 + 2000 * np.sin(np.arange(505) / 4.0),    # above the clip
                     rng.integers(0, 30000, 505).astype(float),
                     np.full(505, 977.5)])
    path = str(tmp_path / "night.edf")
    start = 1_700_000_123.75
    result = write(path, eeg, imu, ppg, starttime=start)
    return path, result, (eeg, imu, ppg), start


def test_pyedflib_reads_back_every_header_and_sample(exported, capsys):
    path, result, (eeg, imu, ppg), start = exported
    assert result is True
    signals, headers, header = pyedflib.highlevel.read_edf(path)
    assert [h["label"] for h in headers] == ALL_LABELS
    assert [h["sample_frequency"] for h in headers] == [125] * 6 + [50] * 3 + [25] * 3
    assert [h["dimension"] for h in headers] == ["uV"] * 6 + ["m/s^2"] * 3 + ["a.u."] * 3
    assert {(h["digital_min"], h["digital_max"]) for h in headers} == {(-32768, 32767)}
    assert header["startdate"] == datetime.datetime.fromtimestamp(start).replace(microsecond=0)
    want = expected_channels(eeg, imu, ppg)
    assert [len(s) for s in signals] == [21 * 125] * 6 + [21 * 50] * 3 + [21 * 25] * 3
    for sig, h, w in zip(signals, headers, want):
        # The header keeps 8 characters of each limit.
        assert h["physical_min"] == pytest.approx(w.min(), rel=1e-4, abs=1e-4)
        assert h["physical_max"] == pytest.approx(max(w.max(), w.min() + 1), rel=1e-4, abs=1e-4)
        np.testing.assert_allclose(sig, w, rtol=0,
                                   atol=quant_step(h["physical_min"], h["physical_max"]))


# pyedflib stores a sub-second start only below 0.1 s; the file must say the same second
# whenever in that second the first packet came.
@pytest.mark.parametrize("fraction", [0.0, 0.039671, 0.0999, 0.1, 0.548399, 0.999999])
def test_start_time_is_local_time_to_the_second(tmp_path, capsys, fraction):
    start = 1797505881 + fraction
    path = str(tmp_path / "start.edf")
    assert write(path, np.ones((6, 250)), np.ones((3, 100)), np.ones((3, 50)),
                 starttime=start) is True
    with pyedflib.EdfReader(path) as edf:
        assert edf.getStartdatetime() == (
            datetime.datetime.fromtimestamp(start).replace(microsecond=0))


def test_edfio_reads_the_same_file(exported, capsys):
    path, _, (eeg, imu, ppg), start = exported
    edf = edfio.read_edf(path)
    want = expected_channels(eeg, imu, ppg)
    assert [s.label for s in edf.signals] == ALL_LABELS
    assert [s.sampling_frequency for s in edf.signals] == [125.0] * 6 + [50.0] * 3 + [25.0] * 3
    assert [s.physical_dimension for s in edf.signals] == ["uV"] * 6 + ["m/s^2"] * 3 + ["a.u."] * 3
    local = datetime.datetime.fromtimestamp(start)
    assert (edf.startdate, edf.starttime) == (local.date(), local.time().replace(microsecond=0))
    for sig, w in zip(edf.signals, want):
        assert (sig.digital_min, sig.digital_max) == (-32768, 32767)
        assert sig.physical_min == pytest.approx(w.min(), rel=1e-4, abs=1e-4)
        np.testing.assert_allclose(sig.data, w, rtol=0,
                                   atol=quant_step(sig.physical_min, sig.physical_max))
    # The PPG values above 32767 were clipped, so the first PPG signal tops out there.
    assert edf.signals[9].physical_max == 32767.0
    # The constant third PPG channel: range c .. c + 1.
    assert (edf.signals[11].physical_min, edf.signals[11].physical_max) == (0.0, 977.5)


def test_mne_reads_the_eeg(exported, capsys):
    path, _, (eeg, imu, ppg), start = exported
    raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
    assert raw.ch_names == ALL_LABELS
    assert raw.info["sfreq"] == 125.0
    local = datetime.datetime.fromtimestamp(start).replace(microsecond=0)
    assert raw.info["meas_date"].replace(tzinfo=None) == local
    got = raw.get_data(picks=EEG_LABELS) * 1e6  # MNE reads "uV" into volts
    limits = edfio.read_edf(path).signals
    for g, w, lim in zip(got, expected_channels(eeg, imu, ppg)[:6], limits):
        # The volt scaling and back adds a few ulps, nothing near the tolerance.
        np.testing.assert_allclose(g, w, rtol=0, atol=quant_step(lim.physical_min,
                                                                 lim.physical_max))


def test_ppg_trace_lines(exported, capsys):
    _, _, (eeg, imu, ppg), _ = exported
    want = expected_channels(eeg, imu, ppg)[9:]
    assert capsys.readouterr().out.splitlines() == [
        f"ppg {i} {w.min()} {w.max()}" for i, w in enumerate(want)]


def header_text(path):
    """Physical minimum and maximum fields of every signal, as the file's header holds them."""
    raw = open(path, "rb").read()
    ns = int(raw[252:256])
    at = 256 + ns * (16 + 80 + 8)
    mins = [raw[at + 8 * i: at + 8 * i + 8].decode().strip() for i in range(ns)]
    at += 8 * ns
    maxs = [raw[at + 8 * i: at + 8 * i + 8].decode().strip() for i in range(ns)]
    return list(zip(mins, maxs))[: ns - 1]  # the last signal is EDF+'s annotations


def test_export_gives_no_warnings_and_exact_limits(tmp_path, capsys):
    # pyedflib warned on every limit longer than 8 characters (and truncated it, clipping
    # the extreme samples) and on every signal that reached its limits.
    eeg = eeg_like(5.18)
    eeg[2, :40] = 3e5                                  # clipped at 32767
    imu = np.random.default_rng(6).normal(0, 9.81, (3, 250)) * 1.17 + 0.01
    imu[0, 7] = 114.84375000000001                     # a limit of 18 characters
    ppg = np.vstack([np.full(125, 62498.7), np.linspace(-0.1234567, 0.3, 125),
                     np.linspace(1e-9, 2e-9, 125)])
    path = str(tmp_path / "w.edf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert write(path, eeg, imu, ppg) is True
    assert [str(w.message) for w in caught] == []
    want = expected_channels(eeg, imu, ppg)
    signals, headers, _ = pyedflib.highlevel.read_edf(path)
    for (tmin, tmax), h, w, sig in zip(header_text(path), headers, want, signals):
        lo, hi = w.min(), (w.max() if w.max() > w.min() else w.min() + 1)
        # The header holds the very limits the codes were computed with, rounded outward
        # to 8 characters only where the exact limit needs more.
        # pyedflib parses the header text itself, to within an ulp or two.
        assert [h["physical_min"], h["physical_max"]] == pytest.approx(
            [float(tmin), float(tmax)], rel=1e-15)
        assert float(tmin) <= lo and float(tmax) >= hi
        # Widened by a few units of the header's last digit at most: well under 0.1% of
        # the range (or of 1 for a range narrower than the header's resolution).
        below, above = lo - h["physical_min"], h["physical_max"] - hi
        assert below + above <= 1e-3 * max(hi - lo, 1.0)
        assert below <= 50 * text_unit(lo) and above <= 50 * text_unit(hi)
        # Half a digital step, and a few ulps of the reader's arithmetic.
        step = (h["physical_max"] - h["physical_min"]) / 65535
        np.testing.assert_allclose(sig, w, rtol=0, atol=step / 2 * (1 + 1e-9))
    assert headers[6]["physical_max"] == 114.8438   # not truncated to 114.8437
    assert headers[9]["physical_min"] == 0.0 and headers[9]["physical_max"] == 32767.0


@pytest.mark.parametrize("scale", [3e-6, 4.7e-4, 0.0123, 0.77, 9.81, 114.84375, 1707.76,
                                   6.2e4])
def test_limits_of_any_magnitude_are_held_exactly(tmp_path, capsys, scale):
    # Many limits per magnitude, so that decimals whose nearest double falls short of them
    # (which the header's writer may print one unit lower) come up.
    rng = np.random.default_rng(int(scale * 1e6) % 2**32)
    eeg = rng.uniform(-1.0, 1.0, (6, 250)) * scale * rng.uniform(0.2, 1.0, (6, 1)) - scale / 3
    imu = rng.uniform(-1.0, 1.0, (3, 100)) * scale
    ppg = rng.uniform(0.0, 1.0, (3, 50)) * scale + scale
    path = str(tmp_path / "m.edf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        write(path, eeg, imu, ppg)
    assert [str(w.message) for w in caught] == []
    signals, headers, _ = pyedflib.highlevel.read_edf(path)
    for (tmin, tmax), h, w, sig in zip(header_text(path), headers,
                                       expected_channels(eeg, imu, ppg), signals):
        # pyedflib parses the header text itself, to within an ulp or two.
        assert [h["physical_min"], h["physical_max"]] == pytest.approx(
            [float(tmin), float(tmax)], rel=1e-15)
        assert float(tmin) <= w.min() and float(tmax) >= w.max()
        step = (h["physical_max"] - h["physical_min"]) / 65535
        np.testing.assert_allclose(sig, w, rtol=0, atol=step / 2 * (1 + 1e-9))


@pytest.mark.parametrize("where", ["eeg", "imu", "ppg"])
def test_nan_samples_are_refused_before_anything_is_written(tmp_path, capsys, where):
    arrays = {"eeg": eeg_like(2), "imu": np.ones((3, 100)), "ppg": np.ones((3, 50))}
    arrays[where][1, 17] = np.nan
    path = tmp_path / "nan.edf"
    label = {"eeg": EEG_LABELS[1], "imu": "imu_y", "ppg": "IR"}[where]
    with pytest.raises(ValueError, match=f"signal '{label}' holds NaN samples"):
        write(str(path), arrays["eeg"], arrays["imu"], arrays["ppg"])
    assert not path.exists()
    # Nothing is printed for the refused signal.
    assert "nan" not in capsys.readouterr().out


NAN_CHILD = """
import os, sys
import numpy as np
from zyvratoolkit.RawStream.Experiment import Experiment
from zyvratoolkit.utils import edf_writer
folder = sys.argv[1]
e = Experiment(experiment_id=folder)
block = np.ones((9, 6))
block[4, 2] = np.nan
e.add_eeg_data(block, 1.7e9, 0)
e.add_imu_data(np.ones((25, 3)), 1.7e9)
e.add_ppg_data(np.ones((12, 3)), 1.7e9)
e.save_data()
print("RECORDED", flush=True)
sys.argv = ["zyvra-edf-export", folder]
edf_writer._export_command()
"""


@pytest.mark.parametrize("flags", [[], ["-O"]])
def test_nan_session_is_never_reported_as_exported(tmp_path, flags):
    # Under -O pyedflib's own assert is gone: the refusal must not depend on it.
    folder = str(tmp_path / "s")
    proc = subprocess.run([sys.executable, *flags, "-c", NAN_CHILD, folder],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc.stderr
    assert "RECORDED" in proc.stdout and "Successful" not in proc.stdout
    assert "ValueError: signal 'ch3_BE_L-FpZ' holds NaN samples" in proc.stderr
    assert not os.path.exists(os.path.join(folder, "recording_data.edf"))


def test_durations_are_brought_to_whole_seconds(tmp_path, capsys):
    path = str(tmp_path / "d.edf")
    eeg = np.full((6, 1000), 3.0)   # 8.0 s
    imu = np.full((3, 410), 2.0)    # 8.2 s
    ppg = np.full((3, 200), 5.0)    # 8.0 s
    write(path, eeg, imu, ppg)
    signals, headers, _ = pyedflib.highlevel.read_edf(path)
    assert [len(s) for s in signals] == [1125] * 6 + [450] * 3 + [225] * 3
    assert signals[0][999] == pytest.approx(3.0, abs=1e-3) and signals[0][1000] == 0.0
    assert (headers[0]["physical_min"], headers[0]["physical_max"]) == (0.0, 3.0)


@pytest.mark.parametrize("case", [
    "extra rows", "empty kind", "constant", "positive", "clipped", "whole seconds"])
def test_edge_cases(tmp_path, capsys, case):
    path = str(tmp_path / "e.edf")
    eeg = eeg_like(4)
    imu = np.random.default_rng(2).normal(0, 1, (3, 200))
    ppg = np.full((3, 100), 400.0)
    if case == "extra rows":
        eeg = eeg_like(4, channels=8)
    elif case == "empty kind":
        imu = np.zeros((3, 0))
    elif case == "constant":
        eeg[2] = -12.5
        ppg = ppg[:, :90]  # padded with zeros
    elif case == "positive":
        imu = np.abs(imu[:, :150]) + 3.0
    elif case == "clipped":
        eeg[0, :10] = 1e6
        eeg[1, :10] = -1e6
    before = [a.copy() for a in (eeg, imu, ppg)]
    write(path, eeg, imu, ppg)
    for a, b in zip((eeg, imu, ppg), before):
        np.testing.assert_array_equal(a, b)  # the caller's arrays are untouched
    signals, headers, _ = pyedflib.highlevel.read_edf(path)
    assert len(signals) == 12
    rng_of = {h["label"]: (h["physical_min"], h["physical_max"]) for h in headers}
    if case == "extra rows":
        np.testing.assert_allclose(signals[5], eeg[5], atol=quant_step(*rng_of["ch6_BE_R-FpZ"]))
    elif case == "empty kind":
        assert all(rng_of[k] == (0.0, 1.0) for k in ("imu_x", "imu_y", "imu_z"))
        assert not np.any(signals[6:9])
    elif case == "constant":
        assert rng_of["ch3_BE_L-FpZ"] == (-12.5, -11.5)
        np.testing.assert_allclose(signals[2], -12.5, atol=1 / 65535)
        assert rng_of["Green"] == (0.0, 400.0)
    elif case == "positive":
        assert rng_of["imu_x"][0] == 0.0 and not np.any(signals[6][150:])
    elif case == "clipped":
        assert rng_of["ch1_LF5-FpZ"][1] == 32767.0 and rng_of["ch2_OTE_L-FpZ"][0] == -32767.0
        np.testing.assert_allclose(signals[0][:10], 32767.0,
                                   atol=quant_step(*rng_of["ch1_LF5-FpZ"]))
    elif case == "whole seconds":
        assert [len(s) for s in signals] == [500] * 6 + [200] * 3 + [100] * 3
        assert rng_of["Green"] == (400.0, 401.0)


def test_calls_go_through_the_module_names_in_order(tmp_path, monkeypatch, capsys):
    calls = []
    real_hl = pyedflib.highlevel

    def spy(name, fn):
        def wrapper(*a, **k):
            calls.append((name, a, k))
            return fn(*a, **k)
        return wrapper

    fake_hl = types.SimpleNamespace(
        make_signal_header=spy("make_signal_header", real_hl.make_signal_header),
        make_header=spy("make_header", real_hl.make_header),
        write_edf=spy("write_edf", lambda *a, **k: "written"))
    fake_dt = types.SimpleNamespace(datetime=types.SimpleNamespace(
        fromtimestamp=spy("fromtimestamp", datetime.datetime.fromtimestamp)))
    monkeypatch.setattr(edf_writer, "highlevel", fake_hl)
    monkeypatch.setattr(edf_writer, "datetime", fake_dt)
    monkeypatch.setattr(edf_writer, "clip_signal", spy("clip_signal", signal_tools.clip_signal))
    out = write("x.edf", np.ones((6, 250)), np.ones((3, 100)), np.ones((3, 50)), starttime=0)
    assert out == "written"
    names = [c[0] for c in calls]
    assert names == (["clip_signal"] * 3 + ["make_signal_header"] * 12 + ["fromtimestamp",
                                                                        "make_header", "write_edf"])
    assert all(c[2] == {"clipping_amplitude": 32767} for c in calls[:3])
    first = calls[3]
    assert first[1] == ("ch1_LF5-FpZ",) and first[2] == {
        "dimension": "uV", "sample_frequency": 125, "physical_min": 1.0, "physical_max": 2.0,
        "digital_min": -32768, "digital_max": 32767}
    assert calls[15][1] == (0,)
    assert calls[16][2] == {"startdate": datetime.datetime.fromtimestamp(0)}
    # The samples go over as digital codes, computed against the limits in the header.
    assert calls[17][1][0] == "x.edf" and len(calls[17][1]) == 4
    assert calls[17][2] == {"digital": True}
    assert all(s.dtype == np.int32 for s in calls[17][1][1])
    assert not os.path.exists("x.edf")


def test_no_start_time_hands_none_to_the_header(monkeypatch, capsys):
    seen = {}
    real = pyedflib.highlevel
    monkeypatch.setattr(edf_writer, "highlevel", types.SimpleNamespace(
        make_signal_header=real.make_signal_header,
        make_header=lambda **k: seen.update(k) or real.make_header(**k),
        write_edf=lambda *a, **k: True))
    write("unused.edf", np.ones((6, 125)), np.ones((3, 50)), np.ones((3, 25)))
    assert seen == {"startdate": None}


@pytest.mark.parametrize("eeg,imu,ppg,error", [
    (np.ones((5, 125)), np.ones((3, 50)), np.ones((3, 25)), IndexError),  # 6 labels, 5 rows
    (np.ones((6, 0)), np.ones((3, 0)), np.ones((3, 0)), ValueError),     # nothing recorded
])
def test_failures_write_no_file(tmp_path, capsys, eeg, imu, ppg, error):
    path = tmp_path / "bad.edf"
    with pytest.raises(error):
        write(str(path), eeg, imu, ppg)
    assert not path.exists()


def test_argument_errors(tmp_path):
    args = [str(tmp_path / "a.edf"), np.ones((6, 125)), 125, EEG_LABELS, np.ones((3, 50)), 50,
            ["x", "y", "z"], np.ones((3, 25)), 25]
    with pytest.raises(TypeError):
        convert_to_edf(*args)
    with pytest.raises(TypeError):
        convert_to_edf(*args, ["g", "i", "r"], None, "extra")
    with pytest.raises(TypeError):
        convert_to_edf(*args, ["g", "i", "r"], start=0)
    assert not os.listdir(tmp_path)


def test_label_lists_and_no_command_on_import():
    ns = {}
    exec("from zyvratoolkit.utils.edf_writer import *", ns)
    assert ns["eeg_channel_names"] == EEG_LABELS
    assert ns["imu_channel_names"] == ["imu_x", "imu_y", "imu_z"]
    assert ns["ppg_channel_names"] == ["Green", "IR", "Red"]
    assert "edf_export_successful" not in vars(edf_writer)  # importing runs no command


# ---------------------------------------------------------------------------------------
# The export command

def run_command(monkeypatch, *args):
    monkeypatch.setattr(sys, "argv", ["zyvra-edf-export", *args])
    return edf_writer._export_command()


@pytest.mark.parametrize("args,where", [
    ((), "recording_data.edf"),
    (("night.edf",), "night.edf"),
    (("night.edf", "ignored", "also ignored"), "night.edf"),
    (("ABS",), "ABS"),
])
def test_command_exports_a_session(tmp_path, monkeypatch, capsys, args, where):
    folder = str(tmp_path / "session")
    recorded_session(folder)
    absolute = str(tmp_path / "elsewhere.edf")
    args = tuple(absolute if a == "ABS" else a for a in args)
    capsys.readouterr()
    assert run_command(monkeypatch, folder, *args) is None
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "Successful data export? True"
    assert [ln.split()[:2] for ln in out[:-1]] == [["ppg", "0"], ["ppg", "1"], ["ppg", "2"]]
    path = absolute if where == "ABS" else os.path.join(folder, where)
    edf = edfio.read_edf(path)
    assert [s.label for s in edf.signals] == ALL_LABELS
    start = datetime.datetime.fromtimestamp(1.7e9 + 5.0)  # the first EEG packet's arrival
    assert (edf.startdate, edf.starttime) == (start.date(), start.time().replace(microsecond=0))
    eeg = edf_writer.get_study_data(folder)[0]
    sig = edf.signals[0]
    np.testing.assert_allclose(sig.data[: eeg.shape[1]], eeg[0],
                               atol=quant_step(sig.physical_min, sig.physical_max))
    assert edf_writer.output_fpath == path and edf_writer.edf_export_successful is True


def test_command_without_eeg_writes_nothing(tmp_path, monkeypatch, capsys):
    folder = str(tmp_path / "session")
    recorded_session(folder, eeg_packets=0)
    with pytest.raises(IndexError, match="no recorded EEG packet"):
        run_command(monkeypatch, folder)
    assert "recording_data.edf" not in os.listdir(folder)


def test_command_without_arguments(monkeypatch):
    with pytest.raises(IndexError, match="usage: zyvra-edf-export"):
        run_command(monkeypatch)


def test_command_on_a_damaged_folder_writes_nothing(tmp_path, monkeypatch, capsys):
    folder = str(tmp_path / "session")
    recorded_session(folder)
    os.remove(os.path.join(folder, "imu.dat"))
    with pytest.raises(FileNotFoundError):
        run_command(monkeypatch, folder)
    assert "recording_data.edf" not in os.listdir(folder)


def test_command_as_a_process(tmp_path):
    folder = str(tmp_path / "session")
    code = ("import sys\nfrom zyvratoolkit.utils import edf_writer\n"
            "sys.exit(edf_writer._export_command())\n")
    subprocess.run([sys.executable, "-c",
                    "import os, sys; sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]\n"
                    "from recorded_sessions import recorded_session\n"
                    "recorded_session(sys.argv[1])", folder, os.path.dirname(__file__)],
                   check=True, capture_output=True, timeout=120)
    ok = subprocess.run([sys.executable, "-c", code, folder, "n.edf"], capture_output=True,
                        text=True, timeout=120)
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.splitlines()[-1] == "Successful data export? True"
    assert os.path.getsize(os.path.join(folder, "n.edf")) > 0
    bad = subprocess.run([sys.executable, "-c", code, str(tmp_path / "missing")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 1 and "FileNotFoundError" in bad.stderr
    assert "Successful" not in bad.stdout


def test_console_script_entry_point(tmp_path):
    # The installed command `zyvra-edf-export` is this entry point; run it the way the
    # generated launcher does: load the object it names and exit with its result.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    text = open(os.path.join(root, "pyproject.toml")).read()
    scripts = text.split("[project.scripts]", 1)[1].split("\n[", 1)[0]
    entries = dict(line.replace('"', "").split(" = ")
                   for line in scripts.strip().splitlines())
    assert list(entries) == ["zyvra-edf-export"]
    folder = str(tmp_path / "session")
    subprocess.run([sys.executable, "-c",
                    "import os, sys; sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]\n"
                    "from recorded_sessions import recorded_session\n"
                    "recorded_session(sys.argv[1])", folder, os.path.dirname(__file__)],
                   check=True, capture_output=True, timeout=120)
    launcher = ("import sys\nfrom importlib.metadata import EntryPoint\n"
                f"ep = EntryPoint('zyvra-edf-export', {entries['zyvra-edf-export']!r}, "
                "'console_scripts')\nsys.argv[0] = 'zyvra-edf-export'\nsys.exit(ep.load()())\n")
    proc = subprocess.run([sys.executable, "-c", launcher, folder], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no warnings
    assert proc.stdout.splitlines()[-1] == "Successful data export? True"
    assert edfio.read_edf(os.path.join(folder, "recording_data.edf")).num_signals == 12
    # An error: one line on standard error, no traceback, status 1.
    bad = subprocess.run([sys.executable, "-c", launcher, str(tmp_path / "missing")],
                         capture_output=True, text=True, timeout=120)
    assert bad.returncode == 1 and bad.stdout == ""
    assert bad.stderr == f"zyvra-edf-export: no such session folder: '{tmp_path}/missing'\n"


# ---------------------------------------------------------------------------------------
# The installed command: usage, one-line errors, exit status

USAGE = "usage: zyvra-edf-export SESSION_FOLDER [OUTPUT_NAME]"


def run_main(monkeypatch, *args):
    monkeypatch.setattr(sys, "argv", ["zyvra-edf-export", *args])
    return edf_writer._main()


@pytest.mark.parametrize("args,status,where", [((), 1, "err"), (("--help",), 0, "out"),
                                               (("-h", "ignored"), 0, "out")])
def test_installed_command_prints_its_usage(monkeypatch, capsys, args, status, where):
    assert run_main(monkeypatch, *args) == status
    out, err = capsys.readouterr()
    text = out if where == "out" else err
    assert text.splitlines()[0] == USAGE
    assert "must end in .edf" in text and "whole number of seconds" in text
    assert (err if where == "out" else out) == ""


def _no_eeg_session(folder):
    recorded_session(folder, eeg_packets=0)


def _garbage_archive_session(folder):
    recorded_session(folder)
    open(os.path.join(folder, "recording_data.npz"), "wb").write(b"not a zip file" * 50)


@pytest.mark.parametrize("make,args,message", [
    (None, ("{tmp}/nope",), "no such session folder: '{tmp}/nope'"),
    (lambda f: open(f, "w").close(), ("{folder}",), "'{folder}' is not a folder"),
    (os.makedirs, ("{folder}",),
     "'{folder}' is not a session folder: it has no recording_data.npz"),
    (recorded_session, ("{folder}", "night"), "output name 'night' must end in .edf"),
    (recorded_session, ("{folder}", "night.bdf"), "output name 'night.bdf' must end in .edf"),
    (recorded_session, ("{folder}", "{tmp}/nodir/n.edf"),
     "cannot write '{tmp}/nodir/n.edf': the folder '{tmp}/nodir' does not exist"),
    (recorded_session, ("{folder}", "sub/n.edf"),
     "cannot write '{folder}/sub/n.edf': the folder '{folder}/sub' does not exist"),
    (_no_eeg_session, ("{folder}",), "holds no recorded EEG packet"),
    (_garbage_archive_session, ("{folder}",), "is not a readable session archive"),
])
def test_installed_command_reports_one_line_and_exits_1(tmp_path, monkeypatch, capsys, make,
                                                        args, message):
    folder = str(tmp_path / "session")
    if make is not None:
        make(folder)
    fill = {"tmp": str(tmp_path), "folder": folder}
    before = sorted(os.listdir(tmp_path))
    capsys.readouterr()
    assert run_main(monkeypatch, *(a.format(**fill) for a in args)) == 1
    out, err = capsys.readouterr()
    assert "Successful" not in out
    assert len(err.splitlines()) == 1 and err.startswith("zyvra-edf-export: ")
    assert message.format(**fill) in err
    # Nothing was written: no EDF file anywhere in the scratch folder.
    written = [os.path.join(d, f) for d, _, fs in os.walk(tmp_path) for f in fs
               if f.endswith(".edf")]
    assert written == [] and sorted(os.listdir(tmp_path)) == before


def test_installed_command_exports_quietly(tmp_path, monkeypatch, capsys):
    folder = str(tmp_path / "session")
    recorded_session(folder)
    capsys.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert run_main(monkeypatch, folder, "night.edf") == 0
    assert caught == []
    out, err = capsys.readouterr()
    assert err == "" and out.splitlines()[-1] == "Successful data export? True"
    assert edfio.read_edf(os.path.join(folder, "night.edf")).num_signals == 12


@pytest.mark.parametrize("fs,error", [
    ((0, 50, 25), ZeroDivisionError),    # a duration of n / 0 seconds
    ((125.0, 50, 25), TypeError),        # sample counts are whole numbers: rates must be too
    ((125, "50", 25), TypeError),
])
def test_bad_rates_write_no_file(tmp_path, capsys, fs, error):
    path = tmp_path / "rate.edf"
    with pytest.raises(error):
        write(str(path), np.ones((6, 125)), np.ones((3, 50)), np.ones((3, 25)), fs=fs)
    assert not path.exists()
