"""Loading a stored session folder back (get_study_data)."""
import io
import json
import os
import pickle
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from crafted_pickles import CRAFTED_DTYPES, Payload, crafted_entry
from recorded_sessions import record
from zyvratoolkit.utils import edf_writer
from zyvratoolkit.utils.edf_writer import get_study_data
from zyvratoolkit.utils.params import all_params


def rewrite_archive(folder, **changes):
    """Rewrite recording_data.npz with some entries replaced (None drops an entry)."""
    path = os.path.join(folder, "recording_data.npz")
    with np.load(path, allow_pickle=True) as z:
        entries = {k: z[k] for k in z.files}
    for k, v in changes.items():
        if v is None:
            entries.pop(k)
        else:
            entries[k] = v
    np.savez(path, **entries)


def test_round_trip_of_a_recorded_session(tmp_path, capsys):
    folder = str(tmp_path / "s")
    e, blocks = record(folder)
    out = get_study_data(folder)
    assert isinstance(out, tuple) and len(out) == 7
    eeg, eeg_fs, imu, imu_fs, ppg, ppg_fs, times = out
    for got, want in ((eeg, blocks["eeg"]), (imu, blocks["imu"]), (ppg, blocks["ppg"])):
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, want.T)
    assert (eeg_fs, imu_fs, ppg_fs) == (125, 50, 25)
    assert all(type(v) is int for v in (eeg_fs, imu_fs, ppg_fs))
    np.testing.assert_array_equal(times, [1.7e9, 1.7e9 + 0.072, 1.7e9 + 0.144])
    assert times.dtype == np.float64


def test_samples_own_their_memory(tmp_path, capsys):
    folder = str(tmp_path / "s")
    _, blocks = record(folder)
    eeg = get_study_data(folder)[0]
    with open(os.path.join(folder, "eeg.dat"), "r+b") as f:
        f.write(b"\xff" * 64)
    os.remove(os.path.join(folder, "imu.dat"))
    np.testing.assert_array_equal(eeg, blocks["eeg"].T)
    assert not isinstance(eeg.base, np.memmap)


def test_rows_after_the_last_save_are_left_out(tmp_path, capsys):
    folder = str(tmp_path / "s")
    e, blocks = record(folder)
    e.add_eeg_data(np.full((9, 6), 5.0), 2e9, 1)  # recorded after the save
    e.add_ppg_data(np.full((12, 3), 5.0), 2e9)
    eeg, _, _, _, ppg, _, times = get_study_data(folder)
    np.testing.assert_array_equal(eeg, blocks["eeg"].T)
    np.testing.assert_array_equal(ppg, blocks["ppg"].T)
    assert len(times) == 3
    assert os.path.getsize(os.path.join(folder, "eeg.dat")) == 36 * 48


def test_stored_size_larger_than_the_file_gives_every_row(tmp_path, capsys):
    folder = str(tmp_path / "s")
    _, blocks = record(folder)
    rewrite_archive(folder, imu_data_size=np.int64(10_000))
    imu = get_study_data(folder)[2]
    np.testing.assert_array_equal(imu, blocks["imu"].T)


def test_stored_size_zero_gives_no_samples(tmp_path, capsys):
    folder = str(tmp_path / "s")
    record(folder, eeg=0, imu=0, ppg=0)
    eeg, _, imu, _, ppg, _, times = get_study_data(folder)
    assert eeg.shape == (6, 0) and imu.shape == (3, 0) and ppg.shape == (3, 0)
    assert times.shape == (0,) and times.dtype == np.float64


@pytest.mark.parametrize("params,expected", [
    ({}, (6, 125, 3, 50, 3, 25)),
    (all_params, (6, 125, 3, 50, 3, 25)),
    ({"num_eeg_channels": 3, "eeg_sampling_rate": 250.0, "ppg_sampling_rate": 64},
     (3, 250.0, 3, 50, 3, 64)),
])
def test_counts_and_rates_come_from_the_stored_params(tmp_path, capsys, params, expected):
    folder = str(tmp_path / "s")
    _, blocks = record(folder, params=params)
    eeg, eeg_fs, imu, imu_fs, ppg, ppg_fs, _ = get_study_data(folder)
    n = expected[0]
    assert (eeg.shape[0], eeg_fs, imu.shape[0], imu_fs, ppg.shape[0], ppg_fs) == expected
    # Three columns per row read a six-column file as twice the samples.
    flat = blocks["eeg"].reshape(-1)
    want = flat.reshape(-1, n)[: 27].T
    np.testing.assert_array_equal(eeg, want)
    assert type(eeg_fs) is type(expected[1])


def test_session_without_vital_files_loads(tmp_path, capsys):
    folder = str(tmp_path / "s")
    _, blocks = record(folder)
    os.remove(os.path.join(folder, "hr.dat"))
    os.remove(os.path.join(folder, "spo2.dat"))
    np.testing.assert_array_equal(get_study_data(folder)[0], blocks["eeg"].T)


