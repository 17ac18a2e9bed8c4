"""A wrong call of a function bound as a fast call raises the TypeError a def of the same
parameters raises on the running interpreter, word for word: too few arguments, too many, an
unknown keyword, a keyword given twice, and their combinations, for module functions (no
self to count), methods called on an instance or on their class, and method descriptors.
Each expected message comes from a pure-Python function of the same name and parameters
called the same way, so the interpreter's own wording (which changes between versions) is
the reference."""
import importlib

import pytest

# Far from every parameter name, so that no interpreter suggests one in its message.
UNKNOWN = "no_such_argument_here"


def import_attr(path):
    """The object at a dotted path: a module, then attributes (a class, then its method)."""
    parts = path.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for name in parts[cut:]:
            obj = getattr(obj, name)
        return obj
    raise ImportError(path)


def instance_of(path, *args):
    return lambda: import_attr(path)(*args)


def a_filter():
    from zyvratoolkit.utils import SlidingFilters_focus as sff

    return sff.WindowIIRNotchFilter(50, 30, 125)


def a_descriptor_subclass():
    from zyvratoolkit import _arrays_testing as at

    return type("Sub", (at.FastDescriptors,), {})()


# (id, how to get our callable, its qualified name, the parameters of the def it stands for).
# `self` heads the parameters when the callable is a method reached through its class, so the
# caller passes it; a method reached through an instance has it bound already.
TARGETS = [
    ("gaze_finder.detect_gaze",
     lambda: import_attr("zyvratoolkit.STATE.algorithms.gaze_finder.detect_gaze"),
     "detect_gaze",
     "eogl, eogr, fs, group_endpoints, groupings, prev_endpoint_timestamp, window_time_offset=0, "
     "min_dist_from_prev=0.75, min_duration=0.25, max_duration=3.0, min_threshold_amp=100, "
     "max_threshold_amp=250, soft_zc_threshold=0"),
    ("gesture.detect_gaze",
     lambda: import_attr("zyvratoolkit.STATE.algorithms.gesture.detect_gaze"),
     "detect_gaze",
     "eogl, eogr, fs, group_endpoints=[], groupings=[], prev_endpoint_timestamp=0, "
     "window_time_offset=0, min_dist_from_prev=0.75, min_duration=0.25, max_duration=3.0, "
     "min_threshold_amp=100, max_threshold_amp=250, soft_zc_threshold=0"),
    ("SlidingFilters._filter_in_turn",
     lambda: import_attr("zyvratoolkit.utils.SlidingFilters._filter_in_turn"),
     "_filter_in_turn", "chains, windows"),
    ("SlidingFilters_focus._filter_in_turn",
     lambda: import_attr("zyvratoolkit.utils.SlidingFilters_focus._filter_in_turn"),
     "_filter_in_turn", "chains, windows"),
    ("feature_maker.imu_feature_maker",
     lambda: import_attr("zyvratoolkit.STATE.algorithms.feature_maker.imu_feature_maker"),
     "imu_feature_maker", "time_embedding, posture, movement_score, breath_rate"),
    ("sleep_helpers.preprocess_data_online",
     lambda: import_attr("zyvratoolkit.STATE.algorithms.sleep_helpers.preprocess_data_online"),
     "preprocess_data_online",
     "data, fs, channels=None, filters=None, asr=None, asr_window_len_s=None"),
    ("testing.echo", lambda: import_attr("zyvratoolkit._arrays_testing.echo"),
     "echo", "first, second=None, third=None"),
    ("testing.pair", lambda: import_attr("zyvratoolkit._arrays_testing.pair"),
     "pair", "first, second"),
    ("BlinkFinder().get_blink",
     lambda: instance_of("zyvratoolkit.STATE.algorithms.eye_gesture.BlinkFinder")().get_blink,
     "BlinkFinder.get_blink", "otel_data, oter_data"),
    ("BlinkFinder.get_blink",
     lambda: import_attr("zyvratoolkit.STATE.algorithms.eye_gesture.BlinkFinder.get_blink"),
     "BlinkFinder.get_blink", "self, otel_data, oter_data"),
    ("TensorFlowLiteModelHandler.predict",
     lambda: import_attr(
         "zyvratoolkit.STATE.algorithms.focus_next.TensorFlowLiteModelHandler.predict"),
     "TensorFlowLiteModelHandler.predict", "self, features"),
    ("StreamingFLow.get_last_window",
     lambda: import_attr("zyvratoolkit.RawStream.rawstream.StreamingFLow.get_last_window"),
     "StreamingFLow.get_last_window", "self, window_in_seconds=1"),
    ("BLE_device_instance.get_data_from_imu_binary_packet",
     lambda: import_attr("zyvratoolkit.RawStream.band_radio.BLE_device_instance."
                         "get_data_from_imu_binary_packet"),
     "BLE_device_instance.get_data_from_imu_binary_packet",
     "self, packet_data, n_channels=3, scaling_factor=9.8 / 256"),
    ("WindowIIRNotchFilter().filter_data (descriptor)", lambda: a_filter().filter_data,
     "WindowIIRNotchFilter.filter_data", "x"),
    ("FastCalls().echo", lambda: instance_of("zyvratoolkit._arrays_testing.FastCalls")().echo,
     "FastCalls.echo", "first, second=None, third=None"),
    ("FastCalls.echo", lambda: import_attr("zyvratoolkit._arrays_testing.FastCalls.echo"),
     "FastCalls.echo", "self, first, second=None, third=None"),
    ("FastDescriptors().echo",
     lambda: instance_of("zyvratoolkit._arrays_testing.FastDescriptors")().echo,
     "FastDescriptors.echo", "first, second=None, third=None"),
    # The method is named after the class that defines it, not the instance's own.
    ("subclass of FastDescriptors().echo", lambda: a_descriptor_subclass().echo,
     "FastDescriptors.echo", "first, second=None, third=None"),
]


