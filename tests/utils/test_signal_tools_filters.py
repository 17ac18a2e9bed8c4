"""signal_tools filter functions and preprocessing chains against scipy.signal."""
import numpy as np
import pytest
import scipy.signal as ss

from reference.filter_accuracy import EPS, FLOOR, filtfilt_reference, rounding_bound
from reference.signals import eeg_like, scale
from zyvratoolkit.utils import SlidingFilters as sf
from zyvratoolkit.utils import signal_tools as st

FS = 125


def assert_close(ours, ref, bound=FLOOR):
    """ours within bound * scale of scipy's: FLOOR for well-conditioned filters, else the
    rounding_bound of the design (see reference/filter_accuracy.py)."""
    ours = np.asarray(ours)
    assert ours.shape == ref.shape
    assert ours.dtype == np.float64
    np.testing.assert_allclose(ours, ref, rtol=0, atol=bound * scale(ref))


@pytest.fixture(scope="module")
def eeg():
    return eeg_like(seconds=12, fs=FS)


@pytest.fixture(scope="module")
def eeg6():
    return eeg_like(seconds=8, fs=FS, channels=6, seed=3)


ZERO_PHASE = [
    # (function, extra args after data, scipy design)
    *[
        ("notch_filter", (FS,), lambda: ss.iirnotch(50, 10, FS)),
        ("notch_filter", (FS, 60, 12), lambda: ss.iirnotch(60, 12, FS)),
        ("notch_filter", (FS, 25, 5), lambda: ss.iirnotch(25, 5, FS)),
        ("notch_filter", (250.0, 50, 30), lambda: ss.iirnotch(50, 30, 250.0)),
    ],
    *[
        ("butter_bandpass_filter", (lo, hi, fs, order),
         lambda lo=lo, hi=hi, fs=fs, order=order: ss.butter(order, [lo, hi], btype="band", fs=fs))
        for lo, hi, fs in [(0.5, 35, FS), (1, 20, FS), (8, 13, FS), (0.3, 10, FS), (12, 40, FS),
                           (0.1, 0.5, 50), (0.5, 4, FS)]
        for order in (1, 2, 3, 4)
    ],
    *[
        ("butter_lowpass_filter", (cut, FS, order),
         lambda cut=cut, order=order: ss.butter(order, cut, btype="low", fs=FS))
        for cut in (5, 20, 40) for order in (1, 2, 4, 8)
    ],
    *[
        ("butter_highpass_filter", (cut, FS, order),
         lambda cut=cut, order=order: ss.butter(order, cut, btype="high", fs=FS))
        for cut in (0.5, 5, 20) for order in (1, 2, 4, 8)
    ],
]


def our_design(name, args):
    """The core's (b, a) for a signal_tools filter, as the windowed classes expose it."""
    if name == "butter_bandpass_filter":
        lo, hi, fs, order = args
        f = sf.WindowButterBandpassFilter(order, lo, hi, fs)
    else:
        cut, fs, order = args
        cls = sf.WindowButterLowpassFilter if "low" in name else sf.WindowButterHighpassFilter
        f = cls(order, cut, fs)
    return f.b, f.a


@pytest.mark.parametrize("name,args,design", ZERO_PHASE)
def test_zero_phase_filters_match_scipy_filtfilt(eeg, eeg6, name, args, design):
    b, a = design()
    # Two passes of a (b, a) recursion: ours and scipy's differ by the rounding of designs,
    # steady states and recursions, which the design's conditioning amplifies.
    bound = rounding_bound(a, passes=2)
    if bound < 1e-3:
        for x in (eeg, eeg6):
            assert_close(getattr(st, name)(x, *args), ss.filtfilt(b, a, x), bound)
        return
    # Poles this close to z = 1 leave the (b, a) form's output undetermined beyond ~bound of
    # its scale (0.1-0.5 Hz order 4, 0.5 Hz high-pass order 8): scipy's result is no
    # yardstick, so each result is held to its own coefficients run in extended precision.
    # Ours is no farther than 4x scipy's distance: both are the same recursion's rounding,
    # whose largest random-sign sum varies by up to ~3x between equally accurate runs.
    ob, oa = our_design(name, args)
    ours_err = theirs_err = 0.0
    for x in (eeg, eeg6):
        ours, theirs = getattr(st, name)(x, *args), ss.filtfilt(b, a, x)
        ours_err = max(ours_err, np.abs(ours - filtfilt_reference(ob, oa, x)).max())
        theirs_err = max(theirs_err, np.abs(theirs - filtfilt_reference(b, a, x)).max())
    assert ours_err <= 4 * theirs_err


