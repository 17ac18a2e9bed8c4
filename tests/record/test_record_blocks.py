"""Appending EEG, PPG and IMU blocks to a session's sample files."""
import gc
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from record_helpers import STREAMS, rows_of

ADD = {
    "eeg": lambda e, block, t: e.add_eeg_data(block, t, int(t * 1000)),
    "ppg": lambda e, block, t: e.add_ppg_data(block, t),
    "imu": lambda e, block, t: e.add_imu_data(block, t),
}
MESSAGE = "{} data not initialized. Make sure to properly initialize the Experiment object."


def block(rng, rows, stream):
    cols = STREAMS[stream][1]
    if stream == "imu":
        return rng.normal(0.0, 9.81, (rows, cols))  # scaled accelerations
    return rng.integers(-2**23, 2**23, (rows, cols))  # raw converter counts


@pytest.mark.parametrize("stream", ["eeg", "ppg", "imu"])
@pytest.mark.parametrize("sizes", [[9], [9, 9], [12, 13], [1, 25], [1], [25, 25, 25, 25]])
def test_blocks_are_stored_back_to_back(rec, session, stream, sizes):
    rng = np.random.default_rng(len(sizes) * 31 + sizes[0])
    blocks = [block(rng, n, stream) for n in sizes]
    for k, b in enumerate(blocks):
        ADD[stream](rec, b, 100.0 + k)
    cols = STREAMS[stream][1]
    total = sum(sizes)
    assert os.path.getsize(os.path.join(session, STREAMS[stream][0])) == total * cols * 8
    np.testing.assert_array_equal(rows_of(session, stream), np.vstack(blocks).astype(float))
    assert getattr(rec, f"{stream}_data_size") == total
    assert getattr(rec, f"{stream}_data").shape == (total, cols)
    assert getattr(rec, f"{stream}_old_num_channels") == cols
    assert getattr(rec, f"{stream}_packetread_timestamps") == [100.0 + k for k in range(len(sizes))]
    if stream == "eeg":
        assert rec.eeg_sampled_per_packet == sizes
        assert rec.eeg_fw_packet_timestamps == [int((100.0 + k) * 1000) for k in range(len(sizes))]


def test_eeg_counts_read_back_exactly(rec, session):
    # 24-bit converter counts and their extremes are exact in 64-bit floats.
    counts = np.array([[-2**23, 2**23 - 1, 0, 1, -1, 123456]] * 9, dtype=np.int64)
    rec.add_eeg_data(counts, 1.0, 7)
    assert rows_of(session, "eeg").tolist() == counts.astype(float).tolist()


@pytest.mark.parametrize("data", [
    [[1, 2, 3]] * 12,                               # nested lists
    np.arange(36, dtype=np.int32).reshape(12, 3),   # another integer type
    np.asfortranarray(np.arange(36.0).reshape(12, 3)),
    np.arange(72.0).reshape(12, 6)[:, ::2],         # strided view
    np.arange(36, dtype=np.float32).reshape(12, 3),
])
def test_any_rows_by_channels_block_is_converted(rec, session, data):
    rec.add_ppg_data(data, 5.0)
    np.testing.assert_array_equal(rows_of(session, "ppg"), np.asarray(data, dtype=float))
    assert rec.ppg_data_size == 12


def test_earlier_views_stay_valid_and_unchanged(rec, session):
    rng = np.random.default_rng(0)
    first = block(rng, 9, "eeg")
    rec.add_eeg_data(first, 1.0, 1)
    view = rec.eeg_data[: rec.eeg_data_size]
    whole = rec.eeg_data
    for k in range(200):
        rec.add_eeg_data(block(rng, 9, "eeg"), 2.0 + k, 2 + k)
    gc.collect()
    np.testing.assert_array_equal(view, first)
    np.testing.assert_array_equal(whole, first)
    assert rec.eeg_data is not whole
    del rec
    gc.collect()
    np.testing.assert_array_equal(view, first)