def twin(qualname, params):
    """A pure-Python def of `qualname` taking `params`, bound to an instance when the
    parameters leave self out of them (a method reached through an instance)."""
    name = qualname.rpartition(".")[2]
    bound = "." in qualname and not params.startswith("self")
    space = {}
    exec("def {}({}{}): pass".format(name, "self, " if bound else "", params), space)
    f = space[name]
    f.__qualname__ = qualname
    return f.__get__(object()) if bound else f


def parameters(params):
    """The names of the parameters and the names of the required ones."""
    names = [p.split("=")[0].strip() for p in params.split(",")]
    required = [p.strip() for p in params.split(",") if "=" not in p]
    return names, required


def wrong_calls(params):
    """(id, args, kwargs) of calls a def of these parameters refuses."""
    names, required = parameters(params)
    too_many = tuple(range(len(names) + 1))
    calls = [
        ("nothing", (), {}),
        ("too many", too_many, {}),
        ("unknown keyword", tuple(range(len(required))), {UNKNOWN: 0}),
        ("given twice", tuple(range(max(len(required), 1))), {names[0]: 0}),
        # An error about the keywords comes before one about the count.
        ("too many and unknown keyword", too_many, {UNKNOWN: 0}),
        ("too many and given twice", too_many, {names[0]: 0}),
    ]
    if len(required) >= 2:
        calls.append(("one short", tuple(range(len(required) - 1)), {}))
        calls.append(("only the last by keyword", (), {required[-1]: 0}))
    if len(required) >= 4:
        calls.append(("all but two", tuple(range(len(required) - 2)), {}))
    return calls


CASES = [
    pytest.param(get, qualname, params, args, kwargs, id="{}: {}".format(target, shape))
    for target, get, qualname, params in TARGETS
    for shape, args, kwargs in wrong_calls(params)
]


@pytest.mark.parametrize("get, qualname, params, args, kwargs", CASES)
def test_a_wrong_call_raises_what_a_def_raises(get, qualname, params, args, kwargs):
    with pytest.raises(TypeError) as want:
        twin(qualname, params)(*args, **kwargs)
    ours = get()
    with pytest.raises(TypeError) as got:
        ours(*args, **kwargs)
    assert str(got.value) == str(want.value)


def test_a_method_reached_through_its_class_takes_self_by_keyword():
    from zyvratoolkit import _arrays_testing as at

    obj = at.FastCalls()
    got = at.FastCalls.echo(first=1, self=obj)
    assert got[0] is obj and got[1] == 1