CAUSAL = [(lo, hi, fs, order) for lo, hi, fs in [(0.5, 35, FS), (1, 20, FS), (0.3, 10, FS),
                                                   (0.5, 10, FS), (0.1, 0.7, 50), (0.5, 4, 25)]
          for order in (1, 2, 4, 5, 8)]


@pytest.mark.parametrize("lo,hi,fs,order", CAUSAL)
def test_causal_band_passes_match_scipy_lfilter(eeg, eeg6, lo, hi, fs, order):
    b, a = ss.butter(order, [lo / (0.5 * fs), hi / (0.5 * fs)], btype="band")
    bi, ai = ss.iirfilter(order, [lo * 2.0 / fs, hi * 2.0 / fs], btype="bandpass",
                          ftype="butter")
    if np.abs(np.roots(a)).max() >= 1:
        # Rounded to double, this (b, a) has a pole outside the unit circle: the output
        # grows without bound (in scipy as here) and only the design can be compared, to
        # a few ulps of its largest coefficient.
        f = sf.WindowButterBandpassFilter(order, lo, hi, fs)
        np.testing.assert_allclose(f.b, b, rtol=0, atol=8 * EPS * np.abs(b).max())
        np.testing.assert_allclose(f.a, a, rtol=0, atol=8 * EPS * np.abs(a).max())
    for x in (eeg, eeg6):
        if np.abs(np.roots(a)).max() < 1:
            # One pass of the recursion: the design's conditioning bounds the difference.
            assert_close(st.butter_bandpass_lfilter(x, lo, hi, fs, order),
                         ss.lfilter(b, a, x), rounding_bound(a))
            assert_close(st.iir_bandpass_filter(x, fs, [lo, hi], order),
                         ss.lfilter(bi, ai, x), rounding_bound(ai))
        # Same design, same causal pass: the two functions agree with each other.
        np.testing.assert_array_equal(st.iir_bandpass_filter(x, fs, [lo, hi], order),
                                      st.butter_bandpass_lfilter(x, lo, hi, fs, order))


def scipy_base(x, fs):
    for f0, q in ((60, 12), (50, 10), (25, 5)):
        x = ss.filtfilt(*ss.iirnotch(f0, q, fs), x)
    return x


def scipy_chain(name, x, fs):
    if name == "base_filter":
        return scipy_base(x, fs)
    if name == "preprocess_sqc_data":
        return ss.lfilter(*ss.butter(1, [0.5 / (0.5 * fs), 35 / (0.5 * fs)], btype="band"), x)
    if name in ("preprocess_eeg", "preprocess_eog"):
        lo, hi = (1, 20) if name == "preprocess_eeg" else (0.3, 10)
        b, a = ss.iirfilter(2, [lo * 2.0 / fs, hi * 2.0 / fs], btype="bandpass", ftype="butter")
        return ss.lfilter(b, a, scipy_base(x, fs))
    if name in ("preprocess_emg", "preprocess_alpha"):
        cut = 20 if name == "preprocess_emg" else 5
        y = ss.filtfilt(*ss.iirnotch(60, 12, fs), x)
        return ss.filtfilt(*ss.butter(2, cut, btype="high", fs=fs), y)
    raise AssertionError(name)


CHAINS = ["base_filter", "preprocess_sqc_data", "preprocess_eeg", "preprocess_eog",
          "preprocess_emg", "preprocess_alpha"]


