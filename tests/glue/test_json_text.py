"""json.dumps' text made by the glue: byte for byte json.dumps(value, indent=...) for the
values it writes itself, and None (json.dumps then writes or raises) for the rest."""
import collections
import enum
import json
import math
import struct

import numpy as np
import pytest

from zyvratoolkit import _glue_testing as gt
from zyvratoolkit.utils.misc_utils import NumpyEncoder


class Level(enum.IntEnum):
    HIGH = 3


class Text(str):
    pass


class Count(int):
    def __repr__(self):
        return "Count(...)"  # json writes int.__repr__, not this


FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 0.1 + 0.2, 1 / 3, 1e16, 1e15, 9999999999999998.0,
          123456789012345680.0, 1e-7, 1e-5, 1e-4, 0.0001234, 5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, 1e22, 1e100, -1e-100, 12345.678, 100.0, 2.5e-5,
          float("nan"), float("inf"), -math.inf]

VALUES = [
    {},
    [],
    (),
    {"start_time": "1700000000.125", "update_counts": {"1s": 1, "2s": 0, "5s": 0, "30s": 0}},
    {"a": [1, 2.5, {"x": None, "y": [True, False, []]}], "b": {}, "c": ({"d": ()},)},
    FLOATS,
    {"name": "Zoë ✓", "emoji": "😀 and \U0010ffff", "lone": "\ud800 \udfff",
     "control": "\x00\x01\x1f\x7f\x80\xff", "escapes": "\"\\/\b\f\n\r\t", "nul\x00key": 1},
    "top-level text ✓",
    [0, -1, 2**31, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 10**30, -(2**200)],
    {1.5: "float key", True: "true", False: "false", None: "null", 7: "int", -2**70: "big",
     float("nan"): "nan key", -0.0: "negative zero"},
    {Text("sub"): Text("class ✓"), "level": Level.HIGH, "count": Count(5),
     "f64": np.float64(0.1), "f64nan": np.float64("nan")},
    [[[[[[[[[[1]]]]]]]]]],
    True,
    None,
    2.5,
]


@pytest.mark.parametrize("indent", [4, 0, 2, -1])
@pytest.mark.parametrize("value", VALUES)
def test_text_is_json_dumps(value, indent):
    expected = json.dumps(value, indent=None if indent < 0 else indent)
    assert gt.json_text(value, indent) == expected


def test_floats_read_back_and_match_repr():
    # Random bit patterns cover every exponent and digit count the shortest repr can take.
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2**64, 20000, dtype=np.uint64)
    values = [struct.unpack("<d", struct.pack("<Q", int(b)))[0] for b in bits]
    values += [float(f"1e{k}") for k in range(-320, 309)] + [2.0**k for k in range(-1074, 1024)]
    assert gt.json_text(values, -1) == json.dumps(values)


def test_default_replaces_other_objects_as_the_encoder_does():
    states = {"i": np.int64(7), "f": np.float32(0.5), "a": np.arange(4).reshape(2, 2),
              "b": np.bool_(True), "nested": [np.float32(np.nan), {"z": np.int8(-3)}]}
    encoder = NumpyEncoder(indent=4)
    assert (gt.json_text(states, 4, encoder.default)
            == json.dumps(states, cls=NumpyEncoder, indent=4))


class Loop:
    pass


def self_default(obj):
    return obj  # json: "Circular reference detected"


def failing_default(obj):
    raise TypeError("no")


def growing_default(target):
    def default(obj):
        target["late"] = 1
        return 0
    return default


cycle = []
cycle.append(cycle)
grows = {"a": Loop(), "b": 2}


LEFT = [
    (collections.OrderedDict(a=1), None),  # subclasses may order or iterate their own way
    (collections.UserList([1]), None),
    (type("L", (list,), {})([1]), None),
    (type("D", (dict,), {})(a=1), None),
    (collections.namedtuple("P", "x")(1), None),
    ({"k": Loop()}, None),  # no default: json's TypeError
    ({"k": Loop()}, failing_default),
    ({"k": Loop()}, self_default),
    ({(1, 2): "tuple key"}, None),
    ({"deep": cycle}, None),
    (10**5000, None),  # more digits than Python turns into text
    (grows, growing_default(grows)),
]


@pytest.mark.parametrize("value,default", LEFT, ids=range(len(LEFT)))
def test_left_to_json_dumps(value, default):
    assert gt.json_text(value, 4, default) is None


def test_deep_nesting_is_left_to_json_dumps():
    deep = []
    for _ in range(150):
        deep = [deep]
    assert gt.json_text(deep, 4) is None
    shallow = []
    for _ in range(60):
        shallow = [shallow]
    assert gt.json_text(shallow, 4) == json.dumps(shallow, indent=4)
