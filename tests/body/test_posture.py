"""Posture from the accelerometer and device inversion (zyvratoolkit.STATE.algorithms.posture):
the rules' edge cases as tables, and labels against a vectorised numpy version of the rules
(tests/reference/posture.py) on recorded-looking traces."""
import math
import warnings

import numpy as np
import pytest

from reference import posture as ref
from reference.posture import block
from zyvratoolkit.STATE.algorithms import posture

IDS = {"movement": -3, "head dropped": -2, "upright": -1, "prone": 0, "supine": 1, "left": 2,
       "right": 3}


def test_posture_ids_table():
    assert list(posture.posture_id_mapping.items()) == list(IDS.items())
    assert all(type(v) is int for v in posture.posture_id_mapping.values())
    assert posture.G == 9.8 and type(posture.G) is float
    assert posture.EPOCH_LENGTH == 30


@pytest.mark.parametrize("means,label", [
    ((0, 9.8, 0), "upright"),
    ((0, -9.8, 0), "head dropped"),
    ((0, 0, -9.8), "supine"),
    ((0, 0, 9.8), "prone"),
    ((9.8, 0, 0), "left"),
    ((-9.8, 0, 0), "right"),
    ((4.9, 0, -8.0), "left"),  # yaw 30.000000000000004: past the flat test
    ((-4.9, 0, -8.0), "right"),
    ((4.8999, 0, -8.0), "supine"),
    ((0, 12, 0), "upright"),  # clipped to 9.8 first: pitch 90
    ((0, 9.8 * math.sin(math.radians(45)), 9.8), "prone"),  # pitch 45 (or a hair below): not steep
    ((0, 7.0, -7.0), "upright"),  # pitch 45.58
    ((0, 0, 0), "supine"),  # z <= 0
    ((0, 0, -0.0), "supine"),
    ((math.nan, math.nan, math.nan), "right"),  # every comparison with NaN is false
    ((0, math.nan, 1), "prone"),
    (([0.0], [9.8], [0.0]), "upright"),  # one-element arrays read as scalars
])
def test_infer_posture_labels(means, label):
    assert posture.infer_posture(*means) == label


def test_infer_posture_refuses_arrays_of_several_values():
    with pytest.raises(ValueError, match="ambiguous"):
        posture.infer_posture(np.zeros(2), 0, 0)


@pytest.mark.parametrize("value,degrees", [(12, 90.0), (-12, -90.0), (9.8, 90.0), (0, 0.0),
                                           (4.9, 30.000000000000004)])
def test_pitch_and_yaw_saturate_at_gravity(value, degrees):
    assert posture.compute_pitch_angle(value) == degrees
    assert posture.compute_yaw_angle(value) == degrees
    assert isinstance(posture.compute_pitch_angle(value), np.float64)


def test_angles_and_magnitude_match_numpy_on_arrays():
    rng = np.random.default_rng(3)
    v = rng.normal(0, 8, (4, 250))
    v[0, :3] = [np.nan, np.inf, -np.inf]
    # arcsin may come from a SIMD library in numpy: a few ulps of the angle (at most 90).
    np.testing.assert_allclose(posture.compute_pitch_angle(v), ref.angle(v), rtol=0, atol=1e-13)
    np.testing.assert_allclose(posture.compute_yaw_angle(v[1]), ref.angle(v[1]), rtol=0,
                               atol=1e-13)
    x, y, z = rng.normal(0, 5, (3, 40))
    mag = posture.compute_acc_magnitude(x, y, z)
    np.testing.assert_array_equal(mag, np.sqrt(x ** 2 + y ** 2 + z ** 2))  # correctly rounded
    assert mag.dtype == np.float64 and mag.shape == (40,)
    assert posture.compute_acc_magnitude(3, 4, 12) == 13.0
    assert isinstance(posture.compute_acc_magnitude(3.0, 4.0, 12.0), np.float64)
    # Shapes broadcast as numpy's do, or fail with numpy's error.
    np.testing.assert_array_equal(posture.compute_acc_magnitude(x, 0.0, 0.0), np.abs(x))
    with pytest.raises(ValueError):
        posture.compute_acc_magnitude(x, y[:5], z)