@pytest.mark.parametrize("name", CHAINS)
@pytest.mark.parametrize("fs", [125, 250.0])
def test_chains_match_scipy_compositions(name, fs):
    x = eeg_like(seconds=6, fs=fs, channels=4, seed=11, hum_hz=60.0)
    # Every member is well-conditioned (FLOOR) but the causal band-passes of the EEG and EOG
    # chains, whose rounding bound grows as the lower edge nears 0 Hz (0.3 Hz at 250 Hz:
    # ~8e-9 of the scale).
    bound = FLOOR
    if name in ("preprocess_eeg", "preprocess_eog"):
        lo, hi = (1, 20) if name == "preprocess_eeg" else (0.3, 10)
        bound = rounding_bound(ss.iirfilter(2, [lo * 2.0 / fs, hi * 2.0 / fs],
                                            btype="bandpass", ftype="butter")[1])
    assert_close(getattr(st, name)(x, fs), scipy_chain(name, x, fs), bound)


def test_eog_gaze_chain_returns_notched_and_band_passed(eeg6):
    notched, band = st.preprocess_eog_gaze_data(eeg6, FS)
    assert_close(notched, scipy_base(eeg6, FS))
    b, a = ss.butter(2, [0.5 / 62.5, 10 / 62.5], btype="band")
    assert_close(band, ss.lfilter(b, a, scipy_base(eeg6, FS)))
    np.testing.assert_array_equal(band, st.butter_bandpass_lfilter(notched, 0.5, 10, FS, 2))


def test_chains_call_the_filters_by_their_module_names(monkeypatch, eeg):
    calls = []
    original = st.notch_filter

    def spy(data, fs, stop_fs=50, Q=10):
        calls.append((stop_fs, Q))
        return original(data, fs, stop_fs, Q)

    monkeypatch.setattr(st, "notch_filter", spy)
    st.base_filter(eeg, FS)
    assert calls == [(60, 12), (50, 10), (25, 5)]


# Every call each chain makes, in order: the filter's module name, the positional arguments
# after the data (fs or nothing) and the keywords as repr() in their order, so an int passed
# as a float, a reordered keyword or a missing one all show.
CHAIN_CALLS = {
    "base_filter": [("notch_filter", ["fs"], "stop_fs=60, Q=12"),
                    ("notch_filter", ["fs"], "stop_fs=50, Q=10"),
                    ("notch_filter", ["fs"], "stop_fs=25, Q=5")],
    "preprocess_sqc_data": [("butter_bandpass_lfilter", [],
                             "lowcut=0.5, highcut=35, fs='fs', order=1")],
    "preprocess_eeg": [("base_filter", ["fs"], ""),
                       ("iir_bandpass_filter", ["fs"], "frequency_band=[1, 20], order=2")],
    "preprocess_eog": [("base_filter", ["fs"], ""),
                       ("iir_bandpass_filter", ["fs"], "frequency_band=[0.3, 10], order=2")],
    "preprocess_eog_gaze_data": [("base_filter", ["fs"], ""),
                                 ("butter_bandpass_lfilter", [],
                                  "lowcut=0.5, highcut=10, fs='fs', order=2")],
    "preprocess_emg": [("notch_filter", ["fs"], "stop_fs=60, Q=12"),
                       ("butter_highpass_filter", [], "cutoff_fs=20, fs='fs', order=2")],
    "preprocess_alpha": [("notch_filter", ["fs"], "stop_fs=60, Q=12"),
                         ("butter_highpass_filter", [], "cutoff_fs=5, fs='fs', order=2")],
}
SPIED = ["notch_filter", "base_filter", "iir_bandpass_filter", "butter_bandpass_lfilter",
         "butter_highpass_filter"]


@pytest.mark.parametrize("chain", list(CHAIN_CALLS))
def test_chains_pass_each_filter_the_previous_output_and_their_arguments(monkeypatch, chain):
    calls, outputs, keyword_objects = [], [], []
    fs = "fs"  # passed through untouched, so a string shows where it goes

    def spy_for(name):
        def spy(data, *args, **kwargs):
            assert data is (outputs[-1] if outputs else "data")
            calls.append((name, list(args), ", ".join(f"{k}={v!r}" for k, v in kwargs.items())))
            keyword_objects.extend(v for v in kwargs.values() if isinstance(v, list))
            outputs.append(object())
            return outputs[-1]
        return spy

    for name in SPIED:
        if name != chain:
            monkeypatch.setattr(st, name, spy_for(name))
    result = getattr(st, chain)("data", fs)
    assert calls == CHAIN_CALLS[chain]
    if chain == "preprocess_eog_gaze_data":
        assert type(result) is tuple and result == tuple(outputs)
    else:
        assert result is outputs[-1]
    # A band list is a new object on every call, so a filter may keep or change it.
    outputs.clear()
    getattr(st, chain)("data", fs)
    assert len({id(x) for x in keyword_objects}) == len(keyword_objects)


