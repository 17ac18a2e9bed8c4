"""The unpickler that reads a session archive's object entries (edf_writer._ArchiveUnpickler).

It is the boundary between a session folder from anywhere and the interpreter: a pickle may
name any importable callable and call it. The unpickler admits the globals numpy arrays and
plain built-in values need and refuses every other global by whichever opcode names it;
damaged and crafted streams end in an ordinary error, never in a crash, a call, or an
allocation of the size a stream merely claims.
"""
import collections
import copyreg
import io
import json
import os
import pickle
import struct
import subprocess
import sys

import numpy as np
import pytest

from crafted_pickles import Payload
from zyvratoolkit.utils import edf_writer


def load(data):
    return edf_writer._ArchiveUnpickler(io.BytesIO(data)).load()


def _unicode(text):
    data = text.encode()
    return b"\x8c" + bytes([len(data)]) + data  # SHORT_BINUNICODE


def _arg_tuple(arg):
    return _unicode(arg) + b"\x85"  # a 1-tuple of the text


# Each refused global names a callable given a text argument that would leave the marker
# file behind if the call ever ran.
def _refused_globals(marker):
    shell = f"touch {marker}"
    code = f"open({str(marker)!r}, 'w')"
    return [
        ("os", "system", shell),
        ("posix", "system", shell),
        ("subprocess", "getoutput", shell),
        ("builtins", "eval", code),
        ("builtins", "exec", code),
        ("builtins", "open", str(marker)),  # open(marker) with mode 'w' below is not needed:
        ("builtins", "getattr", code),      # refusal must come before any call at all
        ("builtins", "__import__", "os"),
        ("numpy", "load", str(marker)),
        ("numpy", "ndarray.tofile", str(marker)),
        ("numpy.lib.format", "read_array", str(marker)),
        ("pickle", "loads", code),
        ("collections", "OrderedDict.fromkeys", code),
        ("zyvratoolkit.utils.edf_writer", "_ArchiveUnpickler", code),
        ("numpy.core.multiarray", "_reconstruct.__globals__", code),
    ]


# Every opcode that names a global, each making the call `module.name(arg)`.
def _by_global(module, name, arg):  # GLOBAL, protocol 0 style, then REDUCE
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n" + _arg_tuple(arg) + b"R."


def _by_stack_global(module, name, arg):  # STACK_GLOBAL, protocol 4
    return b"\x80\x04" + _unicode(module) + _unicode(name) + b"\x93" + _arg_tuple(arg) + b"R."


def _by_inst(module, name, arg):  # INST: the class and its arguments after a mark
    return b"(" + _unicode(arg) + b"i" + module.encode() + b"\n" + name.encode() + b"\n."


def _by_obj(module, name, arg):  # OBJ: the class on the stack after a mark
    return b"(c" + module.encode() + b"\n" + name.encode() + b"\n" + _unicode(arg) + b"o."


def _by_newobj(module, name, arg):  # NEWOBJ: cls.__new__(cls, *args)
    return (b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n" + _arg_tuple(arg)
            + b"\x81.")


OPCODES = {"GLOBAL": _by_global, "STACK_GLOBAL": _by_stack_global, "INST": _by_inst,
           "OBJ": _by_obj, "NEWOBJ": _by_newobj}


@pytest.mark.parametrize("opcode", list(OPCODES))
def test_every_global_outside_the_allowed_ones_is_refused_before_any_call(tmp_path, opcode):
    marker = tmp_path / "called"
    for module, name, arg in _refused_globals(marker):
        with pytest.raises(pickle.UnpicklingError) as info:
            load(OPCODES[opcode](module, name, arg))
        assert str(info.value) == (
            f"the session archive refers to {module}.{name}, which is not allowed: an archive "
            "holds numpy arrays and plain values only"), (module, name)
        assert not marker.exists(), (module, name)


def test_a_registered_extension_code_is_refused_as_its_global(tmp_path):
    # EXT1 looks the code up in copyreg's registry, then asks find_class for the global.
    marker = tmp_path / "called"
    copyreg.add_extension("os", "system", 0xF3)
    try:
        with pytest.raises(pickle.UnpicklingError, match="refers to os.system, which is not"):
            load(b"\x80\x02\x82\xf3" + _arg_tuple(f"touch {marker}") + b"R.")
    finally:
        copyreg.remove_extension("os", "system", 0xF3)
    assert not marker.exists()
    with pytest.raises(ValueError, match="unregistered extension code 243"):
        load(b"\x80\x02\x82\xf3" + _arg_tuple("x") + b"R.")


# numpy writes an archive's object entries with protocol 4. From protocol 3 on, bytes have
# opcodes of their own (before that they are built by _codecs.encode, which is not admitted);
# protocol 5 pickles arrays through numpy's buffer functions, which are not admitted either.
PROTOCOLS = range(3, pickle.HIGHEST_PROTOCOL + 1)
ARRAY_PROTOCOLS = (3, 4)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_payload_inside_admitted_values_is_refused_at_every_protocol(tmp_path, protocol):
    marker = tmp_path / "called"
    value = np.array({"eeg_sampling_rate": 250, "x": [1, (Payload(str(marker)),)]},
                     dtype=object)
    with pytest.raises(pickle.UnpicklingError, match=r"refers to (posix|os)\.system"):
        load(pickle.dumps(value, protocol=protocol))
    assert not marker.exists()