def test_numpy_values_inside_the_params_are_admitted(tmp_path, capsys):
    folder = str(tmp_path / "s")
    params = {"num_eeg_channels": np.int64(6), "eeg_sampling_rate": np.float64(125.0),
              "bands": np.array([0.5, 4.0]), "names": ("a", "b"), "flags": {1, 2}}
    record(folder, params=params)
    _, eeg_fs, *_ = get_study_data(folder)
    assert eeg_fs == 125.0 and isinstance(eeg_fs, np.float64)


@pytest.mark.parametrize("entry", ["params", "eeg_data_size", "eeg_packetread_timestamps"])
def test_crafted_archive_runs_nothing(tmp_path, capsys, entry):
    folder = str(tmp_path / "s")
    record(folder)
    marker = tmp_path / "pwned"
    path = os.path.join(folder, "recording_data.npz")
    with np.load(path, allow_pickle=True) as z:
        entries = {k: z[k] for k in z.files}
    with zipfile.ZipFile(path, "w") as zf:
        for k, v in entries.items():
            if k == entry:
                zf.writestr(k + ".npy", crafted_entry({"x": Payload(str(marker))}))
            else:
                buf = io.BytesIO()
                np.lib.format.write_array(buf, np.asanyarray(v), allow_pickle=True)
                zf.writestr(k + ".npy", buf.getvalue())
    with pytest.raises(pickle.UnpicklingError, match="posix.system|os.system"):
        get_study_data(folder)
    assert not marker.exists()


def test_entry_that_unpickles_to_something_else_is_refused(tmp_path, capsys):
    folder = str(tmp_path / "s")
    record(folder)
    path = os.path.join(folder, "recording_data.npz")
    with np.load(path, allow_pickle=True) as z:
        entries = {k: z[k] for k in z.files}
    with zipfile.ZipFile(path, "w") as zf:
        for k, v in entries.items():
            buf = io.BytesIO()
            np.lib.format.write_array(buf, np.asanyarray(v), allow_pickle=True)
            data = buf.getvalue()
            if k == "params":
                # Header of an object array followed by a pickled plain dict.
                assert data[6:8] == b"\x01\x00"  # format 1.0: 2-byte header length
                header = data[: 10 + int.from_bytes(data[8:10], "little")]
                data = header + pickle.dumps({"num_eeg_channels": 6})
            zf.writestr(k + ".npy", data)
    with pytest.raises(pickle.UnpicklingError, match="params"):
        get_study_data(folder)


CRAFTED_CHILD = """
import json, os, sys, zipfile, io
sys.path[:0] = [sys.argv[3], os.path.dirname(sys.argv[3])]
import numpy as np
from crafted_pickles import CRAFTED_DTYPES, DtypeWithState, Scalar, crafted_entry
from recorded_sessions import record
from zyvratoolkit.utils.edf_writer import get_study_data

folder, case = sys.argv[1], sys.argv[2]
record(folder)
state = CRAFTED_DTYPES[case][0]
payload = Scalar(DtypeWithState(state), b"A" * 8)
path = os.path.join(folder, "recording_data.npz")
with np.load(path, allow_pickle=True) as z:
    entries = {k: z[k] for k in z.files}
with zipfile.ZipFile(path, "w") as zf:
    for k, v in entries.items():
        if k == "params":
            data = crafted_entry({"num_eeg_channels": 6, "eeg_sampling_rate": payload})
        else:
            buf = io.BytesIO()
            np.lib.format.write_array(buf, np.asanyarray(v), allow_pickle=True)
            data = buf.getvalue()
        zf.writestr(k + ".npy", data)
try:
    value = get_study_data(folder)[1]
    # What a caller would do with a loaded value: read its fields.
    print(json.dumps({"loaded": [repr(value[n]) for n in value.dtype.names or ()]}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
"""


