"""Windowed filters, both editions: a signal handed over chunk by chunk is filtered as one
continuous signal, the same as one scipy.signal.lfilter call with the filter's starting
state, alone or through a WindowFilter chain; copies filter independently."""
import copy

import numpy as np
import pytest
from scipy import signal

from reference.filter_accuracy import FLOOR, rounding_bound, steady_state_rtol
from reference.filtering import LfilterChain, filter_columns, notch_bandpass_designs, windows
from reference.signals import eeg_like as reference_eeg

FS = 125


def eeg_like(n_seconds=12, channels=6, seed=7):
    """Per channel, in microvolts with an 800 uV electrode offset (50 uV more per channel)
    and a 120 uV electrode pop."""
    return reference_eeg(n_seconds, FS, channels, seed, offset=800.0, step=120.0,
                         channel_offset=50.0)


# Design of each stateful class beside the scipy design it must reproduce.
STATEFUL = {
    "notch": (lambda m: m.WindowIIRNotchFilter(50, 30, FS),
              lambda: signal.iirnotch(50, 30, FS)),
    "lowpass": (lambda m: m.WindowButterLowpassFilter(4, 30, FS),
                lambda: signal.butter(4, 30, "low", fs=FS)),
    "highpass": (lambda m: m.WindowButterHighpassFilter(2, 0.5, FS),
                 lambda: signal.butter(2, 0.5, "high", fs=FS)),
    "bandpass": (lambda m: m.WindowButterBandpassFilter(4, 0.5, 40, FS),
                 lambda: signal.butter(4, [0.5, 40], "band", fs=FS)),
    "bandpass_emg": (lambda m: m.WindowButterBandpassFilter(2, 20.0, 55.5, 125.0),
                     lambda: signal.butter(2, [20.0, 55.5], "band", fs=FS)),
    "dcblock": (lambda m: m.DCBlockingFilter(), lambda: ([1, -1], [1, -0.99])),
    "dcblock_095": (lambda m: m.DCBlockingFilter(alpha=0.95), lambda: ([1, -1], [1, -0.95])),
}

# Chunk plans: sizes in samples, cycled until the signal is used up.
CHUNKS = {
    "one_second": [125],
    "uneven": [1, 0, 37, 125, 3, 250, 0, 1, 90],
    "single_samples_then_big": [1, 1, 1, 0, 1, 500],
}


def split(x, plan):
    pieces, i, k = [], 0, 0
    while i < x.shape[-1]:
        size = plan[k % len(plan)]
        pieces.append(x[..., i:i + size])
        i += size
        k += 1
    pieces.append(x[..., i:])  # one trailing empty chunk
    return pieces


def assert_close_to_scipy(ours, ref, x, a=None):
    # Both run the same direct-form II transposed recursion in double precision from
    # designs that differ by rounding: 1e-10 of the signal's scale for well-conditioned
    # filters, else the rounding bound of the worst design `a` in the path (8 eps kappa,
    # ~1.2e-8 for the order-4 band-pass from 0.5 Hz); either catches any wrong coefficient,
    # state or sample order.
    bound = FLOOR if a is None else rounding_bound(a)
    np.testing.assert_allclose(ours, ref, rtol=0, atol=bound * np.nanmax(np.abs(x)))


@pytest.mark.parametrize("plan", list(CHUNKS), ids=list(CHUNKS))
@pytest.mark.parametrize("name", list(STATEFUL))
def test_chunked_filtering_is_one_continuous_signal(sf, name, plan):
    make, ref_design = STATEFUL[name]
    x = eeg_like()[2]
    b, a = ref_design()
    ref, ref_zf = signal.lfilter(b, a, x, zi=signal.lfilter_zi(b, a))

    whole = make(sf).filter_data(x)
    f = make(sf)
    outs = [f.filter_data(c) for c in split(x, CHUNKS[plan])]
    for c, o in zip(split(x, CHUNKS[plan]), outs):
        assert isinstance(o, np.ndarray) and o.dtype == np.float64 and o.shape == c.shape
    chunked = np.concatenate(outs)

    # The same recursion carried across chunk boundaries: bit for bit the single call.
    np.testing.assert_array_equal(chunked, whole)
    assert_close_to_scipy(chunked, ref, x, a)
    assert_close_to_scipy(f.z, ref_zf, x, a)


@pytest.mark.parametrize("name", list(STATEFUL))
def test_design_attributes_match_scipy(sf, name):
    make, ref_design = STATEFUL[name]
    f = make(sf)
    b, a = ref_design()
    if name.startswith("dcblock"):
        assert isinstance(f.b, list) and isinstance(f.a, list)
        assert f.b == b and f.a == a
        assert [type(v) for v in f.b] == [int, int] and type(f.a[0]) is int
    else:
        assert isinstance(f.b, np.ndarray) and f.b.dtype == np.float64 and f.b.ndim == 1
        assert isinstance(f.a, np.ndarray) and f.a.dtype == np.float64 and f.a.ndim == 1
        # Same design formulas in double precision: agreement to a few ulps of the
        # largest coefficient.
        np.testing.assert_allclose(f.b, b, rtol=0, atol=1e-12 * np.max(np.abs(b)))
        np.testing.assert_allclose(f.a, a, rtol=0, atol=1e-12 * np.max(np.abs(a)))
    zi = signal.lfilter_zi(b, a)
    assert isinstance(f.z, np.ndarray) and f.z.dtype == np.float64 and f.z.shape == zi.shape
    # lfilter_zi solves (I - A^T) z = B, whose condition number reaches ~2e7 for the 0.5 Hz
    # band-pass edge at 125 Hz: designs a few ulps apart (scipy's own differ that much
    # between CPUs) and scipy's elimination then show at up to ~4e-8 relative.
    np.testing.assert_allclose(f.z, zi, rtol=max(1e-12, steady_state_rtol(a)), atol=1e-12)


