"""The older posture edition (zyvratoolkit.STATE.algorithms.posture_old): one label for a whole
block of raw counts, its printed axis means, and what the module binds when it loads."""
import sys

import numpy as np
import pytest

from reference import posture as ref
from reference.posture import block
from zyvratoolkit.STATE.algorithms import posture, posture_old

K = -0.0005978


def numpy_means(data):
    """The retained axis means as the older edition computes them, in numpy."""
    x, y, z = data[1] * K, data[0] * K, data[2] * K
    keep = np.sqrt(x ** 2 + y ** 2 + z ** 2) <= 9.8 + 0.5
    return np.mean(x[keep]), np.mean(y[keep]), np.mean(z[keep])


def test_module_names_and_tables():
    import matplotlib.pyplot
    from zyvratoolkit.utils import params
    assert posture_old.plt is matplotlib.pyplot
    assert posture_old.sys is sys and posture_old.np is np
    assert posture_old.imu_fs is posture_old.imu_sampling_rate
    assert posture_old.imu_fs == params.imu_sampling_rate == 50
    assert posture_old.G == 9.8
    assert list(posture_old.posture_id_mapping.items()) == list(
        posture.posture_id_mapping.items())
    assert "deprecated" in posture_old.__doc__.lower()


@pytest.mark.parametrize("columns,label", [
    ((0, 0, 16000), "supine"),
    ((0, 0, -16000), "prone"),
    ((-15000, 0, 0), "upright"),
    ((15000, 0, 0), "head dropped"),
    ((0, -15000, 0), "left"),
    ((0, 15000, 0), "right"),
    ((-15000, 0, 1), "upright"),  # x comes from row 1: row 0 alone is the vertical axis
])
def test_blocks_of_identical_columns_print_their_means(columns, label, capsys):
    data = block(columns)
    assert posture_old.get_posture(data) == label
    mx, my, mz = numpy_means(data)
    assert capsys.readouterr().out == f"mean x, y, z: {mx} {my} {mz}\n"


def test_columns_outside_the_limit_do_not_count(capsys):
    data = np.concatenate([block((0, 0, 16000), 10), block((0, 0, 20000), 10)], axis=1)
    assert posture_old.get_posture(data) == "supine"
    assert capsys.readouterr().out == f"mean x, y, z: 0.0 0.0 {np.mean(data[2, :10] * K)}\n"


@pytest.mark.parametrize("data", [
    np.zeros((3, 0)),
    block((0, 0, 20000)),  # every sample above 10.3 m/s²
    np.full((3, 5), np.nan),
])
def test_blocks_without_a_retained_sample_are_movement_and_print_nothing(data, capsys):
    assert posture_old.get_posture(data) == "movement"
    assert capsys.readouterr().out == ""


def test_nan_columns_are_dropped(capsys):
    data = np.concatenate([block((0, 0, 16000), 4), np.full((3, 3), np.nan)], axis=1)
    assert posture_old.get_posture(data) == "supine"
    assert capsys.readouterr().out.startswith("mean x, y, z: ")


@pytest.mark.parametrize("name,make", [
    ("still left", lambda: ref.still("left", seconds=60, seed=1)),
    ("turning", lambda: ref.turning("supine", "right", seconds=60, seed=2)),
    ("walking", lambda: ref.walking(seconds=30, seed=3)),
])
def test_printed_means_and_label_match_numpy_on_traces(name, make, capsys):
    # Counts at the older scale: the same accelerations, 25 times as many counts.
    ms2 = make()
    counts = np.round(np.vstack([ms2[1], ms2[0], ms2[2]]) / K)
    mx, my, mz = numpy_means(counts)
    label = posture_old.get_posture(counts)
    assert label == str(ref.infer(mx, my, mz))
    printed = capsys.readouterr().out.split()
    assert printed[:4] == ["mean", "x,", "y,", "z:"]
    # Pairwise sums over the same values in the same order: numpy's own means, to rounding of
    # the last place at most (the sums are well conditioned: every retained term has one sign
    # or a magnitude far below the total).
    np.testing.assert_allclose([float(v) for v in printed[4:]], [mx, my, mz], rtol=1e-14,
                               atol=1e-15)


@pytest.mark.parametrize("data,error", [
    ([[0.0] * 5] * 3, TypeError),  # lists of lists do not multiply by a float
    (np.zeros((2, 5)), IndexError),
    (np.zeros((1, 5)), IndexError),
    (np.zeros(5), TypeError),  # a scalar row has no length
    (np.zeros(2), IndexError),
])
def test_malformed_blocks_raise(data, error):
    with pytest.raises(error):
        posture_old.get_posture(data)


def test_get_posture_takes_exactly_one_positional_argument():
    with pytest.raises(TypeError):
        posture_old.get_posture(imu_data=np.zeros((3, 1)))
    with pytest.raises(TypeError):
        posture_old.get_posture(np.zeros((3, 1)), 50)