@pytest.mark.parametrize("case", list(CRAFTED_DTYPES))
def test_crafted_dtype_is_refused_without_reading_outside_the_item(tmp_path, case):
    # In a child: a crash is a failing test here, not the end of the run.
    proc = subprocess.run(
        [sys.executable, "-c", CRAFTED_CHILD, str(tmp_path / "s"), case,
         os.path.dirname(os.path.abspath(__file__))],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child ended with {proc.returncode}\n{proc.stderr}"
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result.get("error") == "UnpicklingError", result
    assert result["message"].startswith("the session archive holds a numpy.dtype")
    assert CRAFTED_DTYPES[case][1] in result["message"]


REBUILT_FIELD_CHILD = """
import io, json, sys
sys.path.insert(0, sys.argv[1])
from crafted_pickles import REBUILT_FIELD_PICKLE
from zyvratoolkit.utils import edf_writer
value = edf_writer._ArchiveUnpickler(io.BytesIO(REBUILT_FIELD_PICKLE)).load()
print(json.dumps({"field": value.dtype.fields["a"][0].itemsize, "item": value.dtype.itemsize,
                  "read": len(value["a"].tobytes())}))
"""


def test_dtype_changed_after_use_cannot_widen_a_checked_field():
    # (Plain pickle.loads gives a 4096-byte field here, and reading it reads past the item.)
    proc = subprocess.run([sys.executable, "-c", REBUILT_FIELD_CHILD,
                           os.path.dirname(os.path.abspath(__file__))],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child ended with {proc.returncode}\n{proc.stderr}"
    assert json.loads(proc.stdout.splitlines()[-1]) == {"field": 4, "item": 8, "read": 4}


@pytest.mark.parametrize("value", [
    np.zeros(3, dtype=[("a", "<i4"), ("b", "<f8", (2,))]),
    np.zeros(2, dtype=np.dtype([("a", "u1"), ("b", "<i8")], align=True)),
    np.zeros(2, dtype={"names": ["a"], "formats": ["<i4"], "offsets": [4], "itemsize": 12,
                       "titles": ["A title"]}),
    np.zeros(2, dtype=[("outer", [("x", ">i2"), ("y", "<f4")]), ("o", "O")]),
    np.array([("ab", 1.5)], dtype=[("s", "<U5"), ("v", ">f8")])[0],
    np.array(["2024-01-02T03:04"], dtype="datetime64[m]"),
    np.ones((2, 2), dtype=("<f8", (3,))),
    np.array([1 + 2j, 3.5], dtype=np.complex64),
    np.array([{"k": [1, 2]}, None], dtype=object),
])
def test_numpy_values_the_recorder_can_store_are_admitted(tmp_path, capsys, value):
    folder = str(tmp_path / "s")
    record(folder, params={"eeg_sampling_rate": value})
    got = get_study_data(folder)[1]
    assert type(got) is type(value) and got.dtype == value.dtype
    assert got.dtype.fields == value.dtype.fields and got.dtype.flags == value.dtype.flags
    assert repr(got) == repr(value)


def _truncate_archive(folder):
    path = os.path.join(folder, "recording_data.npz")
    data = open(path, "rb").read()
    open(path, "wb").write(data[: len(data) // 2])


def _garbage_archive(folder):
    open(os.path.join(folder, "recording_data.npz"), "wb").write(os.urandom(3000))


def _remove(name):
    return lambda folder: os.remove(os.path.join(folder, name))


def _write(name, data):
    return lambda folder: open(os.path.join(folder, name), "wb").write(data)


@pytest.mark.parametrize("damage,error,text", [
    (lambda f: None, None, None),
    (_remove("recording_data.npz"), FileNotFoundError, "recording_data.npz"),
    (_truncate_archive, zipfile.BadZipFile, "recording_data.npz is not a readable session"),
    (_garbage_archive, zipfile.BadZipFile, "recording_data.npz is not a readable session"),
    (_remove("eeg.dat"), FileNotFoundError, "eeg.dat"),
    (_remove("ppg.dat"), FileNotFoundError, "ppg.dat"),
    (_write("eeg.dat", b""), ValueError, "eeg.dat is empty"),
    (_write("imu.dat", b"\0" * 13), ValueError, "not a whole number of 8-byte values"),
    (_write("eeg.dat", b"\0" * 8 * 7), ValueError, "cannot reshape array of size 7"),
    (lambda f: rewrite_archive(f, params=None), KeyError, "params is not a file"),
    (lambda f: rewrite_archive(f, imu_data_size=None), KeyError, "imu_data_size is not a file"),
    (lambda f: rewrite_archive(f, eeg_packetread_timestamps=None), KeyError,
     "eeg_packetread_timestamps is not a file"),
    (lambda f: rewrite_archive(f, eeg_data_size=np.int64(-9)), ValueError, "negative"),
    (lambda f: rewrite_archive(f, params=np.array({"num_ppg_channels": 0}, dtype=object)),
     ValueError, "must be at least 1"),
])
def test_damaged_folders_raise_clear_errors(tmp_path, capsys, damage, error, text):
    folder = str(tmp_path / "s")
    _, blocks = record(folder)
    damage(folder)
    if error is None:
        np.testing.assert_array_equal(get_study_data(folder)[0], blocks["eeg"].T)
        return
    with pytest.raises(error) as info:
        get_study_data(folder)
    assert text in str(info.value)


def test_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        get_study_data(str(tmp_path / "nowhere"))


def test_one_positional_argument(tmp_path):
    with pytest.raises(TypeError):
        get_study_data()
    with pytest.raises(TypeError):
        get_study_data(str(tmp_path), str(tmp_path))
    assert edf_writer.get_study_data is get_study_data
