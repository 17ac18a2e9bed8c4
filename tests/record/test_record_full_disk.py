"""A full disk during a recording: appends and saves fail with an error the caller can catch,
lose nothing already recorded, leave no partial file, and work again once space is free.

Each case runs in a child process, so a SIGBUS is a failing test rather than a dead run. The
disk is a small tmpfs mounted in a private mount namespace of the child (root); where that
is not possible, a file-size limit (RLIMIT_FSIZE) stands in for it: the error is then EFBIG
rather than ENOSPC, but every other promise is the same.
"""
import errno
import functools
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs the child inside its own mount namespace with a 256 KiB tmpfs on the folder; the
# mount disappears with the child.
MOUNT = ('mount -t tmpfs -o size=256k zyvra-full-disk "$0" || exit 97\n'
         'exec "$@"')

CHILD_PRELUDE = textwrap.dedent("""
    import errno, json, os, resource, signal, sys
    import numpy as np
    from zyvratoolkit.RawStream.Experiment import Experiment

    mode, disk = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG as an error, not a signal
    FILLER = os.path.join(disk, "filler")

    def fill(limit):
        '''No room for anything beyond `limit` bytes of a file (rlimit) or at all (tmpfs).'''
        if mode == "rlimit":
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            return
        fd = os.open(FILLER, os.O_WRONLY | os.O_CREAT)
        chunk = b"x" * 4096
        try:
            while True:
                os.write(fd, chunk)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        finally:
            os.close(fd)

    def free():
        if mode == "rlimit":
            resource.setrlimit(resource.RLIMIT_FSIZE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        else:
            os.remove(FILLER)

    def read(path):
        with open(path, "rb") as f:
            return f.read()
""")


@functools.lru_cache(maxsize=None)
def tmpfs_mountable():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            MOUNT, "/mnt", "true"], capture_output=True, timeout=60)
    return probe.returncode == 0


def run_child(tmp_path, body, *args, preload=None):
    """Runs CHILD_PRELUDE + body; returns (mode, completed process)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    cmd = [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)]
    if tmpfs_mountable():
        mode = "tmpfs"
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT, str(disk),
               *cmd, mode, str(disk), *args]
    else:
        mode = "rlimit"
        cmd = [*cmd, mode, str(disk), *args]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [p for p in sys.path if p] + [HERE]))
    if preload:
        env["LD_PRELOAD"] = preload
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode != 97, "tmpfs mount failed after the probe succeeded"
    assert proc.returncode == 0, (
        f"child ended with {proc.returncode} (negative: killed by that signal)\n"
        f"{proc.stdout}\n{proc.stderr}")
    return mode, proc


def full_disk_errno(mode):
    return errno.ENOSPC if mode == "tmpfs" else errno.EFBIG


APPEND_CHILD = """
    stream, when = sys.argv[3], sys.argv[4]
    folder = os.path.join(disk, "session")
    e = Experiment(experiment_id=folder)
    cols = {"eeg": 6, "ppg": 3, "imu": 3, "hr": 1, "spo2": 1}[stream]
    path = os.path.join(folder, stream + ".dat")
    rng = np.random.default_rng(1)

    def append(k, rows):
        if stream == "eeg":
            e.add_eeg_data(rng.normal(0, 300, (rows, 6)), 1.7e9 + k, k)
        elif stream in ("ppg", "imu"):
            getattr(e, "add_%s_data" % stream)(rng.normal(0, 300, (rows, cols)), 1.7e9 + k)
        else:
            getattr(e, "add_%s_data" % stream)(60 + k % 30, 1.7e9 + k, 0)

    def stored():
        if stream in ("hr", "spo2"):
            return len(getattr(e, stream + "_packetread_timestamps"))
        return getattr(e, stream + "_data_size")

    if when == "after earlier blocks":
        # Vital rows are 8 bytes: 512 of them end exactly at a page, so the next row needs
        # a new block of the disk.
        for k in range(512 if stream in ("hr", "spo2") else 3):
            append(k, 9)
    before = read(path)
    size = stored()
    print("READY", flush=True)
    fill(len(before))
    try:
        append(1000, 200)   # 200 rows: several pages, none of them backed yet
        outcome = None
    except OSError as err:
        outcome = err.errno
    after = read(path)
    size_after = stored()
    view = np.array(getattr(e, stream + "_data"))
    free()
    append(1001, 200)
    final = read(path)
    print(json.dumps({
        "errno": outcome, "size": size, "size_after": size_after, "kept": after == before,
        "view_rows": len(view), "final_rows": len(final) // (8 * cols),
        "final_prefix_kept": final[: len(before)] == before or size == 0,
        "final_size": stored()}))
