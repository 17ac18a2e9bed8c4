"""zyvratoolkit.STATE.algorithms.emg_events: the whole module state after every window equals
a Python model of the state machine over scipy's filters and band powers, on scripted
windows; side rules through calls with no rows; input checks before any state changes."""
import warnings

import numpy as np
import pytest

from muscle_state import fresh_muscle_state  # noqa: F401
from reference.muscle import MuscleModel

ee = pytest.importorskip("zyvratoolkit.STATE.algorithms.emg_events")

# Every test starts from the state as loaded. The scripted windows carry a flat channel, whose
# 0 / 0 scaled value numpy warns about.
pytestmark = [pytest.mark.usefixtures("fresh_muscle_state"), pytest.mark.filterwarnings(
    "ignore:invalid value encountered in scalar divide:RuntimeWarning")]

FS = 125
N = 125


def _noise(seed, amplitude, n=N):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    return amplitude * rng.standard_normal(n) + 20 * np.sin(2 * np.pi * 60 * t) + 30


def window(kind, seed):
    """4 x 125 samples: channel 0 left, 1 right, 2 and 3 others; channel 3 is flat."""
    base = [_noise(seed * 10 + c, 12.0) for c in range(3)] + [np.zeros(N)]
    if kind == "clench left":
        base[0] = base[0] * 4
    elif kind == "clench right":
        base[1] = base[1] * 4
    elif kind == "clench both":
        base[0] = base[0] * 4
        base[1] = base[1] * 4.1
    elif kind == "burst":
        base[:3] = [b * 300 for b in base[:3]]
    elif kind == "low":
        base[:3] = [b * 0.05 for b in base[:3]]
    return np.vstack(base)


SCRIPT = ["quiet", "quiet", "clench left", "clench left", "clench left", "clench left",
          "quiet", "clench both", "quiet", "clench right", "burst", "quiet", "low", "quiet",
          "clench both", "clench both"]


def _state():
    return ([list(t) for t in ee.bandpower_trends], list(ee.reference_bps),
            ee.reference_scaled_trends.copy(), list(ee.reference_decays))


def _assert_state_equals(model):
    trends, refs, scaled, decays = _state()
    # Two zero-phase passes and one FFT per window: rounding relative to the band power.
    for ours, theirs in zip(trends, model.trends):
        np.testing.assert_allclose(ours, theirs, rtol=1e-9)
    for ours, theirs in zip(refs, model.references):
        if theirs is None:
            assert ours is None
        else:
            np.testing.assert_allclose(ours, theirs, rtol=1e-9)
    np.testing.assert_allclose(scaled, model.scaled, rtol=1e-9, equal_nan=True)
    assert decays == model.decays


@pytest.mark.parametrize("as_list", [False, True], ids=["array", "list of rows"])
def test_state_follows_the_model_window_by_window(as_list, capsys):
    model = MuscleModel()
    results = []
    for i, kind in enumerate(SCRIPT):
        w = window(kind, i)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            got = ee.emg_event_exists(list(w) if as_list else w, FS)
        expected = model.step(w, FS)
        assert got == expected, (i, kind)
        _assert_state_equals(model)
        results.append(got)
        out = capsys.readouterr().out
        assert out == f"reference_scaled_trends:  {ee.reference_scaled_trends}\n"
    # The script reaches every outcome.
    assert {r[1] for r in results if r[0]} >= {"left", "right", "both"}
    assert (False, "unknowned") in results


def test_first_window_sets_references_and_reports_nothing():
    w = window("quiet", 0)
    w[2] *= 0.1  # quiet enough for the amplitude mask
    with pytest.warns(RuntimeWarning, match="invalid value encountered in scalar divide"):
        assert ee.emg_event_exists(w, FS) == (False, "unknowned")
    assert ee.reference_decays == [2, 2, 2, 2]
    assert all(r is not None for r in ee.reference_bps)
    assert list(ee.reference_scaled_trends[:2]) == [1.0, 1.0]
    assert ee.reference_scaled_trends[2] == 0.0  # cleaned samples stay under 10
    assert np.isnan(ee.reference_scaled_trends[3])  # flat: 0 / 0 band power
    assert all(isinstance(t[0], np.float64) for t in ee.bandpower_trends)


def test_state_objects_are_changed_in_place():
    objects = [ee.bandpower_trends, ee.reference_bps, ee.reference_scaled_trends,
               ee.reference_decays] + list(ee.bandpower_trends)
    for i in range(3):
        ee.emg_event_exists(window("clench left" if i else "quiet", i)[:3], FS)
    now = [ee.bandpower_trends, ee.reference_bps, ee.reference_scaled_trends,
           ee.reference_decays] + list(ee.bandpower_trends)
    assert all(a is b for a, b in zip(objects, now))
    assert all(len(t) == 2 for t in ee.bandpower_trends[:3]) and ee.bandpower_trends[3] == []