@pytest.mark.parametrize(
    "make,expected_len,attrs",
    [
        (lambda m: m.WindowIIRNotchFilter(50, 30, 125), 2, {"w0": 50, "Q": 30, "fs": 125}),
        (lambda m: m.WindowButterLowpassFilter(3, 8.0, 125), 3,
         {"order": 3, "cut": 8.0, "fs": 125}),
        (lambda m: m.WindowButterHighpassFilter(order=5, cut=1, fs=50), 5,
         {"order": 5, "cut": 1, "fs": 50}),
        (lambda m: m.WindowButterBandpassFilter(3, low=0.3, high=12, fs=25), 6,
         {"order": 3, "low": 0.3, "high": 12, "fs": 25}),
        (lambda m: m.DCBlockingFilter(0.9), 1, {"alpha": 0.9}),
    ],
)
def test_constructor_stores_parameters_unconverted(sf, make, expected_len, attrs):
    f = make(sf)
    for k, v in attrs.items():
        got = getattr(f, k)
        assert got == v and type(got) is type(v)
    assert f.z.shape == (expected_len,)
    assert list(vars(f))[: len(attrs)] == list(attrs)


@pytest.mark.parametrize("level", [1.0, 37.5, -250.0, 4])
def test_lowpass_scaled_start_passes_a_constant_from_the_first_sample(sf, level):
    f = sf.WindowButterLowpassFilter(4, 2.0, FS)
    f.initialize_filter_params(level)
    b, a = signal.butter(4, 2.0, fs=FS)
    # lfilter_zi of a 2 Hz low-pass at 125 Hz is ill-conditioned (poles near z=1), so the
    # state agrees with scipy's to ~1e-9 relative, not to the last bit.
    np.testing.assert_allclose(f.z, signal.lfilter_zi(b, a) * level, rtol=1e-8)
    y = f.filter_data(np.full(300, level, dtype=float))
    # Steady state of a unity-gain low-pass: only that rounding separates output and input.
    np.testing.assert_allclose(y, level, rtol=1e-8)


def test_dc_blocker_starts_as_if_input_had_been_one(sf):
    f = sf.DCBlockingFilter()
    assert np.array_equal(f.z, [-1.0])
    np.testing.assert_array_equal(f.filter_data(np.ones(50)), np.zeros(50))
    g = sf.DCBlockingFilter()
    y = g.filter_data(np.full(20, 5.0))
    assert y[0] == 4.0
    # y[n] = x[n] - x[n-1] + alpha * y[n-1], from a state that takes the input before the
    # window to have been 1 (z = -1).
    expected = [4.0]
    for _ in range(19):
        expected.append(0.99 * expected[-1])
    np.testing.assert_allclose(y, expected, rtol=1e-14)


def test_dc_blocker_keeps_shape_and_follows_row_states(sf):
    x = eeg_like(n_seconds=2, channels=3)
    f = sf.DCBlockingFilter(0.97)
    with pytest.raises(ValueError):
        f.filter_data(x)
    assert np.array_equal(f.z, [-1.0])
    # With a per-row state the caller can filter rows along the last axis in one call.
    f.z = np.array([[-1.0], [0.5], [2.0]])
    y1 = f.filter_data(x[:, :100])
    y2 = f.filter_data(x[:, 100:])
    ref, zf = signal.lfilter([1, -1], [1, -0.97], x, zi=[[-1.0], [0.5], [2.0]])
    assert y1.shape == (3, 100) and y2.shape == (3, 150)
    assert_close_to_scipy(np.hstack([y1, y2]), ref, x)
    assert f.z.shape == (3, 1)
    assert_close_to_scipy(f.z, zf, x)
    # A singleton row state is broadcast over the rows, as lfilter does.
    g = sf.DCBlockingFilter(0.97)
    g.z = np.array([[0.25]])
    ref, zf = signal.lfilter([1, -1], [1, -0.97], x, zi=[[0.25]])
    assert_close_to_scipy(g.filter_data(x), ref, x)
    assert g.z.shape == (3, 1)


