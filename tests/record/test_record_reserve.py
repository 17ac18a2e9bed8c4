"""The portable space reservation of sample files: writing zeros over the range, which the
recorder uses where the system has no reservation request of its own (anything but Linux and
macOS) or the file system refuses it. Linux always takes fallocate, so the zero-writing path is
exercised here directly through the private module _core_record."""
import errno
import os
import subprocess
import sys
import textwrap

import pytest

cr = pytest.importorskip("zyvratoolkit._core_record")


@pytest.mark.parametrize(
    "before, offset, length",
    [
        (b"", 0, 1),  # an empty file gets its first byte
        (b"", 0, 10_000),  # more than one 4 KiB chunk of zeros
        (b"abcdefgh" * 3, 24, 8_192 + 5),  # past the stored rows, chunk boundary crossed
        (b"abcdefgh" * 3, 40, 16),  # a gap after the end: the gap stays zero too
        (b"abcdefgh" * 3, 8, 8),  # inside the file: only that range is overwritten
        (b"abcdefgh", 0, 0),  # nothing asked, nothing changed
    ],
)
def test_zeros_cover_the_range_and_nothing_else(tmp_path, before, offset, length):
    path = tmp_path / "eeg.dat"
    path.write_bytes(before)
    cr.reserve_by_writing(str(path), offset, length)
    after = path.read_bytes()
    expected = bytearray(before)
    if offset + length > len(expected):
        expected.extend(b"\0" * (offset + length - len(expected)))
    expected[offset:offset + length] = b"\0" * length
    assert after == bytes(expected)


def test_missing_file_is_an_oserror_naming_it(tmp_path):
    path = tmp_path / "absent.dat"
    with pytest.raises(FileNotFoundError) as info:
        cr.reserve_by_writing(str(path), 0, 8)
    assert info.value.filename == str(path)


def test_no_room_is_an_error_not_a_crash(tmp_path):
    # A file-size limit stands in for a full disk (EFBIG instead of ENOSPC); in a child, so a
    # signal would fail the test instead of ending the run.
    path = tmp_path / "imu.dat"
    path.write_bytes(b"\1" * 4096)
    child = textwrap.dedent("""
        import errno, resource, signal, sys
        from zyvratoolkit import _core_record as cr
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
        try:
            cr.reserve_by_writing(sys.argv[1], 4096, 65536)
        except OSError as e:
            print(errno.errorcode[e.errno], e.filename == sys.argv[1])
    """)
    out = subprocess.run([sys.executable, "-c", child, str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["EFBIG", "True"]
    data = path.read_bytes()
    assert data[:4096] == b"\1" * 4096  # the stored rows are untouched
    assert len(data) <= 8192
