"""Bad input to the signal_tools filters raises what scipy raises for the same input: the same
exception type and message (text, ragged nesting, None and other non-numbers as samples; bad
band edges, rates, quality factors and orders). Never a pybind11 internal error, and None
samples are never filtered into NaN.
"""
import numpy as np
import pytest
import scipy.signal as ss

from reference.signals import eeg_like
from zyvratoolkit.utils import signal_tools as st

FS = 125


# The functions as scipy computes them, with the module's parameter names and defaults.
def notch_filter(data, fs, stop_fs=50, Q=10):
    b, a = ss.iirnotch(stop_fs, Q, fs)
    return ss.filtfilt(b, a, data)


def butter_bandpass_filter(data, lowcut, highcut, fs, order=1):
    b, a = ss.butter(order, [lowcut, highcut], btype="band", fs=fs)
    return ss.filtfilt(b, a, data)


def butter_lowpass_filter(data, cutoff_fs, fs, order=1):
    b, a = ss.butter(order, cutoff_fs, btype="low", fs=fs)
    return ss.filtfilt(b, a, data)


def butter_highpass_filter(data, cutoff_fs, fs, order=1):
    b, a = ss.butter(order, cutoff_fs, btype="high", fs=fs)
    return ss.filtfilt(b, a, data)


def iir_bandpass_filter(data, fs, frequency_band=(1, 20), order=4):
    b, a = ss.butter(order, [f * 2.0 / fs for f in frequency_band], btype="band")
    return ss.lfilter(b, a, data)


def butter_bandpass_lfilter(data, lowcut, highcut, fs, order=5):
    nyq = 0.5 * fs
    b, a = ss.butter(order, [lowcut / nyq, highcut / nyq], btype="band")
    return ss.lfilter(b, a, data)


FILTERS = {
    "notch_filter": (notch_filter, {"fs": FS}),
    "butter_bandpass_filter": (butter_bandpass_filter, {"lowcut": 1, "highcut": 20, "fs": FS}),
    "butter_lowpass_filter": (butter_lowpass_filter, {"cutoff_fs": 20, "fs": FS}),
    "butter_highpass_filter": (butter_highpass_filter, {"cutoff_fs": 5, "fs": FS}),
    "iir_bandpass_filter": (iir_bandpass_filter, {"fs": FS}),
    "butter_bandpass_lfilter": (butter_bandpass_lfilter, {"lowcut": 1, "highcut": 20, "fs": FS}),
}