def refusal(call):
    """The type and message of what a call raises; None when it returns."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - what is raised is the outcome
        return type(e), str(e)
    return None


# Windows lfilter refuses. The DC blocker filters a window in its own shape, along its last
# axis, so one without axes is refused for that before its values are looked at.
REFUSED_BY_LFILTER = [None, 5.0, True, "abc", np.array(None), np.array(5.0),
                      np.array(["1.5"] * 4)]


@pytest.mark.parametrize("x", REFUSED_BY_LFILTER, ids=repr)
def test_dc_blocker_refuses_what_lfilter_refuses(sf, x):
    alone = sf.DCBlockingFilter()
    first = sf.DCBlockingFilter()
    chain = sf.WindowFilter([first, sf.WindowButterLowpassFilter(2, 10, FS)])
    expected = refusal(lambda: signal.lfilter([1, -1], [1, -0.99], x, zi=np.array([-1.0])))
    assert expected is not None
    assert refusal(lambda: alone.filter_data(x)) == expected
    assert refusal(lambda: chain.filter_data(x)) == expected
    for f in (alone, first):
        np.testing.assert_array_equal(f.z, [-1.0])


ROW_STATES = np.array([[-1.0, 7.0], [0.5, 7.0], [2.0, 7.0]])


@pytest.mark.parametrize("state", [
    ROW_STATES[:, :1],  # every other value of its storage
    np.array([[2.0], [0.5], [-1.0]])[::-1],  # a negative stride
    np.asfortranarray(ROW_STATES)[:, :1],
    ROW_STATES[1:2, :1],  # one row's state, broadcast over the rows
], ids=["strided", "reversed", "fortran", "broadcast"])
def test_row_states_are_read_where_they_lie(sf, state):
    x = eeg_like(n_seconds=2, channels=3)
    f = sf.DCBlockingFilter(0.97)
    f.z = state
    kept = state.copy()
    y = f.filter_data(x)
    ref, zf = signal.lfilter([1, -1], [1, -0.97], x, zi=kept)
    assert_close_to_scipy(y, ref, x)
    assert f.z.shape == (3, 1) and f.z.flags.c_contiguous
    assert_close_to_scipy(f.z, zf, x)
    np.testing.assert_array_equal(state, kept)  # the given state is left as it was


@pytest.mark.parametrize("name", ["notch", "lowpass", "highpass", "bandpass"])
def test_flattening_filters_run_rows_end_to_end(sf, name):
    make, _ = STATEFUL[name]
    x = eeg_like(n_seconds=3, channels=2)
    y = make(sf).filter_data(x)
    f = make(sf)
    expected = np.concatenate([f.filter_data(x[0]), f.filter_data(x[1])])
    assert y.shape == (x.size,)
    np.testing.assert_array_equal(y, expected)
    # Lists and integer samples are accepted and give float output.
    g = make(sf)
    y_int = g.filter_data(x.astype(np.int32).tolist())
    assert y_int.dtype == np.float64 and y_int.shape == (x.size,)
    np.testing.assert_array_equal(y_int, make(sf).filter_data(x.astype(np.int32).astype(float)))


def test_float32_input_is_filtered_in_double(sf):
    x = eeg_like()[0].astype(np.float32)
    b, a = signal.butter(4, [0.5, 40], "band", fs=FS)
    ref, _ = signal.lfilter(b, a, x, zi=signal.lfilter_zi(b, a))
    y = sf.WindowButterBandpassFilter(4, 0.5, 40, FS).filter_data(x)
    assert y.dtype == np.float64
    assert_close_to_scipy(y, ref, x, a)


def test_nan_propagates_as_in_lfilter(sf):
    x = eeg_like()[1]
    x[400] = np.nan
    b, a = signal.iirnotch(50, 30, FS)
    ref, _ = signal.lfilter(b, a, x, zi=signal.lfilter_zi(b, a))
    f = sf.WindowIIRNotchFilter(50, 30, FS)
    y = np.concatenate([f.filter_data(c) for c in split(x, [125])])
    np.testing.assert_array_equal(np.isnan(y), np.isnan(ref))
    assert np.isnan(y[400:]).all() and not np.isnan(y[:400]).any()
    assert_close_to_scipy(y[:400], ref[:400], x[:400])


def test_replaced_state_is_read_at_the_next_call(sf):
    x = eeg_like()[3]
    b, a = signal.butter(2, 0.5, "high", fs=FS)
    f = sf.WindowButterHighpassFilter(2, 0.5, FS)
    f.filter_data(x[:300])
    old = f.z
    f.z = np.zeros(2)
    ref, _ = signal.lfilter(b, a, x[300:], zi=np.zeros(2))
    y = f.filter_data(x[300:])
    assert_close_to_scipy(y, ref, x)
    # The previous state object is never written in place.
    assert old is not f.z and not np.array_equal(old, f.z)
    f.z = [0.0, 0.0]  # any array-like state is accepted
    assert_close_to_scipy(f.filter_data(x[300:]), ref, x)


@pytest.mark.parametrize("bad_z", [np.zeros(3), np.zeros(1), np.zeros((1, 2)), np.zeros(0)])
def test_wrong_state_shape_raises_and_keeps_state(sf, bad_z):
    f = sf.WindowButterHighpassFilter(2, 0.5, FS)
    f.z = bad_z
    with pytest.raises(ValueError):
        f.filter_data(np.ones(10))
    assert f.z is bad_z


def test_redesign_after_changing_cut(sf):
    f = sf.WindowButterLowpassFilter(4, 30, FS)
    f.filter_data(eeg_like()[0])
    f.cut = 12
    f.initialize_filter_params()
    b, a = signal.butter(4, 12, fs=FS)
    np.testing.assert_allclose(f.b, b, rtol=0, atol=1e-12 * np.abs(b).max())
    np.testing.assert_allclose(f.a, a, rtol=0, atol=1e-12 * np.abs(a).max())
    np.testing.assert_allclose(f.z, signal.lfilter_zi(b, a), rtol=1e-9)


def scipy_outcome(design):
    """None when scipy designs the filter and its starting state, else the error type."""
    try:
        b, a = design()
        signal.lfilter_zi(b, a)
    except Exception as exc:  # noqa: BLE001 - the type itself is what is compared
        return type(exc)
    return None


@pytest.mark.parametrize(
    "make,design",
    [
        (lambda m: m.WindowButterLowpassFilter(4, 62.5, FS), lambda: signal.butter(4, 62.5, fs=FS)),
        (lambda m: m.WindowButterLowpassFilter(4, 70, FS), lambda: signal.butter(4, 70, fs=FS)),
        (lambda m: m.WindowButterLowpassFilter(4, 0, FS), lambda: signal.butter(4, 0, fs=FS)),
        (lambda m: m.WindowButterHighpassFilter(2, -1, FS),
         lambda: signal.butter(2, -1, "high", fs=FS)),
        (lambda m: m.WindowButterBandpassFilter(4, 40, 0.5, FS),
         lambda: signal.butter(4, [40, 0.5], "band", fs=FS)),
        (lambda m: m.WindowButterBandpassFilter(4, 0.5, 63, FS),
         lambda: signal.butter(4, [0.5, 63], "band", fs=FS)),
        (lambda m: m.WindowButterLowpassFilter(-2, 10, FS), lambda: signal.butter(-2, 10, fs=FS)),
        (lambda m: m.WindowButterLowpassFilter(2.5, 10, FS),
         lambda: signal.butter(2.5, 10, fs=FS)),
        (lambda m: m.WindowButterLowpassFilter(3.0, 10, FS),
         lambda: signal.butter(3.0, 10, fs=FS)),
        (lambda m: m.WindowButterLowpassFilter("x", 10, FS),
         lambda: signal.butter("x", 10, fs=FS)),
        (lambda m: m.WindowIIRNotchFilter(62.5, 30, FS), lambda: signal.iirnotch(62.5, 30, FS)),
        (lambda m: m.WindowIIRNotchFilter(70, 30, FS), lambda: signal.iirnotch(70, 30, FS)),
        (lambda m: m.WindowIIRNotchFilter(0, 30, FS), lambda: signal.iirnotch(0, 30, FS)),
        (lambda m: m.DCBlockingFilter(1.0), lambda: ([1, -1], [1, -1.0])),
        (lambda m: m.DCBlockingFilter(-1), lambda: ([1, -1], [1, 1])),
        (lambda m: m.WindowButterLowpassFilter(2, 0.3, None),
         lambda: signal.butter(2, 0.3, fs=None)),
        (lambda m: m.WindowButterBandpassFilter(3, 0.1, 0.4, None),
         lambda: signal.butter(3, [0.1, 0.4], "band", fs=None)),
        (lambda m: m.WindowButterHighpassFilter(2, 30, None),
         lambda: signal.butter(2, 30, "high", fs=None)),
        (lambda m: m.WindowIIRNotchFilter(0.5, 30, None), lambda: signal.iirnotch(0.5, 30, None)),
        (lambda m: m.WindowButterLowpassFilter(2, 30, "125"),
         lambda: signal.butter(2, 30, fs="125")),
    ],
    ids=["lp_at_nyquist", "lp_above", "lp_zero", "hp_negative", "bp_reversed", "bp_above",
         "negative_order", "fractional_order", "float_order", "text_order", "notch_at_nyquist",
         "notch_above", "notch_zero", "dc_pole_at_one", "dc_negative_alpha", "lp_normalised",
         "bp_normalised", "hp_normalised_above", "notch_without_rate", "rate_as_text"],
)
def test_design_acceptance_follows_scipy(sf, make, design):
    expected = scipy_outcome(design)
    if expected is None:
        f = make(sf)
        b, a = design()
        np.testing.assert_allclose(f.b, b, rtol=0, atol=1e-12 * np.abs(b).max())
        np.testing.assert_allclose(f.a, a, rtol=0, atol=1e-12 * np.abs(a).max())
        # The steady-state system's conditioning, as in test_design_attributes_match_scipy.
        np.testing.assert_allclose(f.z, signal.lfilter_zi(b, a),
                                   rtol=max(1e-12, steady_state_rtol(a)), atol=1e-12)
    else:
        with pytest.raises(expected):
            make(sf)


# Each class beside the scipy design its constructor stands for, as functions of the order
# and the rate (the notch has no order).
DESIGNS = {
    "lowpass": ("WindowButterLowpassFilter",
                lambda m, n, fs: m.WindowButterLowpassFilter(n, 30, fs),
                lambda n, fs: signal.butter(n, 30, "low", fs=fs)),
    "zero-phase lowpass": ("WindowButterLowpassFltFilter",
                           lambda m, n, fs: m.WindowButterLowpassFltFilter(n, 30, fs),
                           lambda n, fs: signal.butter(n, 30, "low", fs=fs)),
    "highpass": ("WindowButterHighpassFilter",
                 lambda m, n, fs: m.WindowButterHighpassFilter(n, 0.5, fs),
                 lambda n, fs: signal.butter(n, 0.5, "high", fs=fs)),
    "bandpass": ("WindowButterBandpassFilter",
                 lambda m, n, fs: m.WindowButterBandpassFilter(n, 0.3, 10, fs),
                 lambda n, fs: signal.butter(n, [0.3, 10], "band", fs=fs)),
    "notch": ("WindowIIRNotchFilter", lambda m, n, fs: m.WindowIIRNotchFilter(50, 10, fs),
              lambda n, fs: signal.iirnotch(50, 10, fs)),
}
ORDERS = [2, 2.0, np.int64(2), "2", None, 2.5, -1, True, [2], np.float64(2)]
RATES = [125, 125.0, np.float64(125), "125", None, [125], np.array([125]), 0, -1]
# Both wrong at once: the rate is read before the order, and the order is refused only after
# the frequencies have been checked against the rate (without a rate, 10 Hz is no fraction of
# Nyquist; at a negative rate every frequency is below 0; at a zero rate a band is empty).
BOTH = [("2", [125]), (None, [125]), ("2", None), (2.5, np.array([125])), (None, -1),
        ([2], 0), ("2", -1)]


def design_outcome(call):
    """The designed (b, a), or the type and message of what is raised."""
    try:
        with np.errstate(divide="ignore"):  # scipy's own division of the edges by fs / 2
            return call()
    except Exception as e:  # noqa: BLE001 - what is raised is the outcome
        return type(e), str(e)


def design_table():
    for name in DESIGNS:
        for fs in RATES:
            yield pytest.param(name, 2, fs, id=f"{name}-rate {fs!r}")
        if name != "notch":
            for n in ORDERS:
                yield pytest.param(name, n, FS, id=f"{name}-order {n!r}")
            for n, fs in BOTH:
                yield pytest.param(name, n, fs, id=f"{name}-order {n!r}, rate {fs!r}")


@pytest.mark.parametrize("name, order, fs", list(design_table()))
def test_order_and_rate_are_read_as_scipys_designs_read_them(sf, name, order, fs):
    cls, make, design = DESIGNS[name]
    if not hasattr(sf, cls):
        pytest.skip("this edition has no such filter")
    expected = design_outcome(lambda: design(order, fs))
    got = design_outcome(lambda: make(sf, order, fs))
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        assert got == expected
    else:
        b, a = expected
        np.testing.assert_allclose(got.b, b, rtol=0, atol=1e-12 * np.abs(b).max())
        np.testing.assert_allclose(got.a, a, rtol=0, atol=1e-12 * np.abs(a).max())


def test_a_frequency_is_read_before_the_rate(sf):
    if design_outcome(lambda: signal.butter(1, "abc", fs=FS))[0] is not ValueError:
        # scipy before 1.14 (1.13 is the newest for Python 3.9) handed a text band edge to
        # numpy's arithmetic after reading the rate; the filters answer as current scipy does.
        pytest.skip("this scipy does not read band edges as floats")
    expected = design_outcome(lambda: signal.butter(2, "abc", fs=[125]))
    assert expected[0] is ValueError
    assert design_outcome(lambda: sf.WindowButterLowpassFilter(2, "abc", [125])) == expected
    assert design_outcome(lambda: sf.WindowButterBandpassFilter(2, 1, "abc", [125])) == expected


def test_the_notch_reads_its_rate_before_its_frequency(sf):
    expected = design_outcome(lambda: signal.iirnotch("abc", 10, [125]))
    assert expected[0] is ValueError
    assert design_outcome(lambda: sf.WindowIIRNotchFilter("abc", 10, [125])) == expected


def test_empty_chunk_keeps_the_state(sf):
    f = sf.WindowButterBandpassFilter(4, 0.5, 40, FS)
    f.filter_data(eeg_like()[0, :300])
    before = f.z.copy()
    y = f.filter_data(np.array([]))
    assert y.shape == (0,) and y.dtype == np.float64
    np.testing.assert_array_equal(f.z, before)
    g = sf.DCBlockingFilter()
    g.z = np.array([[0.5], [1.5]])
    assert g.filter_data(np.zeros((2, 0))).shape == (2, 0)
    np.testing.assert_array_equal(g.z, [[0.5], [1.5]])


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.WindowButterLowpassFilter(4, 30),
        lambda m: m.WindowIIRNotchFilter(50, 30, 125, 1),
        lambda m: m.WindowButterBandpassFilter(4, 0.5, fs=125),
        lambda m: m.WindowButterHighpassFilter(2, 0.5, 125).initialize_filter_params(1),
        lambda m: m.WindowButterBandpassFilter(2, 1, 10, 125).initialize_filter_params(1),
        lambda m: m.WindowButterLowpassFilter(2, 1, 125).filter_data(),
        lambda m: m.WindowFilter(),
        lambda m: m.DCBlockingFilter(0.9, 0.8),
    ],
)
def test_missing_or_surplus_arguments_raise_type_error(sf, call):
    with pytest.raises(TypeError):
        call(sf)


def test_keyword_arguments(sf):
    f = sf.WindowIIRNotchFilter(fs=125, Q=25, w0=50.0)
    assert (f.w0, f.Q, f.fs) == (50.0, 25, 125)
    g = sf.WindowButterLowpassFilter(order=2, cut=5, fs=125)
    g.initialize_filter_params(scale=3)
    assert np.allclose(g.z, 3 * signal.lfilter_zi(g.b, g.a))
    y = g.filter_data(x=[3.0, 3.0])
    np.testing.assert_allclose(y, [3.0, 3.0], rtol=1e-12)


# ---- chains -------------------------------------------------------------------------------

def eeg_chain(sf):
    return sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, FS),
                            sf.WindowButterBandpassFilter(4, 0.5, 40, FS)])


# The chain's worst-conditioned member (order-4 band-pass from 0.5 Hz, kappa ~7e6).
CHAIN_BAND_PASS = signal.butter(4, [0.5, 40], "band", fs=FS)[1]


def scipy_chain(x, plan):
    """Per channel: notch then band-pass, each lfilter carrying its own zi across chunks."""
    out = []
    for row in x:
        chain = LfilterChain(notch_bandpass_designs(FS))
        out.append(np.concatenate([chain.filter(chunk) for chunk in split(row, plan)]))
    return np.array(out)


@pytest.mark.parametrize("plan", list(CHUNKS), ids=list(CHUNKS))
def test_chain_per_channel_matches_scipy(sf, plan):
    x = eeg_like()
    template = eeg_chain(sf)
    chains = [copy.deepcopy(template) for _ in range(x.shape[0])]
    pieces = [[] for _ in chains]
    for c in split(x, CHUNKS[plan]):
        for ch, chain in enumerate(chains):
            pieces[ch].append(chain.filter_data(c[ch]))
    ours = np.array([np.concatenate(p) for p in pieces])
    whole = np.array([eeg_chain(sf).filter_data(row) for row in x])
    np.testing.assert_array_equal(ours, whole)
    assert_close_to_scipy(ours, scipy_chain(x, CHUNKS[plan]), x, CHAIN_BAND_PASS)
    # The template was never fed: copies carry their own members and states.
    fresh = eeg_chain(sf)
    for got, new in zip(template.filters, fresh.filters):
        np.testing.assert_array_equal(got.z, new.z)


CHAIN_MEMBERS = {
    "notch+band": lambda sf: [sf.WindowIIRNotchFilter(50, 30, FS),
                              sf.WindowButterBandpassFilter(4, 0.5, 40, FS)],
    "notch+band+dc": lambda sf: [sf.WindowIIRNotchFilter(50, 30, FS),
                                 sf.WindowButterBandpassFilter(4, 0.5, 40, FS),
                                 sf.DCBlockingFilter()],
}


@pytest.mark.parametrize("members", list(CHAIN_MEMBERS), ids=list(CHAIN_MEMBERS))
def test_columns_of_sample_by_channel_windows(sf, members):
    """The layout callers use: one-second samples-by-channels windows, each column (a strided
    view) through its channel's chain, which reads it in place."""
    x = np.ascontiguousarray(eeg_like(n_seconds=5).T)  # samples x channels
    template = sf.WindowFilter(CHAIN_MEMBERS[members](sf))
    chains = [copy.deepcopy(template) for _ in range(x.shape[1])]
    rows = [copy.deepcopy(template) for _ in range(x.shape[1])]
    ref = [LfilterChain([(m.b, m.a) for m in template.filters]) for _ in range(x.shape[1])]
    got, want = [], []
    for w in windows(x, FS):
        states = [[m.z for m in chain.filters] for chain in chains]
        out = [chain.filter_data(w[:, c]) for c, chain in enumerate(chains)]
        for c, chain in enumerate(chains):
            # Every call leaves new state arrays, never the ones it read.
            assert all(m.z is not z for m, z in zip(chain.filters, states[c]))
            assert out[c].flags.c_contiguous and out[c].shape == (FS,)
            # Bit for bit what the same column gives as a contiguous copy.
            np.testing.assert_array_equal(
                out[c], rows[c].filter_data(np.ascontiguousarray(w[:, c])))
        got.append(np.column_stack(out))
        want.append(filter_columns(ref, w))
    np.testing.assert_array_equal(x, np.ascontiguousarray(eeg_like(n_seconds=5).T))  # unchanged
    assert_close_to_scipy(np.concatenate(got), np.concatenate(want), x, CHAIN_BAND_PASS)