def test_notch_removes_hum_and_keeps_alpha_in_phase():
    t = np.arange(5 * FS) / FS
    alpha = 20 * np.sin(2 * np.pi * 10 * t)
    y = st.notch_filter(alpha + 30 * np.sin(2 * np.pi * 50 * t), FS)
    mid = slice(FS, 4 * FS)  # away from the edges
    assert np.max(np.abs(y[mid] - alpha[mid])) < 0.2  # hum down > 40 dB, alpha unmoved


def test_every_row_is_filtered_as_its_own_channel(eeg6):
    out = st.preprocess_eeg(eeg6, FS)
    for row in range(eeg6.shape[0]):
        np.testing.assert_array_equal(out[row], st.preprocess_eeg(eeg6[row], FS))


@pytest.mark.parametrize("view", ["fortran", "strided", "reversed", "3d"])
def test_non_contiguous_and_higher_dimensional_input(eeg6, view):
    if view == "fortran":
        x = np.asfortranarray(eeg6)
    elif view == "strided":
        x = eeg6[::2, ::2]
    elif view == "reversed":
        x = eeg6[:, ::-1]
    else:
        x = eeg6.reshape(2, 3, -1)
    b, a = ss.butter(2, [1, 30], btype="band", fs=FS)
    assert_close(st.butter_bandpass_filter(x, 1, 30, FS, 2), ss.filtfilt(b, a, x))
    bi, ai = ss.iirfilter(4, [1 * 2.0 / FS, 20 * 2.0 / FS], btype="bandpass", ftype="butter")
    # Order 4 from 1 Hz: the design's conditioning bounds the difference (one pass).
    assert_close(st.iir_bandpass_filter(x, FS), ss.lfilter(bi, ai, x), rounding_bound(ai))


@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.int64, "list"])
def test_input_types_give_float64_and_leave_the_input_alone(eeg, dtype):
    x = eeg.tolist() if dtype == "list" else eeg.astype(dtype)
    before = np.array(x, copy=True)
    out = st.butter_highpass_filter(x, 0.5, FS)
    b, a = ss.butter(1, 0.5, btype="high", fs=FS)
    assert_close(out, ss.filtfilt(b, a, np.asarray(x)))
    np.testing.assert_array_equal(np.asarray(x), before)


def test_nan_spreads_as_in_scipy(eeg):
    x = eeg.copy()
    x[300] = np.nan
    b, a = ss.butter(2, [1, 20], btype="band", fs=FS)
    zero_phase = st.butter_bandpass_filter(x, 1, 20, FS, 2)
    np.testing.assert_array_equal(np.isnan(zero_phase), np.isnan(ss.filtfilt(b, a, x)))
    causal = st.butter_bandpass_lfilter(x, 1, 20, FS, 2)
    ref = ss.lfilter(*ss.butter(2, [1 / 62.5, 20 / 62.5], btype="band"), x)
    np.testing.assert_array_equal(np.isnan(causal), np.isnan(ref))
    assert not np.isnan(causal[:300]).any()
    np.testing.assert_allclose(causal[:300], ref[:300], rtol=0, atol=FLOOR * scale(ref[:300]))