def test_plateau_reports_three_windows_then_stops():
    quiet = window("low", 1)[:2] * 20
    rise = quiet.copy()
    rise[0] = quiet[0] * 3
    got = [ee.emg_event_exists(quiet, FS)[0] for _ in range(2)]
    got += [ee.emg_event_exists(rise, FS)[0] for _ in range(4)]
    assert got == [False, False, True, True, True, False]
    assert ee.reference_scaled_trends[0] == pytest.approx(1.0)


def test_exact_doubling_is_an_event_without_a_side():
    quiet = window("quiet", 2)[:2]
    ee.emg_event_exists(quiet, FS)
    doubled = quiet.copy()
    doubled[0] *= 2
    assert ee.emg_event_exists(doubled, FS) == (True, "unknowned")
    assert ee.reference_scaled_trends[0] == 2.0


SIDES = [
    ([2.5, 1.0, 0, 0], (True, "left")),
    ([1.0, 2.5, 0, 0], (True, "right")),
    ([2.5, 2.4, 0, 0], (True, "both")),
    ([3.0, 2.5, 0, 0], (True, "left")),
    ([2.5, 3.0, 0, 0], (True, "right")),
    ([2.0, 1.0, 1.0, 0], (True, "unknowned")),
    ([0, 0, 2.5, 0], (True, "unknowned")),
    ([0, 0, 0, 7.0], (True, "unknowned")),
    ([2.5, 2.5, 150, 0], (False, "unknowned")),
    ([1.9, 1.9, 1.9, 1.9], (False, "unknowned")),
    ([2.5, 0.0, 0, 0], (True, "left")),
    ([0.0, 2.5, 0, 0], (True, "right")),
    ([2.18, 2.0, 0, 0], (True, "unknowned")),
    ([np.inf, 3, 0, 0], (False, "unknowned")),
    ([np.nan, 3, 0, 0], (True, "unknowned")),
]


@pytest.mark.parametrize("rows", [[], np.zeros((0, 125))], ids=["empty list", "0 rows"])
@pytest.mark.parametrize("entries,expected", SIDES)
def test_side_rules_on_stored_entries(entries, expected, rows, capsys):
    ee.reference_scaled_trends[:] = entries
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert ee.emg_event_exists(rows, FS) == expected
    np.testing.assert_array_equal(ee.reference_scaled_trends, entries)
    assert ee.reference_decays == [3] * 4 and ee.reference_bps == [None] * 4
    assert capsys.readouterr().out.startswith("reference_scaled_trends:  [")


def test_zero_right_channel_divides_with_numpys_warning():
    ee.reference_scaled_trends[:] = [2.5, 0, 0, 0]
    with pytest.warns(RuntimeWarning, match="divide by zero encountered in scalar divide"):
        assert ee.emg_event_exists([], FS) == (True, "left")


def test_two_rows_leave_entries_2_and_3_and_they_still_count():
    ee.reference_scaled_trends[:] = [0, 0, 0, 3.0]
    assert ee.emg_event_exists(window("quiet", 3)[:2], FS) == (True, "unknowned")
    assert ee.reference_scaled_trends[3] == 3.0 and ee.reference_decays[2:] == [3, 3]


@pytest.mark.parametrize("rows,error,match", [
    (np.zeros((5, 125)), IndexError, "5 rows"),
    ([np.ones(125)] * 5, IndexError, "5 rows"),
    ([np.ones(125), np.ones(124)], ValueError, "differ in length"),
    (np.ones((4, 9)), ValueError, "padlen"),
    ([np.ones(125), np.ones(125), np.ones(9)], ValueError, "differ in length"),
])
def test_bad_windows_change_nothing_and_print_nothing(rows, error, match, capsys):
    ee.emg_event_exists(window("quiet", 4), FS)
    capsys.readouterr()
    before = _state()
    with pytest.raises(error, match=match):
        ee.emg_event_exists(rows, FS)
    after = _state()
    assert before[0] == after[0] and before[1] == after[1] and before[3] == after[3]
    np.testing.assert_array_equal(before[2], after[2])
    assert capsys.readouterr().out == ""


def test_arguments_by_keyword():
    assert ee.emg_event_exists(multichannel_data=window("quiet", 5), fs=FS) == (False, "unknowned")


def test_constants_and_state_as_loaded():
    values = {"emg_window_len_s": 1, "emg_window_stride_s": 1, "BP_EVENT_SIG_THRESHOLD": 2,
              "BP_COMPARE": 1.09, "BP_REF_LEN": 2, "REF_DECAY_TIME": 3, "BP_EVENT_NOISE": 150,
              "num_emg_channels": 4}
    for name, value in values.items():
        got = getattr(ee, name)
        assert got == value and type(got) is type(value), name
    assert ee.reference_scaled_trends.dtype == np.float64
    assert ee.reference_scaled_trends.shape == (4,)