def test_reversed_and_strided_views_are_filtered_as_their_copies(sf):
    x = eeg_like(n_seconds=3)[0]
    for view in (x[::-1], x[::3], x[5:600:7]):
        a, b = eeg_chain(sf), eeg_chain(sf)
        np.testing.assert_array_equal(a.filter_data(view), b.filter_data(view.copy()))
        for ma, mb in zip(a.filters, b.filters):
            np.testing.assert_array_equal(ma.z, mb.z)


def test_deep_copy_filters_independently(sf):
    x = eeg_like(channels=2)
    chain = eeg_chain(sf)
    chain.filter_data(x[0, :250])
    dup = copy.deepcopy(chain)
    for m, d in zip(chain.filters, dup.filters):
        assert m is not d and m.z is not d.z
        assert vars(m).keys() == vars(d).keys()
        for k in vars(m):
            np.testing.assert_array_equal(getattr(m, k), getattr(d, k))
    before = [m.z.copy() for m in chain.filters]
    dup.filter_data(x[1])
    for m, z in zip(chain.filters, before):
        np.testing.assert_array_equal(m.z, z)
    # The original goes on exactly as if the copy had never run.
    ref = eeg_chain(sf)
    expected = ref.filter_data(x[0])[250:]
    np.testing.assert_array_equal(chain.filter_data(x[0, 250:]), expected)