def test_pitch_and_yaw_take_their_argument_by_position_only():
    with pytest.raises(TypeError):
        posture.compute_pitch_angle(imu_y=1.0)
    with pytest.raises(TypeError):
        posture.compute_yaw_angle(imu_x=1.0)


def test_angles_read_G_when_called(monkeypatch):
    monkeypatch.setattr(posture, "G", 4.9)
    assert posture.compute_pitch_angle(4.9) == 90.0
    assert posture.infer_posture(0, 4.0, 9.0) == "upright"  # steep against G = 4.9
    # The magnitude limit keeps the value G had at load: 10.3 still passes.
    x, *_ = posture.remove_outliers(np.array([10.3]), np.array([0.0]), np.array([0.0]))
    assert x.tolist() == [10.3]


# ---- remove_outliers -------------------------------------------------------------------------

@pytest.mark.parametrize("module", ["posture", "posture_old"])
@pytest.mark.parametrize("x,y,z,kept", [
    ([10.3], [0.0], [0.0], [0]),  # magnitude exactly at the limit: retained
    ([10.31], [0.0], [0.0], []),
    ([1.0, np.nan, 2.0], [0, 0, 0], [0, 0, np.nan], [0]),  # a NaN component drops the sample
    ([0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 20.0, 0.0, 0.0], [0.0] * 6, [0, 2, 3]),  # lengths 5, 4, 6
    ([0.1, 0.2], [0.0, 0.0], [0.0, 0.0], [0, 1]),  # no lower limit
    ([], [], [], []),
])
def test_remove_outliers_cases(module, x, y, z, kept):
    mod = __import__(f"zyvratoolkit.STATE.algorithms.{module}", fromlist=["_"])
    arrays = [np.asarray(a, dtype=float) for a in (x, y, z)]
    rx, ry, rz, inds = mod.remove_outliers(*arrays)
    assert inds.tolist() == kept
    for got, a in zip((rx, ry, rz), arrays):
        np.testing.assert_array_equal(got, a[kept])
        assert got.dtype == np.float64
    assert inds.dtype == (np.int64 if kept else np.float64)


def test_remove_outliers_keeps_the_element_type_and_takes_limits():
    x = np.array([1, 20, 3], dtype=np.int16)
    rx, ry, rz, inds = posture.remove_outliers(x, np.zeros(3, np.int16), np.zeros(3, np.int16))
    assert rx.dtype == np.int16 and rx.tolist() == [1, 3] and inds.tolist() == [0, 2]
    _, _, _, inds = posture.remove_outliers(np.array([2.0, 3.0]), np.zeros(2), np.zeros(2),
                                            max_acc_mag=2.0, epsilon=0.5)
    assert inds.tolist() == [0]
    with pytest.raises(TypeError, match="has no len"):
        posture.remove_outliers(1.0, 2.0, 3.0)


# ---- get_posture edge cases ------------------------------------------------------------------

def still_window(label, n):
    return block(np.asarray(ref.GRAVITY[label]) * 9.8, n)


@pytest.mark.parametrize("n,expected", [
    (1499, None),
    (1500, "left"),
    (1600, "left"),  # samples 0..1499: the 100 that follow do not count
    (2999, "left"),
    (3000, "right"),  # samples 1500..2999
    (0, None),
])
@pytest.mark.filterwarnings("ignore:Mean of empty slice")
def test_get_posture_labels_the_last_whole_window(n, expected):
    data = np.concatenate([still_window("left", 1500), still_window("right", 1600)], axis=1)
    assert posture.get_posture(data[:, :n], 50) == expected


