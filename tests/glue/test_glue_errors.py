"""Translation of C++ errors into Python exceptions: one mapping, whichever way the error
leaves C++ (the module boundary, call_core, set_python_error in a C entry point)."""
import errno
import os
import subprocess
import sys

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
    ("NotImplementedError", NotImplementedError),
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


@pytest.mark.parametrize("code", [
    "Datapath already exists. Exiting.", 3, 0, None, (1, "two"),
])
def test_raise_system_exit_carries_the_code(code):
    with pytest.raises(SystemExit) as info:
        gt.raise_system_exit(code)
    assert type(info.value) is SystemExit
    assert info.value.code == code
    assert info.value.args == SystemExit(code).args


@pytest.mark.parametrize("code, status, stderr", [
    ("'Unable to find device X'", 1, "Unable to find device X"), ("4", 4, ""), ("None", 0, ""),
])
def test_system_exit_ends_the_interpreter_with_its_status(code, status, stderr):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run(
        [sys.executable, "-c", f"from zyvratoolkit import _glue_testing as gt\n"
                               f"gt.raise_system_exit({code})\n"],
        capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == status
    assert stderr in out.stderr and "Traceback" not in out.stderr


def test_raise_import_error_with_its_message():
    with pytest.raises(ImportError) as info:
        gt.raise_import_error("cannot import name 'x' from 'y'")
    assert type(info.value) is ImportError
    assert str(info.value) == "cannot import name 'x' from 'y'"


def test_import_name_as_the_from_import_statement():
    import json
    import os.path

    assert gt.import_name("json", "dumps") is json.dumps
    assert gt.import_name("os.path", "join") is os.path.join
    with pytest.raises(ImportError) as info:
        gt.import_name("json", "no_such_name")
    assert type(info.value) is ImportError
    assert str(info.value) == "cannot import name 'no_such_name' from 'json'"
    with pytest.raises(ModuleNotFoundError, match="no_such_module"):
        gt.import_name("no_such_module", "x")


class Interrupt(KeyboardInterrupt):
    pass


# error raised -> (Exception family, KeyboardInterrupt, TypeError, OSError)
CLASSES = [
    (ValueError("v"), (True, False, False, False)),
    (TypeError("t"), (True, False, True, False)),
    (FileNotFoundError(2, "missing"), (True, False, False, True)),
    (PermissionError(13, "denied"), (True, False, False, True)),
    (np.linalg.LinAlgError("singular"), (True, False, False, False)),
    (StopIteration(), (True, False, False, False)),
    (KeyboardInterrupt(), (False, True, False, False)),
    (Interrupt(), (False, True, False, False)),
    (SystemExit(1), (False, False, False, False)),
    (GeneratorExit(), (False, False, False, False)),
]


@pytest.mark.parametrize("error, expected", CLASSES, ids=lambda v: type(v).__name__)
def test_caught_errors_are_recognised_by_their_family(error, expected):
    def raiser():
        raise error

    got = gt.classify_error(raiser)
    assert (got["exception"], got["keyboard_interrupt"], got["type_error"], got["os_error"]) \
        == expected
    assert expected == (isinstance(error, Exception), isinstance(error, KeyboardInterrupt),
                        isinstance(error, TypeError), isinstance(error, OSError))


def test_no_error_is_classified_as_none():
    assert gt.classify_error(lambda: 7) is None