def test_mapping_shows_what_was_stored(rec):
    b = np.arange(54.0).reshape(9, 6)
    rec.add_eeg_data(b, 1.0, 1)
    rec.add_eeg_data(b + 54, 1.1, 2)
    np.testing.assert_array_equal(rec.eeg_data, np.arange(108.0).reshape(18, 6))


def test_empty_block_on_an_empty_stream_keeps_the_zero_row(rec, session):
    mapping = rec.eeg_data
    rec.add_eeg_data(np.zeros((0, 6)), 1.0, 10)
    assert rec.eeg_data is mapping
    assert os.path.getsize(os.path.join(session, "eeg.dat")) == 48
    assert rec.eeg_data_size == 0
    assert rec.eeg_sampled_per_packet == [0]
    assert rec.eeg_packetread_timestamps == [1.0] and rec.eeg_fw_packet_timestamps == [10]
    b = np.full((9, 6), 4.0)
    rec.add_eeg_data(b, 2.0, 11)
    np.testing.assert_array_equal(rows_of(session, "eeg"), b)


def test_empty_block_on_a_recording_stream_changes_no_rows(rec, session):
    b = np.full((13, 3), 2.0)
    rec.add_ppg_data(b, 1.0)
    rec.add_ppg_data(np.zeros((0, 3)), 2.0)
    np.testing.assert_array_equal(rows_of(session, "ppg"), b)
    assert rec.ppg_data_size == 13
    assert rec.ppg_packetread_timestamps == [1.0, 2.0]


def test_block_of_too_many_columns_is_reported_and_loses_nothing(rec, session, capsys):
    good = np.full((12, 3), 1.0)
    rec.add_ppg_data(good, 1.0)
    with pytest.raises(ValueError) as info:
        rec.add_ppg_data(np.ones((13, 4)), 2.0)
    assert capsys.readouterr().out == f"Error adding PPG data: {info.value}\n"
    assert "broadcast" in str(info.value)
    assert rec.ppg_data_size == 12 and rec.ppg_packetread_timestamps == [1.0]
    assert os.path.getsize(os.path.join(session, "ppg.dat")) == 25 * 24  # rows reserved
    np.testing.assert_array_equal(rows_of(session, "ppg")[:12], good)
    nxt = np.full((13, 3), 5.0)
    rec.add_ppg_data(nxt, 3.0)
    assert os.path.getsize(os.path.join(session, "ppg.dat")) == 25 * 24
    np.testing.assert_array_equal(rows_of(session, "ppg"), np.vstack([good, nxt]))
    assert rec.ppg_packetread_timestamps == [1.0, 3.0]


@pytest.mark.parametrize("stream", ["eeg", "ppg", "imu"])
def test_removed_file_reports_every_call(rec, session, capsys, stream):
    rng = np.random.default_rng(1)
    first = block(rng, 9, stream)
    ADD[stream](rec, first, 1.0)
    mapping = getattr(rec, f"{stream}_data")
    path = os.path.join(session, STREAMS[stream][0])
    os.remove(path)
    for t in (2.0, 3.0):
        with pytest.raises(FileNotFoundError) as info:
            ADD[stream](rec, block(rng, 9, stream), t)
        label = stream.upper()
        assert capsys.readouterr().out == f"Error adding {label} data: {info.value}\n"
        assert str(info.value) == f"[Errno 2] No such file or directory: '{path}'"
    assert getattr(rec, f"{stream}_data") is mapping
    assert getattr(rec, f"{stream}_data_size") == 9
    assert getattr(rec, f"{stream}_packetread_timestamps") == [1.0]
    np.testing.assert_array_equal(mapping, first)
    # The other streams go on recording.
    other = "imu" if stream != "imu" else "eeg"
    ADD[other](rec, block(rng, 9, other), 4.0)
    assert getattr(rec, f"{other}_data_size") == 9