@pytest.mark.parametrize(
    "call,shortest",
    [
        (lambda x: st.notch_filter(x, FS), 10),
        (lambda x: st.butter_lowpass_filter(x, 10, FS), 7),
        (lambda x: st.butter_highpass_filter(x, 10, FS, 2), 10),
        (lambda x: st.butter_bandpass_filter(x, 1, 10, FS), 10),
        (lambda x: st.butter_bandpass_filter(x, 1, 10, FS, 2), 16),
        (lambda x: st.preprocess_emg(x, FS), 10),
    ],
)
def test_zero_phase_needs_more_samples_than_the_edge_extension(call, shortest):
    x = eeg_like(seconds=1, fs=FS)
    assert call(x[:shortest]).shape == (shortest,)
    with pytest.raises(ValueError, match=rf"greater than padlen, which is {shortest - 1}\.$"):
        call(x[: shortest - 1])
    with pytest.raises(ValueError, match="greater than padlen"):
        call(np.tile(x[: shortest - 1], (3, 1)))


@pytest.mark.parametrize("n", [0, 1, 5])
def test_causal_filters_take_any_length(eeg, n):
    out = st.butter_bandpass_lfilter(eeg[:n], 0.5, 35, FS)
    b, a = ss.butter(5, [0.5 / 62.5, 35 / 62.5], btype="band")
    ref = ss.lfilter(b, a, eeg[:n])
    assert out.shape == (n,) and out.dtype == np.float64
    if n:
        # Order 5 from 0.5 Hz: the design's conditioning bounds the difference (one pass).
        assert_close(out, ref, rounding_bound(a))


def scipy_error(fn):
    with pytest.raises(ValueError) as info:
        fn()
    return str(info.value)


BAD_DESIGNS = [
    # (ours, scipy equivalent)
    (lambda x: st.preprocess_sqc_data(x, 60),
     lambda x: ss.butter(1, [0.5 / 30.0, 35 / 30.0], btype="band")),
    (lambda x: st.base_filter(x, 100), lambda x: ss.iirnotch(60, 12, 100)),
    (lambda x: st.notch_filter(x, FS, 70), lambda x: ss.iirnotch(70, 10, FS)),
    (lambda x: st.iir_bandpass_filter(x, 30), lambda x: ss.iirfilter(
        4, [1 * 2.0 / 30, 20 * 2.0 / 30], btype="bandpass", ftype="butter")),
    (lambda x: st.iir_bandpass_filter(x, FS, [5]), lambda x: ss.iirfilter(
        4, [5 * 2.0 / FS], btype="bandpass", ftype="butter")),
    (lambda x: st.iir_bandpass_filter(x, FS, []), lambda x: ss.iirfilter(
        4, [], btype="bandpass", ftype="butter")),
    (lambda x: st.butter_bandpass_filter(x, 20, 10, FS),
     lambda x: ss.butter(1, [20, 10], btype="band", fs=FS)),
    (lambda x: st.butter_bandpass_filter(x, 0, 10, FS),
     lambda x: ss.butter(1, [0, 10], btype="band", fs=FS)),
    (lambda x: st.butter_bandpass_filter(x, 1, 62.5, FS),
     lambda x: ss.butter(1, [1, 62.5], btype="band", fs=FS)),
    (lambda x: st.butter_lowpass_filter(x, 70, 125.5),
     lambda x: ss.butter(1, 70, btype="low", fs=125.5)),
    (lambda x: st.butter_highpass_filter(x, [1, 2], FS),
     lambda x: ss.butter(1, [1, 2], btype="high", fs=FS)),
    (lambda x: st.butter_lowpass_filter(x, 10, FS, 2.5),
     lambda x: ss.butter(2.5, 10, btype="low", fs=FS)),
    (lambda x: st.butter_lowpass_filter(x, 10, FS, -1),
     lambda x: ss.butter(-1, 10, btype="low", fs=FS)),
    (lambda x: st.butter_lowpass_filter(x, 10, None), None),
    (lambda x: st.butter_lowpass_filter(x, 10, [125, 250]),
     lambda x: ss.butter(1, 10, btype="low", fs=[125, 250])),
]


@pytest.mark.parametrize("ours,theirs", BAD_DESIGNS)
def test_design_errors_are_scipys(eeg, ours, theirs):
    with pytest.raises(ValueError) as info:
        ours(eeg)
    if theirs is not None:
        assert str(info.value) == scipy_error(lambda: theirs(eeg))