"""


@pytest.mark.parametrize("when", ["first append", "after earlier blocks"])
@pytest.mark.parametrize("stream", ["eeg", "imu", "ppg", "hr", "spo2"])
def test_append_on_a_full_disk_raises_and_loses_nothing(tmp_path, stream, when):
    mode, proc = run_child(tmp_path, APPEND_CHILD, stream, when)
    result = json.loads(proc.stdout.splitlines()[-1])
    vitals = stream in ("hr", "spo2")
    added = 1 if vitals else 200
    if vitals and when == "first append":
        # The zero row's space was reserved when the file was made, and the first row goes
        # over it: nothing more is needed, so the packet is recorded on the full disk.
        assert result["errno"] is None and result["size_after"] == 1, proc.stdout
        assert result["final_size"] == 2 and result["final_rows"] == 2
        return
    assert result["errno"] == full_disk_errno(mode), proc.stdout
    # The recorder's usual report: one printed line with the stream's prefix and the error.
    prefix = {"eeg": "EEG", "imu": "IMU", "ppg": "PPG", "hr": "HR", "spo2": "SpO2"}[stream]
    lines = proc.stdout.splitlines()
    failed = lines[lines.index("READY") + 1]
    assert failed.startswith(f"Error adding {prefix} data: [Errno {result['errno']}] ")
    assert failed.endswith(f"{stream}.dat'")
    assert result["size_after"] == result["size"]
    assert result["kept"], "the sample file changed though the append failed"
    # The stream keeps recording into its old mapping until an append succeeds.
    assert result["view_rows"] == max(result["size"], 1)
    # Space freed: the next append goes on behind the stored rows.
    assert result["final_size"] == result["size"] + added
    assert result["final_rows"] == result["final_size"]
    assert result["final_prefix_kept"]


NO_FALLOCATE = """
#include <errno.h>
#include <sys/types.h>
/* A file system that cannot reserve space ahead of writing. */
int fallocate(int fd, int mode, off_t offset, off_t len) { errno = EOPNOTSUPP; return -1; }
int fallocate64(int fd, int mode, off_t offset, off_t len) { errno = EOPNOTSUPP; return -1; }
"""


@pytest.mark.parametrize("stream,when", [("eeg", "after earlier blocks"),
                                         ("hr", "after earlier blocks")])
def test_without_fallocate_the_space_is_reserved_by_writing(tmp_path, stream, when):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the fallocate stand-in")
    (tmp_path / "nofalloc.c").write_text(NO_FALLOCATE)
    shim = str(tmp_path / "nofalloc.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", shim, str(tmp_path / "nofalloc.c")],
                   check=True, capture_output=True, timeout=120)
    mode, proc = run_child(tmp_path, APPEND_CHILD, stream, when, preload=shim)
    result = json.loads(proc.stdout.splitlines()[-1])
    # EOPNOTSUPP would mean the refusal was passed on instead of writing the bytes.
    assert result["errno"] == full_disk_errno(mode), proc.stdout
    assert result["size_after"] == result["size"] and result["kept"]
    added = 1 if stream == "hr" else 200
    assert result["final_size"] == result["final_rows"] == result["size"] + added
    assert result["final_prefix_kept"]


CREATE_CHILD = """
    fill(0)
    try:
        Experiment(experiment_id=os.path.join(disk, "session"))
        outcome = None
    except OSError as err:
        outcome = err.errno
    print(json.dumps({"errno": outcome}))
"""


def test_recorder_on_a_full_disk_fails_to_start(tmp_path):
    # Every mapped byte has its space: a zero row that could not be backed is an error now,
    # not a fault later when the row is read or written.
    mode, proc = run_child(tmp_path, CREATE_CHILD)
    assert json.loads(proc.stdout.splitlines()[-1]) == {"errno": full_disk_errno(mode)}
    assert proc.stdout.splitlines()[1].startswith(
        f"Error initializing EEG data: [Errno {full_disk_errno(mode)}] ")


SAVE_CHILD = """
    folder = os.path.join(disk, "session")
    e = Experiment(params={"note": "x" * 3000}, experiment_id=folder)
    e.add_eeg_data(np.ones((9, 6)), 1.7e9, 0)
    e.save_data()
    archive = os.path.join(folder, "recording_data.npz")
    good = read(archive)
    for k in range(2000):   # a bigger archive than the one on disk
        e.add_event_timestamp(float(k))
    fill(len(good))
    try:
        e.save_data()
        outcome = None
    except OSError as err:
        outcome = err.errno
    left = sorted(os.listdir(folder))
    kept = read(archive) == good
    free()
    e.save_data()
    with np.load(archive, allow_pickle=True) as z:
        events = len(z["event_timestamps"])
    print(json.dumps({"errno": outcome, "left": left, "kept": kept, "events": events,
                      "after": sorted(os.listdir(folder))}))
"""


def test_failed_save_on_a_full_disk_leaves_no_partial_file(tmp_path):
    mode, proc = run_child(tmp_path, SAVE_CHILD)
    result = json.loads(proc.stdout.splitlines()[-1])
    files = ["eeg.dat", "hr.dat", "imu.dat", "ppg.dat", "recording_data.npz", "spo2.dat"]
    assert result["errno"] == full_disk_errno(mode)
    assert result["left"] == files  # no .recording_data.npz.partial
    assert result["kept"], "the previous archive changed"
    assert result["events"] == 2000 and result["after"] == files