@pytest.mark.parametrize("stream", ["eeg", "ppg", "imu"])
def test_stream_without_mapping_raises_attribute_error(rec, capsys, stream):
    delattr(rec, f"{stream}_data")
    with pytest.raises(AttributeError, match=f"^{MESSAGE.format(stream.upper())}$"):
        ADD[stream](rec, np.ones((9, STREAMS[stream][1])), 1.0)
    assert capsys.readouterr().out == ""
    assert getattr(rec, f"{stream}_packetread_timestamps") == []
    for other in set(ADD) - {stream}:
        ADD[other](rec, np.ones((9, STREAMS[other][1])), 1.0)
        assert getattr(rec, f"{other}_data_size") == 9


@pytest.mark.parametrize("bad", [3.5, np.float64(2.0), None])
def test_block_without_rows_fails_before_anything_is_printed(rec, session, capsys, bad):
    with pytest.raises((TypeError, IndexError)):
        rec.add_imu_data(bad, 1.0)
    assert capsys.readouterr().out == ""
    assert os.path.getsize(os.path.join(session, "imu.dat")) == 24
    assert rec.imu_packetread_timestamps == [] and rec.imu_data_size == 0


@pytest.mark.parametrize("call", [
    lambda e: e.add_eeg_data(np.ones((9, 6)), 1.0),
    lambda e: e.add_ppg_data(np.ones((9, 3))),
    lambda e: e.add_imu_data(np.ones((9, 3)), 1.0, 2.0),
    lambda e: e.add_imu_data(data=np.ones((9, 3)), time=1.0),
])
def test_wrong_arguments_raise_type_error(rec, call):
    with pytest.raises(TypeError):
        call(rec)
    assert rec.eeg_data_size == rec.ppg_data_size == rec.imu_data_size == 0


def test_keyword_arguments(rec, session):
    rec.add_eeg_data(data=np.ones((9, 6)), pc_timestamp=1.5, timestamp=99)
    rec.add_imu_data(data=np.ones((25, 3)), timestamp=2.5)
    rec.add_ppg_data(timestamp=3.5, data=np.ones((12, 3)))
    assert (rec.eeg_fw_packet_timestamps, rec.imu_packetread_timestamps,
            rec.ppg_packetread_timestamps) == ([99], [2.5], [3.5])


FAILED_MAPPING_CHILD = textwrap.dedent("""
    import gc, resource, sys
    import numpy as np
    from zyvratoolkit.RawStream.Experiment import Experiment

    folder = sys.argv[1]
    e = Experiment(experiment_id=folder)
    big = np.arange(6 * 1_500_000, dtype=np.float64).reshape(-1, 6)   # 72 MB of samples
    e.add_eeg_data(big, 1.0, 1)
    del big
    gc.collect()
    held = e.eeg_data
    # More rows than the file's current mapping has room for, so the block needs a new one.
    too_many = np.full((1_600_000, 6), -1.0)
    vm = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize")][0]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the interpreter but not for a second mapping of the whole file.
    resource.setrlimit(resource.RLIMIT_AS, (vm + 40 * 2**20, hard))
    try:
        e.add_eeg_data(too_many, 2.0, 2)
    except OSError as exc:
        print("raised", exc.errno)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("same mapping", e.eeg_data is held, e.eeg_data_size, len(e.eeg_packetread_timestamps))
    e.add_eeg_data(np.full((9, 6), 7.0), 3.0, 3)
    print("after", e.eeg_data_size, e.eeg_packetread_timestamps)
""")