def test_empty_chain_returns_the_same_object(sf):
    x = np.arange(5.0)
    assert sf.WindowFilter([]).filter_data(x) is x
    lst = [1, 2]
    assert sf.WindowFilter(()).filter_data(lst) is lst


def test_chain_holds_the_given_list_and_sees_later_members(sf):
    members = [sf.WindowButterLowpassFilter(2, 10, FS)]
    chain = sf.WindowFilter(members)
    assert chain.filters is members
    members.append(sf.DCBlockingFilter())
    x = eeg_like()[0, :300]
    y = chain.filter_data(x)
    lp = sf.WindowButterLowpassFilter(2, 10, FS)
    expected = sf.DCBlockingFilter().filter_data(lp.filter_data(x))
    np.testing.assert_array_equal(y, expected)


def test_chain_reinitialise_with_one_resets_every_member(sf):
    chain = sf.WindowFilter([sf.WindowButterHighpassFilter(2, 0.5, FS),
                             sf.WindowButterBandpassFilter(2, 1, 30, FS),
                             sf.DCBlockingFilter(),
                             sf.WindowIIRNotchFilter(50, 30, FS)])
    fresh = [copy.deepcopy(m) for m in chain.filters]
    chain.filter_data(eeg_like()[0])
    assert not np.array_equal(chain.filters[0].z, fresh[0].z)
    for one in (1.0, 1, True):
        assert chain.initialize_filter_params(one) is None
        for m, f in zip(chain.filters, fresh):
            np.testing.assert_array_equal(m.z, f.z)
    chain.filter_data(eeg_like()[0])
    chain.initialize_filter_params()
    np.testing.assert_array_equal(chain.filters[1].z, fresh[1].z)


