"""feature_maker: strided model input histories, heart-rate/SpO2/movement summaries and the
spectrograms of PPG colours and accelerometer axes, against the numpy/scipy editions of
tests/reference/onset_inputs.py and the worked examples of their description."""
import warnings

import numpy as np
import pytest
import scipy.signal

from fixtures.child import run_python
from reference import onset_inputs as ref
from reference.onset_inputs import accelerometer_axis, heart_rate_history, ppg_trace

fm = pytest.importorskip("zyvratoolkit.STATE.algorithms.feature_maker")

# Sums of at most a few dozen values in numpy's pairwise order, the same operations in the
# same order: summaries agree to the last bit or two.
SUMMARY_RTOL = 1e-13
# Unscaled transforms of at most a few hundred points, squared: a few ulps of each window's
# largest power between our butterflies and pocketfft's.
SPEC_RTOL = 1e-10

D = [f"d{i}" for i in range(10)]


# ---- get_enough_data -------------------------------------------------------------------------

@pytest.mark.parametrize("data,step,wanted,expected", [
    (D, 3, 4, ["d0", "d3", "d6", "d9"]),
    (D, 3, 5, ["d0", "d3", "d6", "d9", "d9"]),
    (D, 5, 3, ["d4", "d9", "d9"]),
    (list(range(300)), 3, 90, list(range(32, 300, 3))),
    (list(range(100)), 3, 90, list(range(0, 100, 3)) + list(range(44, 100))),
    (["a", "b", "c"], 1, 5, ["a", "b", "c", "b", "c"]),
    (D, 3, 0, []),
    (D, 3, -4, []),
    ([], 3, 0, []),
    (D, -2, 3, ["d7", "d8", "d9"]),
    (D, 1, 10, D),
    (D, 20, 1, ["d9"]),
], ids=["step 3, 4 wanted", "one filled", "step 5", "300 items no fill", "100 items filled",
        "a b c", "none wanted", "negative wanted", "empty, none wanted", "negative step",
        "all", "step past the start"])
def test_get_enough_data_examples(data, step, wanted, expected):
    assert fm.get_enough_data(data, step, wanted) == expected
    assert ref.get_enough_data(data, step, wanted) == expected


def test_get_enough_data_matches_the_walk_wherever_the_fill_fits():
    items = list(range(1000, 1060))
    for n in range(0, 61, 3):
        for step in (-3, -1, 1, 2, 3, 5, 7, 64):
            for wanted in (-1, 0, 1, 5, 12, 30, 36, 61):
                expected_error = False
                try:
                    expected = ref.get_enough_data(items[:n], step, wanted)
                    k = wanted - len(range(n - 1, -1, -step)[:max(wanted, 0)])
                    expected_error = k > n
                except IndexError:
                    expected_error = True
                if expected_error:
                    with pytest.raises(ValueError):
                        fm.get_enough_data(items[:n], step, wanted)
                else:
                    assert fm.get_enough_data(items[:n], step, wanted) == expected, (n, step,
                                                                                    wanted)


@pytest.mark.parametrize("n,step,wanted", [(3, 1, 7), (0, 3, 1), (2, -1, 3), (10, 3, 100)])
def test_a_fill_longer_than_the_history_is_refused(n, step, wanted):
    # Its positions would run before the oldest item and wrap around to new ones.
    with pytest.raises(ValueError, match=rf"history of {n} items cannot give {wanted} items"):
        fm.get_enough_data(list(range(n)), step, wanted)


@pytest.mark.parametrize("wanted", [5, 0, -2])
def test_a_step_of_zero_raises_the_range_error(wanted):
    with pytest.raises(ValueError, match="range\\(\\) arg 3 must not be zero"):
        fm.get_enough_data(D, 0, wanted)


@pytest.mark.parametrize("data,step,wanted,error", [
    (D, 2.0, 3, TypeError),
    (D, 2, 3.0, TypeError),
    (5, 2, 3, TypeError),
])
def test_get_enough_data_rejects_non_integers_and_unsized_data(data, step, wanted, error):
    with pytest.raises(error):
        fm.get_enough_data(data, step, wanted)