def outcome(call):
    """(exception type, message) of a failing call; None when it returns."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the point is to compare whatever is raised
        return type(e), str(e)
    return None


def ones_with(value, at, n=40):
    """n samples of 1.0 with `value` at the positions `at`, as a list."""
    x = [1.0] * n
    for i in at:
        x[i] = value
    return x


BAD_SAMPLES = {
    "text": "abc",
    "empty-text": "",
    "dict": {},
    "ragged": [[1.0] * 40, [1.0] * 39],
    "ragged-deep": [[[1.0]], [1.0, 2.0]],
    "str-array": np.array(["1.5"] * 40),
    "str-list": ["1.5"] * 40,
    "bytes-array": np.array([b"1"] * 40),
    "datetime-array": np.array(["2020-01-01"] * 40, dtype="datetime64[D]"),
    "none-list": [None] * 40,
    "none-array": np.array([None] * 40, dtype=object),
    "none-rows": [[None] * 40, [None] * 40],
    "none-first": ones_with(None, [0]),
    "none-last": ones_with(None, [39]),
    "none-inside": ones_with(None, [20]),
    "none-short": [None] * 5,
    "text-inside": ones_with("x", [20]),
    "numbers-as-objects": np.array([1.0] * 40, dtype=object),
    "complex-as-objects": np.array([1 + 1j] * 40, dtype=object),
}


def scipy_refuses_object_samples():
    b, a = ss.butter(2, 0.2)
    return outcome(lambda: ss.lfilter(b, a, np.ones(40, dtype=object))) is not None


# Samples numpy holds only as objects or datetimes. scipy before 1.14 (the newest for Python
# 3.9 is 1.13) still filtered object arrays element by element; the filters answer as current
# scipy does, so these are compared only with a scipy that refuses object samples.
OBJECT_SAMPLES = {"ragged", "ragged-deep", "datetime-array", "none-list", "none-array",
                  "none-rows", "none-first", "none-last", "none-inside", "none-short",
                  "text-inside", "numbers-as-objects", "complex-as-objects"}


@pytest.mark.parametrize("sample", BAD_SAMPLES, ids=str)
@pytest.mark.parametrize("name", FILTERS)
def test_bad_samples_raise_what_scipy_raises(name, sample):
    if sample in OBJECT_SAMPLES and not scipy_refuses_object_samples():
        pytest.skip("this scipy still filters object samples")
    reference, kwargs = FILTERS[name]
    data = BAD_SAMPLES[sample]
    expected = outcome(lambda: reference(data, **kwargs))
    assert expected is not None, "scipy accepts this input; it belongs to another table"
    assert outcome(lambda: getattr(st, name)(data, **kwargs)) == expected


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "samples",
    [
        lambda x: (x > 0).tolist(),
        lambda x: np.round(x).astype(np.int16),
        lambda x: np.round(np.abs(x)).astype(np.uint32),
        lambda x: x.astype(np.float16),
        lambda x: x.tolist(),
    ],
    ids=["bool-list", "int16", "uint32", "float16", "float-list"],
)
def test_numeric_samples_of_any_type_are_still_filtered(name, samples):
    # Booleans, integers and floats of any width are filtered as their float64 values (the
    # accuracy against scipy is the filter tables' business).
    x = samples(eeg_like(seconds=2, fs=FS))
    kwargs = FILTERS[name][1]
    ours = getattr(st, name)(x, **kwargs)
    as_doubles = getattr(st, name)(np.asarray(x, dtype=np.float64), **kwargs)
    assert ours.dtype == np.float64 and np.isfinite(ours).all()
    np.testing.assert_array_equal(ours, as_doubles)


SIGNAL = eeg_like(seconds=2, fs=FS)

BAD_PARAMETERS = [
    ("butter_bandpass_filter", {"lowcut": [1], "highcut": 20, "fs": FS}),
    ("butter_bandpass_filter", {"lowcut": "abc", "highcut": 20, "fs": FS}),
    ("butter_bandpass_filter", {"lowcut": None, "highcut": 20, "fs": FS}),
    ("butter_lowpass_filter", {"cutoff_fs": "abc", "fs": FS}),
    ("butter_lowpass_filter", {"cutoff_fs": [[1], 2], "fs": FS}),
    ("butter_lowpass_filter", {"cutoff_fs": 20, "fs": FS, "order": "abc"}),
    ("butter_lowpass_filter", {"cutoff_fs": 20, "fs": FS, "order": 2**62}),
    ("butter_lowpass_filter", {"cutoff_fs": 20, "fs": FS, "order": 10**30}),
    ("butter_lowpass_filter", {"cutoff_fs": -5, "fs": FS, "order": None}),
    ("butter_bandpass_filter", {"lowcut": 20, "highcut": 1, "fs": FS, "order": [2]}),
    ("butter_highpass_filter", {"cutoff_fs": 5, "fs": "abc"}),
    ("notch_filter", {"fs": "abc"}),
    ("notch_filter", {"fs": FS, "Q": "abc"}),
    ("notch_filter", {"fs": FS, "stop_fs": [1]}),
    ("notch_filter", {"fs": FS, "stop_fs": None}),
    ("iir_bandpass_filter", {"fs": FS, "frequency_band": ["abc", 20]}),
]


def scipy_reads_band_edges_as_floats():
    return (outcome(lambda: ss.butter(1, "abc", fs=FS)) or (None,))[0] is ValueError


@pytest.mark.parametrize("name,kwargs", BAD_PARAMETERS)
def test_bad_parameters_raise_what_scipy_raises(name, kwargs):
    edges = [kwargs.get(k) for k in ("lowcut", "highcut", "cutoff_fs")]
    if name.startswith("butter") and any(isinstance(e, str) or e is None for e in edges) \
            and not scipy_reads_band_edges_as_floats():
        # scipy before 1.14 (1.13 is the newest for Python 3.9) handed a text or None band
        # edge to numpy's arithmetic; the filters answer as current scipy does.
        pytest.skip("this scipy does not read band edges as floats")
    reference, _ = FILTERS[name]
    expected = outcome(lambda: reference(SIGNAL, **kwargs))
    assert expected is not None
    assert outcome(lambda: getattr(st, name)(SIGNAL, **kwargs)) == expected


@pytest.mark.parametrize("order", [2**31, 10**10, 2**40, 2**59])
@pytest.mark.parametrize("name", ["butter_lowpass_filter", "butter_bandpass_lfilter"])
def test_orders_too_large_for_memory_raise_memory_error(name, order):
    # scipy's own MemoryError comes from trying to allocate the poles; it is not called here,
    # since where memory is overcommitted that attempt could take the machine down.
    kwargs = {**FILTERS[name][1], "order": order}
    with pytest.raises(MemoryError):
        getattr(st, name)(SIGNAL, **kwargs)


def test_bad_band_power_samples_raise_numpys_error():
    ragged = [[1.0], [1.0, 2.0]]
    with pytest.raises(ValueError) as info:
        st.compute_band_powers(ragged, FS)
    assert outcome(lambda: np.asarray(ragged)) == (ValueError, str(info.value))