def test_chain_with_scale_stops_at_first_member_without_scale(sf):
    lp = sf.WindowButterLowpassFilter(2, 10, FS)
    hp = sf.WindowButterHighpassFilter(2, 0.5, FS)
    chain = sf.WindowFilter([lp, hp])
    chain.filter_data(eeg_like()[0, :200])
    hp_before = hp.z.copy()
    with pytest.raises(TypeError):
        chain.initialize_filter_params(2)
    np.testing.assert_allclose(lp.z, 2 * signal.lfilter_zi(lp.b, lp.a), rtol=1e-12)
    np.testing.assert_array_equal(hp.z, hp_before)


class Gain:
    """A foreign member: any object with the two methods may sit in a chain."""

    def __init__(self, k):
        self.k = k
        self.calls = []

    def initialize_filter_params(self, scale=1):
        self.calls.append(scale)

    def filter_data(self, x):
        return np.asarray(x) * self.k


def test_chain_runs_foreign_and_nested_members_in_order(sf):
    x = eeg_like()[0]
    gain = Gain(-2.0)
    inner = sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, FS), gain])
    chain = sf.WindowFilter([sf.WindowButterLowpassFilter(4, 30, FS), inner,
                             sf.WindowButterHighpassFilter(1, 0.5, FS)])
    pieces = [chain.filter_data(c) for c in split(x, CHUNKS["uneven"])]
    y = np.concatenate(pieces)
    lp, nt, hp = (sf.WindowButterLowpassFilter(4, 30, FS), sf.WindowIIRNotchFilter(50, 30, FS),
                  sf.WindowButterHighpassFilter(1, 0.5, FS))
    expected = hp.filter_data(-2.0 * nt.filter_data(lp.filter_data(x)))
    assert_close_to_scipy(y, expected, x)
    chain.initialize_filter_params(1)
    assert gain.calls == [1]