@pytest.mark.parametrize("columns,label", [
    ((600, 0, 0), "head dropped"),  # sum 600: counts, y = -8.967
    ((-600, 0, 0), "upright"),
    ((0, 600, 0), "right"),
    ((0, 0, -600), "prone"),
    ((0, 0, 20), "movement"),  # m/s² (sum 20), every sample above the limit
    ((0, 0, -9.8), "supine"),
    ((0, 0, 10.31), "movement"),  # every sample above 10.3 m/s²
    ((0, 0, 10.3), "prone"),
])
def test_get_posture_units_and_labels_of_constant_blocks(columns, label):
    assert posture.get_posture(block(columns, 1500), 50) == label


def test_one_missing_sample_keeps_the_data_in_ms2():
    data = still_window("supine", 1500)
    data[1, 700] = np.nan
    assert posture.get_posture(data, 50) == "supine"  # as counts it would read 0.15 m/s²
    data[2, :] = np.nan  # a row with no usable sample: counts; nothing retained in the window
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        assert posture.get_posture(data, 50) == "movement"


def test_empty_data_has_no_window_and_warns_as_numpy():
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        assert posture.get_posture(np.zeros((3, 0)), 50) is None


@pytest.mark.parametrize("imu_fs,window_size,expected", [
    (50, None, "supine"),  # mean of 1000 upright and 500 left samples: pitch 41.8, yaw 19.5
    (50, 10, "left"),
    (50.0, 2.5, "left"),
    (10, 30, "left"),  # 300 samples
    (50, -1, None),  # negative window length: no window
    (1, 1e9, None),
])
def test_window_length_from_rate_and_seconds(imu_fs, window_size, expected):
    data = np.concatenate([still_window("upright", 1000), still_window("left", 500)], axis=1)
    assert posture.get_posture(data, imu_fs, window_size=window_size) == expected


def test_window_of_less_than_one_sample_is_refused():
    with pytest.raises(ValueError, match="must not be zero"):
        posture.get_posture(still_window("left", 100), 50, window_size=0.01)


@pytest.mark.parametrize("data,error", [
    (np.zeros(1500), np.exceptions.AxisError),
    (np.zeros((2, 1500)), IndexError),
    (np.full((2, 1500), 600.0), IndexError),
    (np.zeros((3, 2, 5)), ValueError),
    ([[1.0, 2.0], [3.0]], ValueError),  # ragged: numpy's conversion error
])
def test_malformed_data_raise(data, error):
    with pytest.raises(error):
        posture.get_posture(data, 50)


def test_nested_lists_and_extra_rows_are_accepted():
    data = still_window("prone", 1500)
    assert posture.get_posture(data.tolist(), 50) == "prone"
    four = np.vstack([data, np.zeros((1, 1500))])
    assert posture.get_posture(four, 50) == "prone"


def test_epoch_length_is_read_when_called(monkeypatch):
    data = np.concatenate([still_window("upright", 1000), still_window("left", 500)], axis=1)
    monkeypatch.setattr(posture, "EPOCH_LENGTH", 10)
    assert posture.get_posture(data, 50) == "left"


def test_a_result_of_none_has_no_id():
    assert posture.get_posture(np.zeros((3, 10)), 50) is None
    with pytest.raises(KeyError):
        posture.posture_id_mapping[None]


# ---- against the numpy rules on recorded-looking traces -------------------------------------

TRACES = [("still " + p, lambda p=p, s=s: ref.still(p, seconds=150, seed=s))
          for s, p in enumerate(ref.GRAVITY)]
TRACES += [
    ("turning supine to left", lambda: ref.turning("supine", "left", seconds=300, seed=7)),
    ("turning left to prone", lambda: ref.turning("left", "prone", seconds=300, seed=8)),
    ("turning upright to supine", lambda: ref.turning("upright", "supine", seconds=300, seed=9)),
    ("walking", lambda: ref.walking(seconds=90, seed=10)),
]


