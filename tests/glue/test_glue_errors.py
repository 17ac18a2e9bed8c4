"""Translation of C++ errors into Python exceptions: one mapping, whichever way the error
leaves C++ (the module boundary, call_core, set_python_error in a C entry point)."""
import errno
import os

import numpy as np
import pytest

from fixtures.child import run_python
from zyvratoolkit import _glue_testing as gt

WAYS = ["boundary", "call_core", "set_python_error"]

# C++ error -> the Python exception it must become.
KINDS = [
    ("ValueError", ValueError),
    ("IndexError", IndexError),
    ("TypeError", TypeError),
    ("KeyError", KeyError),
    ("ZeroDivisionError", ZeroDivisionError),
    ("OverflowError", OverflowError),
    ("LinAlgError", np.linalg.LinAlgError),
    ("invalid_argument", ValueError),
    ("domain_error", ValueError),
    ("length_error", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("runtime_error", RuntimeError),
    ("bad_alloc", MemoryError),
]


def translated(way, kind, message="", code=0, path=b""):
    """The Python exception instance the C++ error `kind` becomes on the way `way`."""
    if way == "boundary":
        with pytest.raises(BaseException) as info:
            gt.raise_at_boundary(kind, message, code, path)
        return info.value
    if way == "call_core":
        return gt.through_call_core(kind, message, code, path)
    return gt.through_set_python_error(kind, message, code, path)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind, expected", KINDS)
def test_each_error_becomes_its_python_exception(way, kind, expected):
    exc = translated(way, kind, "the message")
    assert type(exc) is expected
    if kind == "KeyError":
        assert exc.args == ("the message",)  # KeyError keeps the text as its key
    elif kind != "bad_alloc":
        assert str(exc) == "the message"


@pytest.mark.parametrize("way", WAYS)
def test_linalg_error_is_numpys_and_a_value_error(way):
    exc = translated(way, "LinAlgError", "Singular matrix")
    assert isinstance(exc, np.linalg.LinAlgError) and isinstance(exc, ValueError)
    assert str(exc) == "Singular matrix"


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize(
    "code, subclass",
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EACCES, PermissionError),
        (errno.EEXIST, FileExistsError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ENOSPC, OSError),
        (errno.EFBIG, OSError),
    ],
)
def test_os_error_is_the_subclass_for_its_errno_with_path(way, code, subclass):
    exc = translated(way, "OSError", code=code, path=b"/tmp/some dir/file.bin")
    assert type(exc) is subclass
    assert exc.errno == code
    assert exc.strerror == os.strerror(code)
    assert exc.filename == "/tmp/some dir/file.bin"
    assert str(exc) == f"[Errno {code}] {os.strerror(code)}: '/tmp/some dir/file.bin'"


@pytest.mark.parametrize("way", WAYS)
def test_os_error_path_that_is_not_utf8_decodes_as_the_os_does(way):
    raw = b"/tmp/caf\xe9.bin"
    exc = translated(way, "OSError", code=errno.ENOENT, path=raw)
    assert exc.filename == os.fsdecode(raw)
    assert os.fsencode(exc.filename) == raw


def test_unknown_cpp_exception_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="unknown exception"):
        gt.raise_at_boundary("unknown")
    assert type(gt.through_set_python_error("unknown")) is RuntimeError


@pytest.mark.parametrize(
    "code, path, subclass",
    [
        (errno.ENOENT, "/no/such/file", FileNotFoundError),
        (errno.EACCES, "locked.bin", PermissionError),
        (errno.EIO, "disk.bin", OSError),
    ],
)
def test_raise_os_error_from_errno_and_path(code, path, subclass):
    with pytest.raises(OSError) as info:
        gt.raise_os_error(code, path)
    assert type(info.value) is subclass
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        code, os.strerror(code), path)


def test_raise_os_error_keeps_the_path_object():
    import pathlib

    path = pathlib.Path("/x/y")
    with pytest.raises(FileNotFoundError) as info:
        gt.raise_os_error(errno.ENOENT, path)
    assert info.value.filename is path


def test_call_core_passes_python_errors_unchanged():
    err = LookupError("from Python")

    def fails():
        raise err

    with pytest.raises(LookupError) as info:
        gt.call_core(fails)
    assert info.value is err


def test_call_core_returns_the_result():
    marker = object()
    assert gt.call_core(lambda: marker) is marker
    assert gt.call_core_value(21) == 42


def test_one_translator_serves_every_module():
    # The translator is registered by whichever module is initialised first; a C++ error
    # thrown in another module must still come out as its Python exception.
    code = (
        "import numpy as np\n"
        "import zyvratoolkit.utils.params\n"
        "from zyvratoolkit import _glue_testing as gt\n"
        "try:\n"
        "    gt.raise_at_boundary('LinAlgError', 'Singular matrix')\n"
        "except np.linalg.LinAlgError as e:\n"
        "    print('LinAlgError', e)\n"
        "try:\n"
        "    gt.raise_at_boundary('OSError', code=2, path=b'/nowhere')\n"
        "except FileNotFoundError as e:\n"
        "    print('FileNotFoundError', e.filename)\n"
    )
    out = run_python(code)
    assert out.stdout.splitlines() == ["LinAlgError Singular matrix",
                                       "FileNotFoundError /nowhere"]