def test_subclass_overriding_filter_data_is_honoured_inside_a_chain(sf):
    class Spy(sf.WindowButterLowpassFilter):
        seen = 0

        def filter_data(self, x):
            Spy.seen += 1
            return super().filter_data(x) + 1.0

    chain = sf.WindowFilter([Spy(2, 10, FS), sf.DCBlockingFilter()])
    x = eeg_like()[0, :250]
    y = chain.filter_data(x)
    expected = sf.DCBlockingFilter().filter_data(
        sf.WindowButterLowpassFilter(2, 10, FS).filter_data(x) + 1.0)
    assert Spy.seen == 1
    np.testing.assert_array_equal(y, expected)
    # An instance attribute shadowing the method is what Python would call, too.
    f = sf.WindowButterLowpassFilter(2, 10, FS)
    f.filter_data = lambda x: np.zeros(3)
    np.testing.assert_array_equal(sf.WindowFilter([f]).filter_data(x), np.zeros(3))


def test_chain_holding_itself_raises_recursion_error(sf):
    chain = sf.WindowFilter([sf.WindowButterLowpassFilter(2, 10, FS)])
    chain.filters.append(chain)
    with pytest.raises(RecursionError):
        chain.filter_data(np.ones(10))


def test_chain_error_keeps_earlier_members_moved_on(sf):
    lp = sf.WindowButterLowpassFilter(2, 10, FS)
    dc = sf.DCBlockingFilter()
    chain = sf.WindowFilter([lp, dc])
    z0 = lp.z.copy()
    x2d = eeg_like(n_seconds=1, channels=2)
    y = chain.filter_data(x2d)  # low-pass flattens, so the DC blocker gets 1-D
    assert y.shape == (2 * FS,)
    chain2 = sf.WindowFilter([sf.DCBlockingFilter(), lp])
    z_before = lp.z.copy()
    with pytest.raises(ValueError):
        chain2.filter_data(x2d)
    np.testing.assert_array_equal(lp.z, z_before)
    assert not np.array_equal(z0, z_before)


# ---- windows through several chains in one call ------------------------------------------

def eye_chains(sf, right_band=(2, 0.3, 10)):
    """The gaze layout: one notch chain for both channels, a band-pass chain per channel."""
    base = sf.WindowFilter([sf.WindowIIRNotchFilter(60, 12, FS), sf.WindowIIRNotchFilter(50, 10, FS)])
    left = sf.WindowFilter([sf.WindowButterBandpassFilter(2, 0.3, 10, FS)])
    right = sf.WindowFilter([sf.WindowButterBandpassFilter(*right_band, FS)])
    return [base, base, left, right]


def one_notch_chains(sf):
    notch = sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, FS)])
    return [notch, notch, *eye_chains(sf)[2:]]


def shared_member(sf):
    lp = sf.WindowButterLowpassFilter(2, 10, FS)
    return [sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, FS), lp]), sf.WindowFilter([lp])]


# Each case: the chains (the same object where a chain serves twice) and which channel of a
# two-channel recording each one gets, as 500-sample windows unless the case says otherwise.
IN_TURN = {
    "gaze layout": (eye_chains, [0, 1, 0, 1]),
    # band-passes of other designs side by side: each keeps its own coefficients
    "other right band-pass": (lambda sf: eye_chains(sf, (2, 0.5, 8)), [0, 1, 0, 1]),
    # order 2 and order 4: delay lines of 4 and 8 values, never side by side
    "band-passes of two orders": (lambda sf: eye_chains(sf, (4, 0.5, 8)), [0, 1, 0, 1]),
    "two-member lanes": (lambda sf: [sf.WindowFilter([sf.DCBlockingFilter(),
                                                      sf.WindowButterLowpassFilter(1, 10, FS)])
                                     for _ in range(2)], [0, 1]),
    # a filter in two different chains: the second chain must see the first one's state
    "a member in two chains": (shared_member, [0, 1]),
    "a foreign member": (lambda sf: [sf.WindowFilter([Gain(2.0)]),
                                     sf.WindowFilter([sf.WindowIIRNotchFilter(50, 30, FS)])],
                         [0, 1]),
    "nine windows": (lambda sf: [sf.WindowFilter([sf.WindowButterLowpassFilter(2, 10, FS)])
                                 for _ in range(9)], [0, 1] * 4 + [0]),
    # one notch beside the band-passes instead of two in cascade
    "a one-member chain beside": (one_notch_chains, [0, 1, 0, 1]),
}

