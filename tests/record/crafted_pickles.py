"""Crafted pickles for the archive loader's tests and the child processes they start: a
payload whose unpickling would run a command, object entries as numpy writes them, and dtype
states numpy's own constructor refuses; imported under a name no other test folder uses."""
import io
import os

import numpy as np


class Payload:
    """Unpickling this would run a shell command."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def crafted_entry(obj):
    """An NPY entry holding a pickled object array, as numpy writes one."""
    buf = io.BytesIO()
    arr = np.empty((), dtype=object)
    arr[()] = obj
    np.lib.format.write_array(buf, arr, allow_pickle=True)
    return buf.getvalue()


class DtypeWithState:
    """Pickles as numpy pickles a dtype: dtype('V8', False, True), then a state update."""

    def __init__(self, state, base="V8"):
        self.state, self.base = state, base

    def __reduce__(self):
        return (np.dtype, (self.base, False, True), self.state)


class Scalar:
    """Pickles as a numpy scalar of the given dtype over the given raw bytes."""

    def __init__(self, dtype, raw):
        self.dtype, self.raw = dtype, raw

    def __reduce__(self):
        from numpy._core.multiarray import scalar
        return (scalar, (self.dtype, self.raw))


def struct_state(fields, itemsize=8, flags=16, names=None):
    return (3, "|", None, tuple(names or fields), fields, itemsize, 1, flags)


# Dtype state updates numpy's own constructor refuses, each with what the refusal names.
# Unchecked, each one makes numpy read or write outside an item: the first segfaults, the
# others read past the buffer or turn the bytes 'AAAAAAAA' into an object pointer.
CRAFTED_DTYPES = {
    "field 2**40 bytes outside the item": (
        struct_state({"a": (np.dtype("<i4"), 2**40)}), "field 'a' (offset 1099511627776"),
    "field 4096 bytes outside the item": (
        struct_state({"a": (np.dtype("<i4"), 4096)}), "field 'a' (offset 4096, 4 bytes)"),
    "field across the end of the item": (
        struct_state({"a": (np.dtype("<i4"), 6)}), "lies outside its item of 8 bytes"),
    "field before the item": (
        struct_state({"a": (np.dtype("<i4"), -8)}), "field 'a'"),
    "object field over plain bytes": (
        struct_state({"a": (np.dtype("<i8"), 0), "b": (np.dtype("O"), 0)}, flags=63),
        "overlapping object fields"),
    "subarray larger than the item": (
        (3, "|", (np.dtype("<f8"), (1000,)), None, None, 8, 8, 0),
        "whose itemsize 8 is not numpy's own (8000)"),
    "object flags on plain bytes": (
        (3, "|", None, None, None, 8, 1, 63), "flags 63 is not numpy's own (0)"),
}


def _text(t):
    data = t.encode()
    return b"X" + len(data).to_bytes(4, "little") + data


def _dtype(base):
    return b"cnumpy\ndtype\n" + _text(base) + b"\x89\x88\x87R"  # dtype(base, False, True)


# A dtype used as the field of a checked structured dtype, then given a second state
# update that grows it to 4096 bytes: changed in place, the structured dtype's field would
# reach 4 KB past its 8-byte item.
REBUILT_FIELD_PICKLE = (
    b"\x80\x02"
    + _dtype("V4") + b"q\x00" + b"0"                      # memo 0: the field's dtype
    + b"cnumpy._core.multiarray\nscalar\n"
    + _dtype("V8")
    + b"(K\x03" + _text("|") + b"N" + _text("a") + b"\x85"
    + b"}" + _text("a") + b"h\x00K\x00\x86s" + b"K\x08K\x01K\x10tb"   # field a at 0
    + b"h\x00" + b"(K\x03" + _text("|") + b"NNNM\x00\x10K\x01K\x00tb" + b"0"
    + b"C\x08AAAAAAAA\x86R."                               # scalar(V8, b"AAAAAAAA")
)