def test_missing_or_extra_arguments_raise_type_error(eeg):
    with pytest.raises(TypeError):
        st.butter_bandpass_filter(eeg, 1, 10)
    with pytest.raises(TypeError):
        st.base_filter(eeg, FS, 3)
    with pytest.raises(TypeError):
        st.notch_filter(eeg, FS, q=3)


def test_keywords_and_numpy_scalars_are_accepted(eeg):
    a = st.butter_bandpass_filter(data=eeg, lowcut=np.float32(1), highcut=np.int64(30),
                                  fs=np.float64(FS), order=np.int32(2))
    b = st.butter_bandpass_filter(eeg, 1, 30, FS, 2.0)
    np.testing.assert_array_equal(a, b)


def test_iir_default_band_is_one_shared_unchanged_list(eeg):
    first = st.iir_bandpass_filter(eeg, FS)
    for _ in range(3):
        np.testing.assert_array_equal(st.iir_bandpass_filter(eeg, FS), first)
    np.testing.assert_array_equal(first, st.iir_bandpass_filter(eeg, FS, [1, 20], 4))
    b, a = ss.iirfilter(4, [2.0 / FS, 40.0 / FS], btype="bandpass", ftype="butter")
    assert len(a) == 9  # 8 poles
    # Order 4 from 1 Hz: the design's conditioning bounds the difference (one pass).
    assert_close(first, ss.lfilter(b, a, eeg), rounding_bound(a))


def test_band_may_be_any_sequence_read_in_order(eeg):
    ref = st.iir_bandpass_filter(eeg, FS, [0.5, 30])
    for band in ((0.5, 30), np.array([0.5, 30]), iter([0.5, 30])):
        np.testing.assert_array_equal(st.iir_bandpass_filter(eeg, FS, band), ref)


def test_rebinding_notch_constants_changes_no_default(monkeypatch, eeg):
    before = st.notch_filter(eeg, FS)
    monkeypatch.setattr(st, "notch_filter_fc", 25)
    monkeypatch.setattr(st, "notch_filter_q", 2)
    np.testing.assert_array_equal(st.notch_filter(eeg, FS), before)


def test_complex_input_is_filtered_as_complex(eeg):
    z = eeg + 1j * eeg[::-1]
    b, a = ss.butter(2, [1, 20], btype="band", fs=FS)
    out = st.butter_bandpass_filter(z, 1, 20, FS, 2)
    ref = ss.filtfilt(b, a, z)
    assert out.dtype == np.complex128
    np.testing.assert_allclose(out, ref, rtol=0, atol=FLOOR * scale(ref))
    bc, ac = ss.butter(2, [1 / 62.5, 20 / 62.5], btype="band")
    ref = ss.lfilter(bc, ac, z)
    np.testing.assert_allclose(st.butter_bandpass_lfilter(z, 1, 20, FS, 2), ref, rtol=0,
                               atol=FLOOR * scale(ref))


@pytest.mark.parametrize("call", [lambda x: st.notch_filter(x, FS, 50, 0),
                                  lambda x: st.notch_filter(x, 0),
                                  lambda x: st.butter_bandpass_lfilter(x, 1, 10, 0)])
def test_zero_rate_or_quality_factor_raise_zero_division(eeg, call):
    with pytest.raises(ZeroDivisionError):
        call(eeg)


def test_notch_at_zero_hertz_fails_like_scipy(eeg):
    # iirnotch(0, ...) puts a pole pair at z = 1: the steady-state solve is singular.
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        ss.filtfilt(*ss.iirnotch(0, 10, FS), eeg)
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        st.notch_filter(eeg, FS, 0)


def test_int16_samples_near_full_scale_are_not_wrapped_at_the_edges():
    # The edge extension 2 * x[0] - x[k] overflows int16 when built in the input's dtype
    # (scipy does so and wraps around); here it is built in float64, as for float input.
    x = (np.sin(np.arange(300) / 7) * 20000).astype(np.int16)
    x[0] = 30000
    b, a = ss.butter(1, 10, btype="low", fs=FS)
    ref = ss.filtfilt(b, a, x.astype(np.float64))
    assert_close(st.butter_lowpass_filter(x, 10, FS), ref)
    assert np.abs(ss.filtfilt(b, a, x) - ref).max() > 1000  # the wrapped version