# Window lengths where a case does not take 500 samples each.
IN_TURN_LENGTHS = {
    # the chain beside the band-passes has more samples than they do: its rest runs alone
    "gaze layout, a longer first window": [620, 500, 500, 500],
    "lengths differ": [500, 493],
}


def in_turn_windows(x, case, n=500):
    if case == "strided and list windows":
        return [x[0, :2 * n:2], list(x[1, :n])]
    if case in IN_TURN_LENGTHS:
        return [x[k % 2, :m] for k, m in enumerate(IN_TURN_LENGTHS[case])]
    return [x[c, :n] for c in IN_TURN[case][1]]


@pytest.mark.parametrize("case", [*IN_TURN, *IN_TURN_LENGTHS, "strided and list windows"])
def test_windows_in_turn_are_filtered_as_one_call_after_the_other(sf, case):
    make = IN_TURN[case][0] if case in IN_TURN else eye_chains
    if case in ("strided and list windows", "lengths differ"):
        make = lambda sf: eye_chains(sf)[2:]  # noqa: E731
    x = eeg_like(n_seconds=20, channels=2)
    chains = make(sf)
    twins = copy.deepcopy(chains)  # the same objects shared the same way
    for first in (0, 500):  # two windows after another: the states carry on
        ws = in_turn_windows(x[:, first:], case)
        got = sf._filter_in_turn(tuple(chains), ws)
        want = [c.filter_data(w) for c, w in zip(twins, ws)]
        assert isinstance(got, tuple) and len(got) == len(want)
        # The same recursion in the same order of operations: equal bit for bit.
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
        for c, t in zip(chains, twins):
            for m, n in zip(c.filters, t.filters):
                if hasattr(m, "z"):
                    np.testing.assert_array_equal(m.z, n.z)


def test_windows_in_turn_match_scipy(sf):
    x = eeg_like(n_seconds=8, channels=2) - 800.0
    l, r = x[0, :500], x[1, :500]
    got = sf._filter_in_turn(eye_chains(sf, (2, 0.5, 8)), [l, r, l, r])
    notches = LfilterChain([signal.iirnotch(60, 12, FS), signal.iirnotch(50, 10, FS)])
    base = notches.filter(np.concatenate([l, r]))
    left = LfilterChain([signal.butter(2, [0.3, 10], "band", fs=FS)]).filter(l)
    right = LfilterChain([signal.butter(2, [0.5, 8], "band", fs=FS)]).filter(r)
    for g, w in zip(got, [base[:500], base[500:], left, right]):
        assert_close_to_scipy(g, w, x)


@pytest.mark.parametrize("chains, windows, error", [
    ([], [np.ones(3)], ValueError),
    (iter([]), [], TypeError),
    ([], "", TypeError),
])
def test_windows_in_turn_refuse_mismatched_arguments(sf, chains, windows, error):
    with pytest.raises(error):
        sf._filter_in_turn(chains, windows)


# ---- module namespace ---------------------------------------------------------------------

def test_classes_are_plain_with_signature_lines(sf):
    # (The classes' documentation, compared whole, is in the surface table.)
    import inspect
    names = [k for k in vars(sf) if not k.startswith("_")]
    for name in names[2:]:
        cls = getattr(sf, name)
        assert cls.__bases__ == (object,) and cls.__module__ == sf.__name__
        for meth in ("__init__", "initialize_filter_params", "filter_data"):
            doc = inspect.getdoc(getattr(cls, meth))
            assert doc.startswith(f"{name}.{meth}(self"), doc
        assert "Arguments:" in cls.__init__.__doc__
        fd = cls.filter_data.__doc__
        assert "input:" in fd and "output:" in fd
    assert sf.np is np
    import scipy
    assert sf.scipy is scipy and sf.scipy.signal is signal
    assert not hasattr(sf, "__all__")


def test_long_chunks_in_parallel_threads_match_scipy(sf):
    # Long chunks are filtered without holding the interpreter lock; channels filtered on
    # their own threads through their own chain copies must still give scipy's result.
    import threading
    x = eeg_like(n_seconds=480, channels=4, seed=21)
    plan = [30000, 0, 1, 29999]
    template = eeg_chain(sf)
    results = [None] * x.shape[0]

    def run(ch):
        chain = copy.deepcopy(template)
        results[ch] = np.concatenate([chain.filter_data(c) for c in split(x[ch], plan)])

    threads = [threading.Thread(target=run, args=(ch,)) for ch in range(x.shape[0])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert_close_to_scipy(np.array(results), scipy_chain(x, plan), x, CHAIN_BAND_PASS)
    # A 2-D block through a DC blocker with per-row states takes the same path.
    dc = sf.DCBlockingFilter(0.995)
    dc.z = -x[:, :1].copy()
    ref, zf = signal.lfilter([1, -1], [1, -0.995], x, zi=-x[:, :1])
    assert_close_to_scipy(dc.filter_data(x), ref, x)
    assert_close_to_scipy(dc.z, zf, x)