def test_shared_rules_behave_as_the_posture_modules():
    rng = np.random.default_rng(5)
    x, y, z = rng.normal(0, 6, (3, 300))
    for a, b in zip(posture_old.remove_outliers(x, y, z), posture.remove_outliers(x, y, z)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(posture_old.compute_pitch_angle(y), posture.compute_pitch_angle(y))
    assert posture_old.infer_posture(4.9, 0, -8) == "left"
    data = ref.still("head dropped", seconds=12, seed=6)
    assert posture_old.is_device_inverted(*data, 50) is True


def test_rebinding_G_changes_the_angles_only(monkeypatch, capsys):
    monkeypatch.setattr(posture_old, "G", 4.9)
    assert posture_old.compute_yaw_angle(4.9) == 90.0
    # means (x, y, z) = (1, 5, -8): pitch 30.7 against 9.8, 90 against 4.9; magnitude 9.5
    data = block((5 / K, 1 / K, -8 / K))
    assert posture_old.get_posture(data) == "upright"
    monkeypatch.setattr(posture_old, "G", 9.8)
    assert posture_old.get_posture(data) == "supine"
    capsys.readouterr()


# ---- siblings are looked up in the module when called ------------------------------------------

SUPINE = block((0, 0, 16000))  # means (0, 0, -9.56): supine, magnitude within the limit
LYING = ref.still("supine", seconds=12, seed=7)
INVERTED = ref.still("head dropped", seconds=12, seed=6)


def nothing_retained(x, y, z):
    empty = np.array([])
    return empty, empty, empty, empty


@pytest.mark.parametrize("call,sibling,replacement,before,after", [
    # A pitch beyond 45 degrees with y = 0 reads "head dropped" before any yaw is computed.
    (lambda m: m.infer_posture(0.0, 0.0, -9.8), "compute_pitch_angle", lambda v: 90.0,
     "supine", "head dropped"),
    (lambda m: m.infer_posture(0.0, 0.0, -9.8), "compute_yaw_angle", lambda v: -31.0,
     "supine", "left"),
    (lambda m: m.infer_posture(0.0, 9.8, 0.0), "compute_pitch_angle", lambda v: 45.0,
     "upright", "supine"),
    (lambda m: m.is_device_inverted(*LYING, 50), "infer_posture",
     lambda x, y, z: "head dropped", False, True),
    (lambda m: m.is_device_inverted(*INVERTED, 50), "remove_outliers", nothing_retained,
     True, False),
    # Reached through the module's own remove_outliers and infer_posture.
    (lambda m: m.is_device_inverted(*INVERTED, 50), "compute_acc_magnitude",
     lambda x, y, z: 10.31, True, False),
    (lambda m: m.is_device_inverted(*INVERTED, 50), "compute_pitch_angle", lambda v: 0.0,
     True, False),
    (lambda m: m.get_posture(SUPINE), "remove_outliers", nothing_retained, "supine", "movement"),
    (lambda m: m.get_posture(SUPINE), "infer_posture", lambda x, y, z: "prone", "supine",
     "prone"),
    (lambda m: m.get_posture(SUPINE), "compute_acc_magnitude", lambda x, y, z: np.nan,
     "supine", "movement"),
    (lambda m: m.get_posture(SUPINE), "compute_yaw_angle", lambda v: 31.0, "supine", "left"),
    (lambda m: len(m.remove_outliers(*LYING)[3]), "compute_acc_magnitude",
     lambda x, y, z: 10.3 if x > 0 else 10.31,
     int(np.count_nonzero(np.sqrt((LYING ** 2).sum(axis=0)) <= 10.3)),
     int(np.count_nonzero(LYING[0] > 0))),
])
def test_a_replaced_sibling_changes_its_callers_until_restored(call, sibling, replacement,
                                                               before, after, monkeypatch,
                                                               capsys):
    assert call(posture_old) == before
    monkeypatch.setattr(posture_old, sibling, replacement)
    assert call(posture_old) == after
    monkeypatch.undo()
    assert call(posture_old) == before
    capsys.readouterr()


def spy(monkeypatch, name):
    """Replaces the module's function by one that forwards to it and records its arguments."""
    original = getattr(posture_old, name)
    calls = []

    def forward(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(posture_old, name, forward)
    return calls


def assert_args(calls, expected):
    assert len(calls) == len(expected)
    for (args, kwargs), want in zip(calls, expected):
        assert kwargs == {}
        assert len(args) == len(want)
        for got, w in zip(args, want):
            assert type(got) is type(w)
            np.testing.assert_array_equal(got, w)


def lying_windows():
    """The three axes of each 5-second window is_device_inverted reads from LYING."""
    return [tuple(axis[i * 250:(i + 1) * 250] for axis in LYING) for i in range(2)]


def retained_means(x, y, z):
    keep = np.sqrt(x ** 2 + y ** 2 + z ** 2) <= 9.8 + 0.5
    return np.mean(x[keep]), np.mean(y[keep]), np.mean(z[keep])


@pytest.mark.parametrize("call,sibling,expected", [
    # The yaw is not computed once the pitch is steep.
    (lambda m: m.infer_posture(1.0, 9.0, 2.0), "compute_pitch_angle", lambda: [(9.0,)]),
    (lambda m: m.infer_posture(1.0, 9.0, 2.0), "compute_yaw_angle", lambda: []),
    (lambda m: m.infer_posture(1.0, 2.0, 9.0), "compute_yaw_angle", lambda: [(1.0,)]),
    (lambda m: m.is_device_inverted(*LYING, 50), "remove_outliers", lying_windows),
    (lambda m: m.is_device_inverted(*LYING, 50), "infer_posture",
     lambda: [retained_means(*w) for w in lying_windows()]),
    (lambda m: m.get_posture(SUPINE), "remove_outliers",
     lambda: [(SUPINE[1] * K, SUPINE[0] * K, SUPINE[2] * K)]),
    (lambda m: m.get_posture(SUPINE), "infer_posture", lambda: [numpy_means(SUPINE)]),
    (lambda m: m.remove_outliers(*(axis[:4] for axis in LYING)), "compute_acc_magnitude",
     lambda: [tuple(axis[i] for axis in LYING) for i in range(4)]),
])
def test_a_replacement_gets_the_arguments_of_the_modules_own(call, sibling, expected,
                                                             monkeypatch, capsys):
    unpatched = call(posture_old)
    printed = capsys.readouterr().out
    calls = spy(monkeypatch, sibling)
    result = call(posture_old)
    assert_args(calls, expected())
    # Forwarded to the module's own function, the result and the printed line are unchanged.
    if isinstance(unpatched, tuple):
        for a, b in zip(result, unpatched):
            np.testing.assert_array_equal(a, b)
    else:
        assert result == unpatched
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("result,error", [
    ((np.zeros(1),) * 3, ValueError),
    ((np.zeros(1),) * 5, ValueError),
    (None, TypeError),
])
def test_a_replaced_remove_outliers_result_unpacks_as_four_values(result, error, monkeypatch):
    monkeypatch.setattr(posture_old, "remove_outliers", lambda x, y, z: result)
    with pytest.raises(error):
        posture_old.get_posture(SUPINE)
    with pytest.raises(error):
        posture_old.is_device_inverted(*LYING, 50)


@pytest.mark.parametrize("call,sibling", [
    (lambda m: m.infer_posture(0.0, 0.0, -9.8), "compute_pitch_angle"),
    (lambda m: m.is_device_inverted(*LYING, 50), "infer_posture"),
    (lambda m: m.get_posture(SUPINE), "remove_outliers"),
    (lambda m: m.remove_outliers(*LYING), "compute_acc_magnitude"),
])
def test_a_removed_sibling_is_a_name_error(call, sibling):
    namespace = vars(posture_old)
    saved = list(namespace.items())
    try:
        del namespace[sibling]
        with pytest.raises(NameError, match=sibling):
            call(posture_old)
    finally:
        # Put back in place, so the module's names keep their binding order.
        namespace.clear()
        namespace.update(saved)


def test_G_is_read_by_the_modules_own_angles_behind_a_replaced_caller(monkeypatch, capsys):
    # infer_posture replaced by a forwarder: the module's own angles still read G when called.
    spy(monkeypatch, "infer_posture")
    data = block((5 / K, 1 / K, -8 / K))  # means (1, 5, -8), as in the test above
    assert posture_old.get_posture(data) == "supine"
    monkeypatch.setattr(posture_old, "G", 4.9)
    assert posture_old.get_posture(data) == "upright"
    assert posture_old.infer_posture(1.0, 5.0, -8.0) == "upright"
    capsys.readouterr()


@pytest.mark.parametrize("G", [4.9, 20.0])
@pytest.mark.parametrize("magnitude,kept", [(10.3, True), (10.300001, False)])
def test_the_default_limit_keeps_the_value_G_had_at_load(G, magnitude, kept, monkeypatch,
                                                         capsys):
    monkeypatch.setattr(posture_old, "G", G)
    x, *_ = posture_old.remove_outliers(np.array([magnitude]), np.array([0.0]), np.array([0.0]))
    assert x.tolist() == ([magnitude] if kept else [])
    # The same default behind a replaced magnitude, and in get_posture's own call.
    monkeypatch.setattr(posture_old, "compute_acc_magnitude",
                        lambda a, b, c: np.sqrt(a * a + b * b + c * c))
    x, *_ = posture_old.remove_outliers(np.array([magnitude]), np.array([0.0]), np.array([0.0]))
    assert x.tolist() == ([magnitude] if kept else [])
    # Clear of the limit, since counts scaled back to m/s² may round in the last place.
    probe = 10.29 if kept else 10.31
    label = posture_old.get_posture(np.array([[0.0], [0.0], [-probe / K]]))
    assert (label != "movement") is kept
    capsys.readouterr()