@pytest.mark.parametrize("units", ["m/s2", "counts", "int16 counts", "recorded layout"])
@pytest.mark.parametrize("name,make", TRACES, ids=[t[0] for t in TRACES])
def test_labels_match_numpy_rules_window_by_window(name, make, units):
    ms2 = make()
    data = {"m/s2": ms2, "counts": ref.to_counts(ms2),
            "int16 counts": ref.to_counts(ms2).astype(np.int16),
            # one row per sample as the recorder stores it, handed over transposed
            "recorded layout": np.ascontiguousarray(ref.to_counts(ms2).T).T}[units]
    window = 250  # 5-s windows: many of them per trace
    x, y, z = ref.axes(data)
    expected = ref.window_labels(x, y, z, window)
    got = [posture.get_posture(data[:, :(k + 1) * window + k % 7], 50, window_size=5)
           for k in range(len(expected))]
    assert got == expected.tolist()
    if name.startswith("still"):
        assert set(got) == {name[6:]}
    if name == "walking":
        assert got.count("upright") == len(got)


def test_default_window_on_a_night_matches_numpy():
    night = ref.to_counts(ref.night(hours=0.5, seed=4))
    for n in (night.shape[1], night.shape[1] - 1499, 1500 * 17 + 3):
        assert posture.get_posture(night[:, :n], 50) == ref.get_posture(night[:, :n], 50)


# ---- device inversion ------------------------------------------------------------------------

def axes_of(*stretches, fs=50):
    """Per-axis arrays of consecutive (label, seconds) stretches in m/s²."""
    data = np.concatenate([still_window(label, int(round(seconds * fs)))
                           for label, seconds in stretches], axis=1)
    return data[0], data[1], data[2]


@pytest.mark.parametrize("stretches,kwargs,expected", [
    ([("head dropped", 10)], {}, True),
    ([("head dropped", 9.9)], {}, False),  # 9 whole seconds: the second window is never read
    ([("head dropped", 5), ("upright", 5)], {}, False),
    ([("upright", 10), ("head dropped", 60)], {}, False),
    ([("head dropped", 5), ("upright", 5), ("head dropped", 5)], {}, False),
    ([("head dropped", 14)], {"duration_threshold": 12}, False),  # third window needs 15 s
    ([("head dropped", 15)], {"duration_threshold": 12}, True),
    ([("head dropped", 10), ("upright", 5)], {"duration_threshold": 12}, False),
    ([("upright", 1)], {"duration_threshold": 0}, True),
    ([("head dropped", 10)], {"window_len_s": -5}, False),
    ([("head dropped", 4)], {}, False),
    ([("head dropped", 10)], {"window_len_s": 2, "duration_threshold": 4}, True),
])
def test_is_device_inverted_cases(stretches, kwargs, expected):
    x, y, z = axes_of(*stretches)
    assert posture.is_device_inverted(x, y, z, 50, **kwargs) is expected


def test_is_device_inverted_counts_movement_as_nothing():
    x, y, z = axes_of(("head dropped", 10))
    shaken = [a.copy() for a in (x, y, z)]
    shaken[2][:250] = 30.0  # first window: every sample above 10.3
    assert not posture.is_device_inverted(*shaken, 50)
    assert posture.is_device_inverted(x, y, z, 50)


def test_is_device_inverted_axis_lengths_and_rates():
    x, y, z = axes_of(("head dropped", 10), fs=25.5)
    assert posture.is_device_inverted(x, y, z, 25.5)
    # The whole-second length comes from x alone; the other axes may be shorter in a window.
    assert posture.is_device_inverted(x, y[:400], z, 50) is False
    assert posture.is_device_inverted(np.concatenate([x, x]), y, z, 25.5)


@pytest.mark.parametrize("fs,kwargs,error", [
    (50, {"window_len_s": 0}, ValueError),
    (50, {"window_len_s": 2.5}, TypeError),
    (50, {"duration_threshold": 10.0}, TypeError),
    (0, {}, ZeroDivisionError),
    (0.0, {}, ZeroDivisionError),
])
def test_is_device_inverted_errors(fs, kwargs, error):
    x, y, z = axes_of(("head dropped", 10))
    with pytest.raises(error):
        posture.is_device_inverted(x, y, z, fs, **kwargs)