def test_get_enough_data_keeps_the_items_themselves():
    arr = np.arange(10, dtype=np.int32) * 3
    out = fm.get_enough_data(arr, 4, 3)
    assert out == [3, 15, 27] and all(type(v) is np.int32 for v in out)
    objs = [object() for _ in range(7)]
    assert all(a is b for a, b in zip(fm.get_enough_data(objs, 2, 5),
                                      [objs[0], objs[2], objs[4], objs[6], objs[6]]))
    keyword = fm.get_enough_data(data=D, step_size=3, numEnough=4)
    assert keyword == ["d0", "d3", "d6", "d9"]


# ---- the two model input lists -----------------------------------------------------------------

TIME = [0.5, -0.25, 1.0, 0.0, 0.75, -1.0]


def _histories(n_posture, n_move, n_breath, seed=0):
    rng = np.random.default_rng(seed)
    return (list(rng.integers(-3, 4, n_posture)), list(rng.random(n_move)),
            list(12 + 6 * rng.random(n_breath)))


@pytest.mark.parametrize("lengths", [(268, 176, 176), (500, 300, 200), (90, 40, 36),
                                     (67, 30, 30)])
def test_imu_feature_maker_layout(lengths):
    posture, move, breath = _histories(*lengths)
    out = fm.imu_feature_maker(TIME, posture, move, breath)
    assert out == ref.imu_feature_maker(TIME, posture, move, breath)
    assert len(out) == 168
    assert out[:90] == fm.get_enough_data(posture, 3, 90)
    assert out[90:126] == fm.get_enough_data(move, 5, 36)
    assert out[126:162] == fm.get_enough_data(breath, 5, 36)
    assert out[162:] == TIME


def test_imu_feature_maker_without_fill_starts_267_steps_back():
    posture, move, breath = _histories(268, 176, 176)
    out = fm.imu_feature_maker(TIME, posture, move, breath)
    assert out[0] is posture[-268] and out[89] is posture[-1]
    assert out[90] is move[-176] and out[126] is breath[-176]


@pytest.mark.parametrize("lengths", [(88, 56, 56), (120, 80, 60), (22, 10, 10)])
def test_imu_ppg_feature_maker_layout(lengths):
    posture, hr, spo2 = _histories(*lengths, seed=3)
    out = fm.imu_ppg_feature_maker(iter(TIME), posture, hr, spo2)
    assert out == ref.imu_ppg_feature_maker(TIME, posture, hr, spo2)
    assert len(out) == 60
    assert out[:12] == fm.get_enough_data(spo2, 5, 12)
    assert out[12:18] == TIME
    assert out[18:48] == fm.get_enough_data(posture, 3, 30)
    assert out[48:] == fm.get_enough_data(hr, 5, 12)