def test_failed_mapping_loses_one_block_not_the_session(session):
    proc = subprocess.run([sys.executable, "-c", FAILED_MAPPING_CHILD, session],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[1].startswith("Error adding EEG data: [Errno 12]")
    assert lines[2:] == ["raised 12", "same mapping True 1500000 1",
                         "after 1500009 [1.0, 3.0]"]
    rows = rows_of(session, "eeg")
    assert rows.shape == (1_500_009, 6)
    np.testing.assert_array_equal(rows[:3], np.arange(18.0).reshape(3, 6))
    assert rows[1_499_999, 5] == 6 * 1_500_000 - 1
    assert (rows[1_500_000:] == 7.0).all()


def test_views_taken_by_another_thread_while_recording(rec):
    # The stream acquisition's readers take views of the first stored-size rows while the
    # pump appends; every view must show exactly the rows recorded before it was taken.
    import threading

    blocks = [np.full((9, 6), float(k)) for k in range(1500)]
    expected = np.vstack(blocks)
    done = threading.Event()
    problems = []

    def reader():
        views = []
        while not done.is_set():
            size = rec.eeg_data_size
            view = rec.eeg_data[:size]
            if view.shape[0] < size:
                problems.append(("short mapping", size, view.shape))
            views.append((size, view))
            if len(views) > 50:
                views.pop(0)
            for n, v in views[-5:]:
                if not np.array_equal(v[:n], expected[:n]):
                    problems.append(("changed", n))
        for n, v in views:
            if not np.array_equal(v[:n], expected[:n]):
                problems.append(("changed at end", n))

    t = threading.Thread(target=reader)
    t.start()
    try:
        for k, b in enumerate(blocks):
            rec.add_eeg_data(b, float(k), k)
    finally:
        done.set()
        t.join()
    assert problems == []
    np.testing.assert_array_equal(rec.eeg_data, expected)


@pytest.mark.parametrize("stream", ["eeg", "ppg", "imu"])
def test_file_put_in_place_of_the_stream_file_receives_the_next_blocks(rec, session, stream):
    # Blocks land in the file the path names when they arrive: a copy put in place of the
    # stream's file (a backup tool, a user) gets the next block, not the file it replaced,
    # which is no longer in the folder, even though the recorder's mapping of the replaced
    # file still has room.
    rng = np.random.default_rng(3)
    first, second, third = (block(rng, 9, stream) for _ in range(3))
    ADD[stream](rec, first, 1.0)
    held = getattr(rec, f"{stream}_data")
    path = os.path.join(session, STREAMS[stream][0])
    shutil.copyfile(path, path + ".copy")
    os.replace(path + ".copy", path)
    ADD[stream](rec, second, 2.0)
    ADD[stream](rec, third, 3.0)
    expected = np.vstack([first, second, third]).astype(np.float64)
    np.testing.assert_array_equal(rows_of(session, stream), expected)
    np.testing.assert_array_equal(getattr(rec, f"{stream}_data"), expected)
    np.testing.assert_array_equal(held, first)  # a view taken before stays as it was


def test_arrays_stay_views_of_the_file_across_many_blocks(rec, session):
    # Hundreds of blocks grow the file through mappings made ahead of its end; every array
    # the recorder hands out shows exactly the rows stored when it was made, and the file
    # holds them all.
    rng = np.random.default_rng(4)
    blocks = [rng.normal(0, 50, (9, 6)) for _ in range(3000)]  # 1.3 MB: several mappings
    kept = []
    for k, b in enumerate(blocks):
        rec.add_eeg_data(b, float(k), k)
        if k % 500 == 0:
            kept.append((k + 1, rec.eeg_data))
    expected = np.vstack(blocks)
    np.testing.assert_array_equal(rows_of(session, "eeg"), expected)
    np.testing.assert_array_equal(rec.eeg_data, expected)
    for n, arr in kept:
        assert arr.shape == (9 * n, 6)
        np.testing.assert_array_equal(arr, expected[:9 * n])


@pytest.mark.parametrize("stream", ["eeg", "ppg", "imu"])
@pytest.mark.parametrize("extra", [8, 4096 * 3 + 5])
def test_bytes_written_past_the_rows_are_cut_at_the_next_block(rec, session, stream, extra):
    # The next block lands right after the stored rows, and the file ends with it: bytes
    # another program appended (a stray write, a tool) do not stay behind as rows.
    rng = np.random.default_rng(extra)
    first, second = block(rng, 9, stream), block(rng, 9, stream)
    ADD[stream](rec, first, 1.0)
    path = os.path.join(session, STREAMS[stream][0])
    with open(path, "ab") as f:
        f.write(b"\xff" * extra)
    ADD[stream](rec, second, 2.0)
    cols = STREAMS[stream][1]
    assert os.path.getsize(path) == 18 * cols * 8
    expected = np.vstack([first, second]).astype(np.float64)
    np.testing.assert_array_equal(rows_of(session, stream), expected)