@pytest.mark.parametrize("data,error,text", [
    (b"\x80\x02K\x01Q.", pickle.UnpicklingError, "unsupported persistent id"),  # BINPERSID
    (b"Pabc\n.", pickle.UnpicklingError, "unsupported persistent id"),         # PERSID
    (b"\x80\x02K\x01)R.", TypeError, "'int' object is not callable"),         # REDUCE an int
    (b"\x80\x02cbuiltins\nrange\n" + _arg_tuple("x") + b"R.", TypeError,      # bad arguments
     "cannot be interpreted as an integer"),
    (b"\x80\x02cbuiltins\nset\nK\x01\x85R.", TypeError, "not iterable"),
])
def test_calls_the_stream_cannot_make_end_in_ordinary_errors(data, error, text):
    with pytest.raises(error, match=text):
        load(data)


# Values the recorder's archives hold and a user's params may add, at every protocol: each
# loads as pickle.loads loads it.
PLAIN = [
    {"num_eeg_channels": 6, "eeg_sampling_rate": 250.0, "name": "Band-L", "none": None,
     "flag": True, "big": 2**80, "neg": -7, "nested": [1, (2.5, "x"), {"k": b"raw"}]},
    collections.OrderedDict([("b", 1), ("a", [2, 3])]),
    ({1, 2, 3}, frozenset({"x", "y"}), complex(1.5, -2), slice(1, 9, 2), range(3, 30, 4)),
    bytearray(b"\x00\x01 binary \xff" * 20),
]
ARRAYS = [
    np.arange(12.0).reshape(3, 4),
    np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)),
    np.zeros(3, dtype=[("a", "<i4"), ("b", "<f8", (2,))]),
    np.array([{"k": [1, 2]}, None, "s"], dtype=object),
    np.array(["2024-01-02T03:04"], dtype="datetime64[m]"),
    np.float64(0.1),
    np.int32(-5),
]


@pytest.mark.parametrize("value,protocol",
                         [(v, p) for v in PLAIN for p in PROTOCOLS]
                         + [(v, p) for v in ARRAYS for p in ARRAY_PROTOCOLS],
                         ids=lambda v: type(v).__name__ if not isinstance(v, int) else str(v))
def test_admitted_values_load_as_pickle_loads_them(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    got, want = load(data), pickle.loads(data)
    assert type(got) is type(want)
    assert repr(got) == repr(want)
    if isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.flags.f_contiguous == want.flags.f_contiguous


def test_bytearray_in_a_frame_is_read_as_pickle_reads_it():
    # Protocol 5 writes a bytearray with BYTEARRAY8; small ones sit inside a frame.
    value = [bytearray(b"abc"), bytearray(), bytearray(range(256)) * 300]
    assert load(pickle.dumps(value, protocol=5)) == value
    data = pickle.dumps(bytearray(b"abcdef"), protocol=5)
    with pytest.raises(pickle.UnpicklingError, match="pickle exhausted before end of frame"):
        load(data[:-4] + b".")


# The rest runs in a child: numpy's own code is reached with damaged states, and the child's
# address space is limited, so a stream that makes the unpickler allocate what it claims
# fails there with MemoryError instead of filling the machine.
CHILD = r"""
import io, json, os, pickle, resource, struct, sys, zipfile
import numpy as np
sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]
from recorded_sessions import record
from zyvratoolkit.utils import edf_writer
from zyvratoolkit.utils.edf_writer import get_study_data

def size_now():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
limit = size_now() + (1 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

def outcome(call):
    try:
        value = call()
        return {"loaded": repr(value)[:80]}
    except Exception as e:
        return {"error": type(e).__name__, "message": str(e)[:200]}

def load(data):
    return edf_writer._ArchiveUnpickler(io.BytesIO(data)).load()

result = {}
if sys.argv[1] == "truncated":
    for protocol in range(3, pickle.HIGHEST_PROTOCOL + 1):
        value = {"eeg_sampling_rate": 250.0, "names": ("a", "b"), "raw": bytearray(b"xyz" * 40),
                 "s": {1, 2}, "n": None}
        if protocol < 5:
            value = np.array(dict(value, bands=np.array([0.5, 4.0]), fs=np.float64(125.0)),
                             dtype=object)
        data = pickle.dumps(value, protocol=protocol)
        cuts = [outcome(lambda: load(data[:k])) for k in range(len(data))]
        result[protocol] = {"whole": outcome(lambda: load(data)), "cuts": cuts}
    # The same damage inside a session archive, through the loader.
    folder = sys.argv[3]
    record(folder)
    path = os.path.join(folder, "recording_data.npz")
    with np.load(path, allow_pickle=True) as z:
        entries = {k: z[k] for k in z.files}
    buf = io.BytesIO()
    np.lib.format.write_array(buf, entries["params"], allow_pickle=True)
    params = buf.getvalue()
    header = 10 + int.from_bytes(params[8:10], "little")
    loads = []
    for cut in (header, header + 1, header + 30, (header + len(params)) // 2, len(params) - 1):
        with zipfile.ZipFile(path, "w") as zf:
            for k, v in entries.items():
                b = io.BytesIO()
                np.lib.format.write_array(b, np.asanyarray(v), allow_pickle=True)
                zf.writestr(k + ".npy", params[:cut] if k == "params" else b.getvalue())
        loads.append(outcome(lambda: get_study_data(folder)))
    result["archive"] = loads
else:
    for name, data in json.loads(sys.argv[3]).items():
        result[name] = outcome(lambda: load(bytes.fromhex(data)))
print(json.dumps(result))
"""


def _child(kind, arg):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, kind, os.path.dirname(os.path.abspath(__file__)), arg],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"child ended with {proc.returncode}\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.splitlines()[-1])