class Indexed:
    """A sequence known only by len and indexing (no slicing, no iteration of its own)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


# Lists and tuples are read straight into the result; every other form through its own
# indexing: the same items either way, also when the forms are mixed in one call.
@pytest.mark.parametrize("form", [list, tuple, np.array, Indexed,
                                  lambda h: list(h) if len(h) % 2 else tuple(h)],
                         ids=["list", "tuple", "array", "indexed", "mixed"])
@pytest.mark.parametrize("time_form", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_model_inputs_take_the_items_of_any_history_form(form, time_form):
    posture, move, breath = _histories(301, 180, 177, seed=5)
    for maker, args in ((fm.imu_feature_maker, (posture, move, breath)),
                        (fm.imu_ppg_feature_maker, (posture, move[:61], breath[:60]))):
        expected = getattr(ref, maker.__name__)(TIME, *args)
        got = maker(time_form(TIME), *[form(h) for h in args])
        assert len(got) == len(expected)
        assert all(a == b and type(a) is type(b) for a, b in zip(got, expected))


def test_model_inputs_hand_out_the_history_items_themselves():
    posture = [object() for _ in range(270)]
    move, breath = [object() for _ in range(180)], tuple(object() for _ in range(180))
    out = fm.imu_feature_maker(TIME, posture, move, breath)
    assert out[0] is posture[2] and out[89] is posture[-1]
    assert out[90] is move[4] and out[161] is breath[-1] and out[162:] == TIME


@pytest.mark.parametrize("call", [
    lambda: fm.imu_feature_maker(TIME, list(range(66)), list(range(40)), list(range(40))),
    lambda: fm.imu_feature_maker(TIME, list(range(90)), list(range(29)), list(range(40))),
    lambda: fm.imu_ppg_feature_maker(TIME, list(range(40)), list(range(9)), list(range(40))),
    lambda: fm.imu_ppg_feature_maker(TIME, list(range(21)), list(range(20)), list(range(20))),
], ids=["posture 66", "movement 29", "hr 9", "posture 21"])
def test_histories_too_short_for_their_fill_are_refused(call):
    with pytest.raises(ValueError, match="cannot give"):
        call()


# ---- rmssd and the three summaries ----------------------------------------------------------

def _same(ours, expected, rtol=SUMMARY_RTOL):
    assert len(ours) == len(expected)
    for a, b in zip(ours, expected):
        assert type(a) is type(b), (a, b)
        np.testing.assert_allclose(a, b, rtol=rtol, atol=0)


def test_rmssd_example_and_unit():
    assert fm.rmssd([60, 62, 61]) == pytest.approx(1.581139, abs=5e-7)
    hist = heart_rate_history(36, seed=1)
    for x in (hist, np.array(hist), tuple(hist), [int(round(v)) for v in hist]):
        ours = fm.rmssd(x)
        assert type(ours) is np.float64
        np.testing.assert_allclose(ours, ref.rmssd(x), rtol=SUMMARY_RTOL)


@pytest.mark.parametrize("x", [[72.0], [], np.array([])], ids=["one", "empty list", "empty"])
def test_rmssd_of_fewer_than_two_values_is_nan_with_numpys_warning(x):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert np.isnan(fm.rmssd(x))
    assert [str(w.message) for w in caught] == ["Mean of empty slice",
                                                "invalid value encountered in scalar divide"]
    assert all(w.category is RuntimeWarning for w in caught)


HR_EXAMPLES = [
    ([60] * 6 + [72] * 6, [np.int64(12), np.float64(np.sqrt(144 / 11)), np.float64(66.0),
                           np.float64(6.0), np.float64(12.0), np.float64(6.0),
                           np.float64(-12.0)]),
    ([80] * 36, [np.int64(0)] + [np.float64(v) for v in (0, 80, 0, 0, 0, 0)]),
    ([80.0] * 36, [np.float64(v) for v in (0, 0, 80, 0, 0, 0, 0)]),
]


@pytest.mark.parametrize("x,expected", HR_EXAMPLES, ids=["60 then 72", "filler 80",
                                                         "filler 80.0"])
def test_compute_hr_features_examples(x, expected):
    _same(fm.compute_hr_features(x), expected)


def test_hrv_of_the_step_example_to_six_places():
    assert fm.compute_hr_features([60] * 6 + [72] * 6)[1] == pytest.approx(3.618136, abs=5e-7)


SERIES = {
    "hr 36 floats": heart_rate_history(36, seed=2),
    "hr 36 array": np.array(heart_rate_history(36, seed=3)),
    "hr 40 (7 groups)": heart_rate_history(40, seed=4),
    "hr 37 ints": [int(v) for v in heart_rate_history(37, seed=5)],
    "int64 array": np.array([int(v) for v in heart_rate_history(36, seed=6)]),
    "mixed ints and floats": [80, 81.5, 79, 78.25, 77] * 7 + [76],
    "one value": [64.0],
    "movement": list(np.abs(np.random.default_rng(7).standard_normal(36)) * 0.05),
    "with NaN": [70.0] * 10 + [float("nan")] + [71.0] * 25,
    "numpy scalars": [np.float64(v) for v in heart_rate_history(36, seed=8)],
}


@pytest.mark.parametrize("name", list(SERIES))
def test_summaries_match_numpy(name):
    x = SERIES[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for ours, theirs in [(fm.compute_hr_features, ref.compute_hr_features),
                             (fm.compute_spo2_features, ref.compute_spo2_features),
                             (fm.compute_imu_features, ref.compute_imu_features)]:
            got, expected = ours(x), theirs(x)
            assert isinstance(got, list)
            _same(got, expected)


def test_forty_values_give_seven_groups_the_last_of_four():
    x = [60.0] * 36 + [90.0] * 4
    out = fm.compute_hr_features(x)
    # Group means: six of 60 and one of 90 (over the last 4 values only).
    assert out[4] == 30.0 and out[6] == -30.0
    assert out[5] == pytest.approx(np.std([60.0] * 6 + [90.0]), rel=SUMMARY_RTOL)


@pytest.mark.parametrize("fn,x,expected", [
    (fm.compute_spo2_features, [97, 96, 95, 94],
     [np.float64(95.5), np.int64(94), np.int64(97), np.int64(3), np.float64(np.sqrt(1.25))]),
    (fm.compute_imu_features, [0.5, 1.5, 1.0, 3.0, 2.0],
     [np.float64(3.0), np.float64(0.5), np.float64(2.5), np.float64(np.std([0.5, 1.5, 1.0, 3.0,
                                                                            2.0])),
      np.float64(1.6)]),
], ids=["spo2", "movement"])
def test_spo2_and_movement_examples(fn, x, expected):
    _same(fn(x), expected)


def test_movement_example_std_to_four_places():
    assert fm.compute_imu_features([0.5, 1.5, 1.0, 3.0, 2.0])[3] == pytest.approx(0.8602,
                                                                                    abs=5e-5)
    assert fm.compute_spo2_features([97, 96, 95, 94])[4] == pytest.approx(1.118034, abs=5e-7)


@pytest.mark.parametrize("fn", [fm.compute_hr_features, fm.compute_spo2_features,
                                fm.compute_imu_features])
@pytest.mark.parametrize("x", [[], np.array([])], ids=["list", "array"])
def test_empty_history_raises_numpys_error(fn, x):
    with pytest.raises(ValueError, match="zero-size array to reduction operation"):
        fn(x)


def test_one_value_gives_nan_hrv_and_defined_rest():
    with pytest.warns(RuntimeWarning):
        out = fm.compute_hr_features([64.0])
    assert np.isnan(out[1])
    assert [out[i] for i in (0, 2, 3, 4, 5, 6)] == [0.0, 64.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("x, error", [(np.ones((6, 6)), ValueError), (np.float64(3.0), ValueError),
                                      (["a", "b"], TypeError)], ids=["2-D", "0-D", "text"])
def test_summaries_refuse_what_is_not_a_history(x, error):
    # numpy's mean and extremes refuse text with a TypeError, as its arithmetic does.
    with pytest.raises(error):
        fm.compute_spo2_features(x)
    if error is TypeError:
        with pytest.raises(TypeError):
            np.max(x)


# ---- compute_spectrogram -----------------------------------------------------------------

@pytest.mark.parametrize("n,kwargs,shape", [
    (750, {}, (6, 13, 5)),
    (760, {}, (6, 13, 5)),
    (1500, {"sampling_rate": 50}, (6, 26, 5)),
    (100, {}, (0, 125)),
    (249, {"sampling_rate": 50}, (0, 250)),
    (0, {}, (0, 125)),
    (250, {"sampling_rate": 25, "window_size": 2}, (5, 13, 2)),
    (372, {"sampling_rate": 31, "window_size": 3}, (4, 16, 3)),
], ids=["750", "760", "1500 at 50", "100 empty", "249 at 50 empty", "0", "2-s windows",
        "odd 31 Hz"])
def test_compute_spectrogram_shapes(n, kwargs, shape):
    out = fm.compute_spectrogram(ppg_trace(seconds=80, seed=9)[:n], **kwargs)
    assert out.shape == shape and out.dtype == np.float64


SIGNALS = {
    "ppg red 750": (ppg_trace(seed=10), 25, 5),
    "ppg 760": (ppg_trace(seconds=30.4, seed=11), 25, 5),
    "accelerometer 1500": (-0.014945 * accelerometer_axis(seed=12), 50, 5),
    "accelerometer counts": (accelerometer_axis(seconds=31, seed=13), 50, 5),
    "31 Hz 3-s windows": (ppg_trace(seconds=20, fs=31, seed=14), 31, 3),
}


@pytest.mark.parametrize("name", list(SIGNALS))
def test_compute_spectrogram_matches_scipy(name):
    x, rate, seconds = SIGNALS[name]
    ours = fm.compute_spectrogram(x, sampling_rate=rate, window_size=seconds)
    expected = ref.compute_spectrogram(x, sampling_rate=rate, window_size=seconds)
    assert ours.shape == expected.shape
    for w in range(ours.shape[0]):
        np.testing.assert_allclose(ours[w], expected[w], rtol=SPEC_RTOL,
                                   atol=SPEC_RTOL * expected[w].max())


def test_constant_signal_gives_zeros_and_a_3_hz_sine_peaks_in_bin_3():
    assert np.abs(fm.compute_spectrogram(np.full(750, 512.0))).max() < 1e-20
    t = np.arange(750) / 25
    sxx = fm.compute_spectrogram(np.sin(2 * np.pi * 3 * t))
    assert (sxx.argmax(axis=1) == 3).all()


def test_compute_spectrogram_reads_strided_and_integer_signals():
    x = ppg_trace(seed=15)
    np.testing.assert_allclose(fm.compute_spectrogram(np.repeat(x, 2)[::2]),
                               ref.compute_spectrogram(x), rtol=SPEC_RTOL,
                               atol=SPEC_RTOL * ref.compute_spectrogram(x).max())
    ints = np.round(x).astype(np.int64)
    ours = fm.compute_spectrogram(ints)
    assert ours.dtype == np.float64
    np.testing.assert_allclose(ours, ref.compute_spectrogram(ints), rtol=SPEC_RTOL,
                               atol=SPEC_RTOL * ours.max())


@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.uint8])
def test_small_element_types_give_single_precision_like_scipy(dtype):
    x = ppg_trace(seed=16) - 51900.0
    x = (x if dtype is np.float32 else np.clip(x, 0, 255)).astype(dtype)
    ours, expected = fm.compute_spectrogram(x), ref.compute_spectrogram(x)
    assert ours.dtype == expected.dtype == np.float32
    # scipy works in single precision throughout: ~1e-6 of each window's largest power.
    for w in range(6):
        np.testing.assert_allclose(ours[w], expected[w], rtol=1e-4, atol=1e-5 * expected[w].max())


@pytest.mark.parametrize("args,error,match", [
    (([0.0] * 750,), AttributeError, "'list' object has no attribute 'reshape'"),
    ((np.zeros(750), 25.0), TypeError, "slice indices must be integers"),
    ((np.zeros(750), 25, 5.0), TypeError, "slice indices must be integers"),
    ((np.zeros(750), 0), ZeroDivisionError, "division or modulo by zero"),
    ((np.zeros(750), 25, 0), ZeroDivisionError, "division or modulo by zero"),
    ((np.zeros(750), -25, -5), ValueError, "Nx=-25 is not a positive integer"),
    ((np.zeros(750), 25, -5), ValueError, "must be positive"),
    ((np.zeros((6, 125)),), ValueError, "one-dimensional"),
    ((np.zeros(750, complex),), ValueError, "real-valued"),
], ids=["list", "float rate", "float window", "zero rate", "zero window", "negative both",
        "negative window", "2-D", "complex"])
def test_compute_spectrogram_errors(args, error, match):
    with pytest.raises(error, match=match):
        fm.compute_spectrogram(*args)


# ---- get_ft_from_raw_imu_ppg -----------------------------------------------------------------

def _raw_window(seconds=30, seed=20):
    imu = np.stack([accelerometer_axis(seconds, seed=seed + k) for k in range(3)])
    ppg = np.stack([ppg_trace(seconds, seed=seed + 3 + k, level=lvl)
                    for k, lvl in enumerate((52000.0, 61000.0, 30000.0))])
    return imu, ppg


def test_get_ft_from_raw_imu_ppg_matches_the_numpy_pipeline():
    imu, ppg = _raw_window()
    imu_before, ppg_before = imu.copy(), ppg.copy()
    out = fm.get_ft_from_raw_imu_ppg(imu, ppg)
    expected = ref.get_ft_from_raw_imu_ppg(imu, ppg)
    assert list(out) == ["ppg_r", "ppg_ir", "r_spec", "ir_spec", "x_spec", "y_spec", "z_spec"]
    np.testing.assert_array_equal(imu, imu_before)
    np.testing.assert_array_equal(ppg, ppg_before)
    for key in ("r_spec", "ir_spec"):
        assert out[key].shape == (6, 13, 5)
    for key in ("x_spec", "y_spec", "z_spec"):
        assert out[key].shape == (6, 26, 5)
    for key in list(out)[2:]:
        for w in range(6):
            np.testing.assert_allclose(out[key][w], expected[key][w], rtol=SPEC_RTOL,
                                       atol=SPEC_RTOL * expected[key][w].max())


def test_ppg_rows_share_the_input_memory_and_x_comes_from_row_1():
    imu, ppg = _raw_window(seed=30)
    out = fm.get_ft_from_raw_imu_ppg(imu, ppg)
    assert out["ppg_r"].shape == (750,)
    np.testing.assert_array_equal(out["ppg_r"], ppg[0])
    np.testing.assert_array_equal(out["ppg_ir"], ppg[1])
    assert np.shares_memory(out["ppg_r"], ppg) and np.shares_memory(out["ppg_ir"], ppg)
    ppg[0, 5] = -1.0
    assert out["ppg_r"][5] == -1.0
    np.testing.assert_allclose(out["x_spec"], fm.compute_spectrogram(-0.014945 * imu[1],
                                                                     sampling_rate=50),
                               rtol=1e-15, atol=0)
    assert not np.allclose(out["x_spec"], out["y_spec"])


def test_the_green_row_is_not_read():
    imu, ppg = _raw_window(seed=40)
    first = fm.get_ft_from_raw_imu_ppg(imu, ppg)
    ppg[2] = np.random.default_rng(0).standard_normal(ppg.shape[1]) * 1e6
    second = fm.get_ft_from_raw_imu_ppg(imu, ppg[:2].copy())
    for key in list(first)[2:]:
        np.testing.assert_array_equal(first[key], second[key])


def test_short_windows_give_empty_spectrograms():
    imu, ppg = _raw_window(seconds=4, seed=50)
    out = fm.get_ft_from_raw_imu_ppg(imu, ppg)
    assert out["r_spec"].shape == (0, 125) and out["x_spec"].shape == (0, 250)


@pytest.mark.parametrize("imu,ppg,error", [
    (np.zeros((2, 1500)), np.zeros((3, 750)), IndexError),
    (np.zeros((3, 1500)), np.zeros((1, 750)), IndexError),
    (np.zeros(1500), np.zeros((3, 750)), IndexError),
    (np.zeros((3, 1500)), np.zeros(750), IndexError),
    ([[0.0] * 1500] * 3, np.zeros((3, 750)), AttributeError),
], ids=["imu 2 rows", "ppg 1 row", "imu 1-D", "ppg 1-D", "imu list"])
def test_get_ft_from_raw_imu_ppg_bad_shapes(imu, ppg, error):
    with pytest.raises(error):
        fm.get_ft_from_raw_imu_ppg(imu, ppg)


# ---- module frame ------------------------------------------------------------------------------

def test_sibling_names_are_the_siblings_own_objects():
    from zyvratoolkit.STATE.algorithms import breath_rate, posture, sleep_helpers
    from zyvratoolkit.utils import params
    assert fm.calculate_breath_rate is breath_rate.calculate_breath_rate
    assert fm.get_posture is posture.get_posture
    assert fm.detect_movement_arr is sleep_helpers.detect_movement_arr
    assert fm.spectrogram is scipy.signal.spectrogram
    assert fm.imu_channel_names is params.imu_channel_names
    assert (fm.imu_sampling_rate, fm.ppg_sampling_rate, fm.window_imu_spec,
            fm.window_ppg_spec) == (50, 25, 5, 5)


@pytest.mark.parametrize("blocked", ["skimage", "zyvratoolkit.STATE.algorithms.sleep_helpers"])
def test_a_neighbour_that_cannot_load_fails_the_loading(blocked):
    proc = run_python(
        "import sys\n"
        f"sys.modules[{blocked!r}] = None\n"
        "try:\n"
        "    import zyvratoolkit.STATE.algorithms.feature_maker\n"
        "except ImportError as e:\n"
        "    print('ImportError', e, '|', e.__cause__)\n")
    # The extension's loader reports its own ImportError, the neighbour's error as its cause.
    assert proc.stdout.startswith("ImportError") and blocked in proc.stdout


def test_rmssd_of_intervals_is_feature_calcs_rmssd_of_the_beat_times():
    # The two editions take one beat train in two forms: intervals here, times there.
    feature_calc = pytest.importorskip("zyvratoolkit.utils.feature_calc")
    times = np.cumsum(0.8 + 0.05 * np.random.default_rng(21).standard_normal(40))
    # Differencing the times once more rounds the intervals: agreement to a few ulps.
    np.testing.assert_allclose(fm.rmssd(np.diff(times)), feature_calc.rmssd(times), rtol=1e-12)
    assert fm.rmssd(np.diff(times)) != fm.rmssd(times)


@pytest.mark.parametrize("x", [[None] * 5, [60.0, 61.0, None], np.array(["61.5"] * 5)],
                         ids=["None", "one None", "numbers as text"])
def test_rmssd_refuses_what_its_differences_refuse(x):
    """The history's differences are numpy's (or Python's) arithmetic, which refuses None
    and text with a TypeError: never a NaN or a number read from text."""
    with pytest.raises(TypeError):
        [x[i] - x[i - 1] for i in range(1, len(x))]
    with pytest.raises(TypeError):
        fm.rmssd(x)