def test_every_truncation_of_a_stream_ends_in_an_ordinary_error(tmp_path):
    result = _child("truncated", str(tmp_path / "s"))
    for protocol in PROTOCOLS:
        entry = result[str(protocol)]
        assert "loaded" in entry["whole"], entry["whole"]
        loaded = [k for k, c in enumerate(entry["cuts"]) if "loaded" in c]
        assert loaded == [], (protocol, loaded)
        # Every cut raised an Exception subclass (the child would have ended otherwise).
        assert all(c["error"] for c in entry["cuts"])
    for outcome in result["archive"]:
        assert "error" in outcome and outcome["error"] != "MemoryError", outcome


def _q(n):
    return struct.pack("<Q", n)


def _i(n):
    return struct.pack("<i", n)


_MAX = "exceeds system's maximum size of 9223372036854775807 bytes"

# Length fields far beyond the stream: each ends in pickle's own error for the stream it is,
# having read what is there and allocated nothing of the claimed size (a 16 GiB claim would
# fail with MemoryError in the child's limited address space). A frame's claimed size is
# only an upper bound to the Python unpickler, so the one-opcode frame still loads.
HUGE = {
    "BINBYTES8 2**62": (b"\x80\x04\x8e" + _q(2**62) + b"abc.", "EOFError", None),
    "BINBYTES8 2**64-1": (b"\x80\x04\x8e" + _q(2**64 - 1) + b"abc.", "UnpicklingError",
                          "BINBYTES8 " + _MAX),
    "BINUNICODE8 2**62": (b"\x80\x04\x8d" + _q(2**62) + b"abc.", "EOFError", None),
    "BYTEARRAY8 16 GiB": (b"\x80\x05\x96" + _q(2**34) + b"abc.", "EOFError", None),
    "BYTEARRAY8 2**62": (b"\x80\x05\x96" + _q(2**62) + b"abc.", "EOFError", None),
    "BYTEARRAY8 2**64-1": (b"\x80\x05\x96" + _q(2**64 - 1) + b"abc.", "UnpicklingError",
                           "BYTEARRAY8 " + _MAX),
    "BYTEARRAY8 header cut": (b"\x80\x05\x96\x01\x02", "error", "unpack requires"),
    "BINUNICODE 2**32-1": (b"\x80\x02X" + struct.pack("<I", 2**32 - 1) + b"abc.", "EOFError",
                           None),
    "BINBYTES 2**32-1": (b"\x80\x03B" + struct.pack("<I", 2**32 - 1) + b"abc.", "EOFError",
                         None),
    "BINSTRING -1": (b"\x80\x02T" + _i(-1) + b"abc.", "UnpicklingError",
                     "BINSTRING pickle has negative byte count"),
    "LONG4 2**31-1": (b"\x80\x02\x8b" + _i(2**31 - 1) + b"\xff\xff.", "EOFError", None),
    "LONG4 -5": (b"\x80\x02\x8b" + _i(-5) + b"\xff\xff.", "UnpicklingError",
                 "LONG pickle has negative byte count"),
    "LONG_BINGET 2**32-1": (b"\x80\x02j" + struct.pack("<I", 2**32 - 1) + b".",
                            "UnpicklingError", "Memo value not found at index 4294967295"),
    "FRAME 2**62": (b"\x80\x04\x95" + _q(2**62) + b"K\x01.", None, "1"),
    "array shape 2**62": (
        b"\x80\x02cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\n\x8a\x08"
        + struct.pack("<q", 2**62) + b"\x85C\x01b\x87R.", "MemoryError",
        "Unable to allocate 4.00 EiB"),
}


@pytest.fixture(scope="module")
def huge_outcomes():
    return _child("huge", json.dumps({k: v[0].hex() for k, v in HUGE.items()}))


@pytest.mark.parametrize("case", list(HUGE))
def test_huge_lengths_end_in_an_error_without_their_allocation(huge_outcomes, case):
    _, error, text = HUGE[case]
    got = huge_outcomes[case]
    if error is None:
        assert got == {"loaded": text}
        return
    assert got.get("error") == error, got
    if text is not None:
        assert text in got["message"], got
