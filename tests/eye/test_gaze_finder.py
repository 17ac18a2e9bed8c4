"""zyvratoolkit.STATE.algorithms.gaze_finder: the tables it binds, the direction and candidate
functions against a numpy transcription (the worked cases and bounds as tables, then
realistic EOG), and detect_gaze: its grouping rules through stand-in candidates, its module
chains against scipy lfilter stages carried from window to window, names looked up at call
time and argument errors refused before any chain moves."""
import subprocess
import sys

import numpy as np
import pytest
from scipy.signal import butter, iirnotch, lfilter_zi

from eog_chains import CHAINS, fresh_chains  # noqa: F401
from reference import eye as ref
from reference.eye import assert_clear_of_thresholds
from reference.filter_accuracy import steady_state_rtol
from reference.signals import scale

gf = pytest.importorskip("zyvratoolkit.STATE.algorithms.gaze_finder")
sff = pytest.importorskip("zyvratoolkit.utils.SlidingFilters_focus")

# The module-wide chains back at their initial state around every test.
pytestmark = pytest.mark.usefixtures("fresh_chains")


def chain_states():
    return [[np.array(s.z, copy=True) for s in getattr(gf, c).filters] for c in CHAINS]


# ---- tables and chains ---------------------------------------------------------------------

def test_tables():
    assert list(gf.REVERSE_EYE_GAZE_MAPPING.items()) == [
        (1, "Leftward Gaze"), (-1, "Rightward Gaze"), (0, "Unknown Gaze")]
    assert list(gf.EYE_GAZE_MAPPING.items()) == [
        ("Leftward Gaze", 1), ("Rightward Gaze", -1), ("Unknown Gaze", 0)]
    assert gf.REVERSE_EYE_GAZE_MAPPING is not gf.EYE_GAZE_MAPPING
    params = gf.lf5_rf6_gaze_params
    assert list(params.items()) == [("min_dist_from_prev", 0.75), ("min_duration", 0.25),
                                    ("max_duration", 3.0), ("min_threshold_amp", 30),
                                    ("max_threshold_amp", 100), ("soft_zc_threshold", 0)]
    assert [type(v) for v in params.values()] == [float, float, float, int, int, int]
    assert gf.gaze_window_len_s == 4 and type(gf.gaze_window_len_s) is int
    assert gf.gaze_window_stride_s == 0.5 and type(gf.gaze_window_stride_s) is float


def test_chains_are_the_filter_classes_with_the_125_hz_designs():
    base, left, right = (getattr(gf, c) for c in CHAINS)
    assert [type(s) for s in base.filters] == [sff.WindowIIRNotchFilter] * 2
    assert [(s.w0, s.Q, s.fs) for s in base.filters] == [(60, 12, 125), (50, 10, 125)]
    for chain in (left, right):
        (bp,) = chain.filters
        assert type(bp) is sff.WindowButterBandpassFilter
        assert (bp.order, bp.low, bp.high, bp.fs) == (2, 0.3, 10, 125)
        b, a = butter(2, [0.3, 10], btype="band", fs=125)
        # Designs agree with scipy's to rounding of coefficients of size ~1.
        np.testing.assert_allclose(bp.b, b, rtol=0, atol=1e-13)
        np.testing.assert_allclose(bp.a, a, rtol=0, atol=1e-13)
        # The steady state solves a system whose conditioning grows as the poles near z = 1.
        np.testing.assert_allclose(bp.z, lfilter_zi(b, a), rtol=steady_state_rtol(a), atol=0)
    assert left.filters[0] is not right.filters[0]
    b, a = iirnotch(60, 12, 125)
    np.testing.assert_allclose(base.filters[0].b, b, rtol=0, atol=1e-13)


def test_chains_continue_across_windows_and_stay_apart():
    x = ref.eog_pair(8, ref.looks(8, seed=1), seed=1)[0]
    whole = gf.eogl_filter.filter_data(x)
    right_before = [np.array(s.z) for s in gf.eogr_filter.filters]
    gf.eogl_filter.initialize_filter_params()
    split = np.concatenate([gf.eogl_filter.filter_data(x[:300]), gf.eogl_filter.filter_data(x[300:])])
    # The same recursion on the same samples: rounding only, relative to the signal's scale.
    np.testing.assert_allclose(split, whole, rtol=0, atol=1e-12 * scale(x))
    for s, before in zip(gf.eogr_filter.filters, right_before):
        np.testing.assert_array_equal(s.z, before)


# ---- direction -----------------------------------------------------------------------------

DIRECTION_CASES = [
    ([0, 30, 80, 40], [0, -20, -90, -10], 1),
    ([0, -20, -90, -10], [0, 30, 80, 40], -1),
    ([0, 30, 80, 40], [0, 30, 80, 40], 0),
    ([1, -2, 3], [-2, 1, -0.5], 1),           # equal largest swings: the first decides
    ([-2, 1, 3], [1, -2, -0.5], -1),
    ([0, 5, 2], [3, -4, -1], 1),
    ([1.0, 0.0, 2.0], [-1.0, -7.0, -2.0], 1),  # 4 at index 2 beats 1 at index 0
    ([2.0, 0.0], [-1.0, -3.0], 1),
    ([0.0, 1.0], [5.0, -0.0], 0),             # a zero at the peak: unknown
    ([7.0], [-1.0], 1),
]


@pytest.mark.parametrize("left,right,code", DIRECTION_CASES)
def test_lateral_gaze_direction(left, right, code):
    left, right = np.array(left, float), np.array(right, float)
    assert ref.lateral_gaze_direction(left, right) == code
    got = gf.get_lateral_gaze_direction(left, right)
    assert got == code and type(got) is int
    assert gf.get_lateral_gaze_direction(eogr=right, eogl=left) == code


def test_lateral_gaze_direction_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setitem(gf.EYE_GAZE_MAPPING, "Leftward Gaze", "L")
    assert gf.get_lateral_gaze_direction(np.array([0, 30.0]), np.array([0, -20.0])) == "L"
    monkeypatch.setattr(gf, "EYE_GAZE_MAPPING", {"Unknown Gaze": "?"})
    assert gf.get_lateral_gaze_direction(np.array([1.0]), np.array([1.0])) == "?"
    with pytest.raises(KeyError):
        gf.get_lateral_gaze_direction(np.array([1.0]), np.array([-1.0]))


@pytest.mark.parametrize("left,right,error", [
    (np.zeros(0), np.zeros(0), "argmax of an empty sequence"),
    (np.zeros(4), np.zeros(3), "could not be broadcast"),
])
def test_lateral_gaze_direction_refuses(left, right, error):
    with pytest.raises(ValueError, match=error):
        gf.get_lateral_gaze_direction(left, right)
    with pytest.raises(TypeError):
        gf.get_lateral_gaze_direction(left)


# ---- candidates ----------------------------------------------------------------------------

def mirror_region(n=100, zc=(10, 60), peak=80.0, right_sign=-1.0, length=None):
    """A left swing from crossing zc[0] to zc[1] (indices of the last sample before each
    crossing) up to `peak`, and its mirror (or copy) on the right; negative elsewhere."""
    x = -np.ones(n)
    z0, z1 = zc
    inner = np.arange(z0 + 1, z1 + 1)
    x[inner] = peak * np.sin(np.pi * (inner - z0 - 0.5) / (z1 - z0))
    x[z0 + 1] = max(x[z0 + 1], 1e-3)
    x[z1] = max(x[z1], 1e-3)
    return x, right_sign * x


def test_worked_example():
    l, r = mirror_region()
    got = gf.get_candidate_eye_movements(l, r, 125, 6.0)
    np.testing.assert_array_equal(got, np.array([[10 / 125 + 6.0, 60 / 125 + 6.0]]))
    np.testing.assert_allclose(got, [[6.08, 6.48]], rtol=0, atol=1e-12)
    assert got.dtype == np.float64 and got.shape == (1, 2)


@pytest.mark.parametrize("zc,kept", [((10, 41), False), ((10, 42), True), ((10, 385), True),
                                     ((10, 386), False)])
def test_duration_bounds_are_inclusive(zc, kept):
    l, r = mirror_region(n=400, zc=zc)
    got = gf.get_candidate_eye_movements(l, r, 125)
    assert (len(got) == 1) is kept
    np.testing.assert_array_equal(got, ref.candidate_eye_movements(l, r, 125))


@pytest.mark.parametrize("name,change,kept", [
    ("both rising", dict(right_sign=1.0), False),
    ("peaks of 300", dict(peak=300.0), False),
    ("peaks of 250", dict(peak=250.0), True),
    ("peaks of 49", dict(peak=49.0), False),
])
def test_swing_and_amplitude_bounds(name, change, kept):
    l, r = mirror_region(**change)
    got = gf.get_candidate_eye_movements(l, r, 125)
    assert (len(got) == 1) is kept, name


@pytest.mark.parametrize("inner_l,inner_r,kept", [
    # Swing peak 250**2 and channel peaks 250: the upper bounds admit them.
    ([50.0, 250, 50], [-50.0, -250, -50], True),
    ([50.0, 250.5, 50], [-50.0, -250, -50], False),
    # Swing peak 50**2 and channel peaks 50, constant spans (no correlation): admitted.
    ([50.0, 50, 50], [-50.0, -50, -50], True),
    ([50.0, 50, 50], [-49.5, -49.5, -49.5], False),
])
def test_amplitude_bounds_are_inclusive(inner_l, inner_r, kept):
    l = np.array([-1.0] + inner_l + [1.0, 1.0, -1.0])
    r = np.array([1.0] + inner_r + [-1.0, -1.0, 1.0])
    bounds = dict(min_duration=0.0, min_threshold_amp=50, max_threshold_amp=250)
    with np.errstate(invalid="ignore", divide="ignore"):
        want = ref.candidate_eye_movements(l, r, 125, **bounds)
    got = gf.get_candidate_eye_movements(l, r, 125, **bounds)
    np.testing.assert_array_equal(got, want)
    assert (len(got) == 1) is kept


@pytest.mark.parametrize("inner_r,kept", [
    ([-60.0, -120, -180, -120], True),   # correlation exactly -0.5 (all steps exact)
    ([-60.0, -120, -180, -100], False),  # a little above -0.5
    ([-60.0, -120, -120, -180], True),   # -1
])
def test_correlation_bound_is_inclusive(inner_r, kept):
    inner_l = [60.0, 120, 120, 180]
    l = np.array([-1.0] + inner_l + [1.0, 1.0, -1.0])
    r = np.array([1.0] + inner_r + [-1.0, -1.0, 1.0])
    got = gf.get_candidate_eye_movements(l, r, 125, min_duration=0.0)
    np.testing.assert_array_equal(got, ref.candidate_eye_movements(l, r, 125, min_duration=0.0))
    assert (len(got) == 1) is kept


def test_a_sample_on_the_level_splits_the_swing():
    l, r = mirror_region(n=200, zc=(10, 150), peak=80)
    l = l + 0.0
    l[80] = 20.0
    level = 20.0
    got = gf.get_candidate_eye_movements(l, r, 125, soft_zc_threshold=level)
    want = ref.candidate_eye_movements(l, r, 125, soft_zc_threshold=level)
    np.testing.assert_array_equal(got, want)
    zc = np.where(np.diff(np.sign(l - level)))[0]
    assert 79 in zc and 80 in zc  # into and out of the level: a one-sample region between


# A NaN sample: numpy's sign of it differs from every sign, its own included, and a NaN in a
# region makes that region's maximum NaN, which passes every bound.
NAN_CASES = {
    "left inside the swing": (0, [30]),
    "left, two in a row": (0, [30, 31]),
    "left on the way out": (0, [100]),
    "left before the swing": (0, [5]),
    "right inside the swing": (1, [40]),
    "right everywhere in the swing": (1, list(range(11, 100))),
    "both at one sample": (2, [45]),
}


@pytest.mark.parametrize("case", list(NAN_CASES))
def test_nan_samples_split_and_pass_as_in_numpy(case):
    side, at = NAN_CASES[case]
    l, r = mirror_region(n=200, zc=(10, 100))
    for x in ((l,), (r,), (l, r))[side]:
        x[at] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        want = ref.candidate_eye_movements(l, r, 125)
    got = gf.get_candidate_eye_movements(l, r, 125)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("n", [0, 1, 2, 50])
def test_fewer_than_two_crossings_give_an_empty_array(n):
    x = np.full(n, 5.0)
    got = gf.get_candidate_eye_movements(x, -x, 125)
    assert got.shape == (0,) and got.dtype == np.float64


def test_a_region_of_two_samples_reaching_the_amplitude_tests_fails():
    l = np.array([-1.0, 1.0, 1.0, -1.0])
    with pytest.raises(ValueError, match="zero-size array"):
        gf.get_candidate_eye_movements(l, -l, 125, min_duration=0.0)
    with pytest.raises(ValueError, match="zero-size array"):
        ref.candidate_eye_movements(l, -l, 125, min_duration=0.0)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("bounds", [dict(), dict(min_threshold_amp=30, max_threshold_amp=100),
                                    dict(soft_zc_threshold=5, min_duration=0.1)])
def test_candidates_match_numpy_on_band_passed_eog(seed, bounds):
    chains = ref.GazeChains()
    lf5, rf6 = ref.eog_pair(20, ref.looks(20, seed), seed=seed)
    l = chains.run(chains.left, lf5 - lf5.mean())
    r = chains.run(chains.right, rf6 - rf6.mean())
    want = ref.candidate_eye_movements(l, r, 125, 3.5, **bounds)
    got = gf.get_candidate_eye_movements(l, r, 125, 3.5, **bounds)
    # Times are crossing indices over fs plus the start: the same two operations, exact.
    np.testing.assert_array_equal(got, want)
    assert len(want) > 0 or bounds.get("min_threshold_amp") is None


# ---- detect_gaze: grouping through stand-in candidates -----------------------------------------

class Recorder:
    """Stand-ins for the module's candidate and direction functions: given candidates, and the
    segments each direction call receives."""

    def __init__(self, candidates, code=1):
        self.candidates = np.array(candidates, dtype=float)
        self.code = code
        self.calls = []
        self.segments = []

    def candidates_fn(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.candidates

    def direction_fn(self, l, r):
        self.segments.append((np.array(l), np.array(r)))
        return self.code


@pytest.fixture
def stand_in(monkeypatch):
    def make(candidates, code=1):
        rec = Recorder(candidates, code)
        monkeypatch.setattr(gf, "get_candidate_eye_movements", rec.candidates_fn)
        monkeypatch.setattr(gf, "get_lateral_gaze_direction", rec.direction_fn)
        return rec
    return make


def window(n=500, seed=3):
    return ref.eog_pair(n / 125, [(1.0, 1, 80.0, 0.8)], seed=seed)


GROUPING_CASES = [
    # (candidates, group_endpoints, prev, -> group_endpoints, groupings added, prev, codes)
    ([[2.0, 2.4]], [[1.0, 1.5]], 1.5, [[1.0, 1.5], [2.0, 2.4]], [], 2.4, 0),   # continuation
    ([[1.2, 1.4]], [[1.0, 1.5]], 1.5, [[1.0, 1.5]], [], 1.5, 0),               # covered
    ([[2.5, 3.0]], [[1.0, 1.5]], 1.5, [[2.5, 3.0]], [[1.0, 1.5]], 3.0, 1),     # new group
    ([[2.25, 3.0]], [[1.0, 1.5]], 1.5, [[2.25, 3.0]], [[1.0, 1.5]], 3.0, 1),   # gap exactly 0.75
    ([[1.6, 2.0]], [], 1.5, [[1.6, 2.0]], [], 2.0, 0),                         # opens uncoded
    ([[1.6, 2.0], [3.0, 3.5]], [], 1.5, [[3.0, 3.5]], [[1.6, 2.0]], 3.5, 1),
    ([[2.5, 3.0], [4.0, 4.2]], [[1.0, 1.5]], 1.5, [[4.0, 4.2]], [[1.0, 1.5], [2.5, 3.0]], 4.2, 2),
    ([[2.5, 3.0], [3.1, 3.3], [3.2, 3.25]], [[1.0, 1.5]], 1.5, [[2.5, 3.0], [3.1, 3.3]],
     [[1.0, 1.5]], 3.3, 1),
]


@pytest.mark.parametrize("cands,ge,prev,want_ge,want_groupings,want_prev,codes", GROUPING_CASES)
def test_grouping_rules(stand_in, cands, ge, prev, want_ge, want_groupings, want_prev, codes):
    rec = stand_in(cands, code=-1)
    l, r = window()
    caller_ge = [list(p) for p in ge]
    groupings = [["earlier", "group"]]
    ids, ge_out, groupings_out, prev_out = gf.detect_gaze(l, r, 125, caller_ge, groupings, prev,
                                                          10.0)
    assert ids == [-1] * codes
    assert ge_out == want_ge
    assert groupings_out is groupings and groupings == [["earlier", "group"]] + want_groupings
    assert prev_out == want_prev
    assert all(type(p) is list for p in ge_out)
    if codes == 0 and ge:
        assert ge_out is caller_ge  # extended in place
    if codes and ge:
        assert ge_out is not caller_ge and caller_ge == ge  # the caller's list stays as it was


def test_deflection_slices_and_call_arguments(stand_in):
    rec = stand_in([[6.4, 6.9]])
    l, r = window()
    ids, ge, _, prev = gf.detect_gaze(l, r, 125, [], [], -0.75, window_time_offset=10.0,
                                      min_dist_from_prev=0.75, min_duration=0.3,
                                      max_duration=2.0, min_threshold_amp=30,
                                      max_threshold_amp=100, soft_zc_threshold=2)
    (args, kwargs), = rec.calls
    assert args[2] == 125 and args[3] == 6.0
    assert kwargs == dict(min_duration=0.3, max_duration=2.0, min_threshold_amp=30,
                          max_threshold_amp=100, soft_zc_threshold=2)
    chains = ref.GazeChains()
    base_l = chains.run(chains.base, l - l.mean())
    base_r = chains.run(chains.base, r - r.mean())
    band_l = chains.run(chains.left, l - l.mean())
    # The band-passed windows handed on: scipy's within rounding of the filters.
    np.testing.assert_allclose(args[0], band_l, rtol=0, atol=1e-9 * scale(band_l))
    (sl, sr), = rec.segments
    want_l, want_r = base_l[50:112] - base_l[50], base_r[50:112] - base_r[50]
    assert sl.shape == (62,)
    np.testing.assert_allclose(sl, want_l, rtol=0, atol=1e-9 * scale(base_l))
    np.testing.assert_allclose(sr, want_r, rtol=0, atol=1e-9 * scale(base_r))
    assert ids == [1] and ge == [[6.4, 6.9]] and prev == 6.9


def test_a_start_before_the_window_takes_the_first_sample(stand_in):
    rec = stand_in([[5.99, 6.5]])
    l, r = window()
    gf.detect_gaze(l, r, 125, [], [], -0.75, 10.0)
    (sl, _), = rec.segments
    assert len(sl) == 62 and sl[0] == 0.0


def test_no_candidates_returns_the_same_objects_and_the_chains_still_move(stand_in):
    stand_in(np.zeros((0,)))
    l, r = window()
    ge, groupings, prev = [[1.0, 2.0]], [], 2.0
    before = chain_states()
    out = gf.detect_gaze(l, r, 125, ge, groupings, prev)
    assert out[0] == [] and out[1] is ge and out[2] is groupings and out[3] is prev
    assert all(not np.array_equal(a, b) for a, b in zip(chain_states()[1], before[1]))


def test_names_are_looked_up_at_each_call(monkeypatch):
    calls = []

    class Chain:
        def __init__(self, name):
            self.name = name

        def filter_data(self, x):
            calls.append((self.name, float(np.mean(x))))
            return np.zeros(len(x))

    for c in CHAINS:
        monkeypatch.setattr(gf, c, Chain(c))
    l, r = np.arange(20.0), -np.arange(20.0) + 3
    assert gf.detect_gaze(l, r, 125, [], [], 0)[0] == []
    assert [c[0] for c in calls] == ["base_filter_eog", "base_filter_eog", "eogl_filter",
                                     "eogr_filter"]
    assert all(abs(m) < 1e-12 for _, m in calls)  # each window demeaned first


def test_a_deleted_chain_is_a_name_error():
    # In a child: deleting and restoring a name would move it in this process's module.
    code = ("import numpy as np, zyvratoolkit.STATE.algorithms.gaze_finder as g\n"
            "del g.eogr_filter\n"
            "try:\n    g.detect_gaze(np.arange(20.0), np.ones(20), 125, [], [], 0)\n"
            "except NameError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.strip() == "name 'eogr_filter' is not defined", out.stderr


@pytest.mark.parametrize("args,error", [
    ((np.zeros(500), np.zeros(499), 125, [], [], 0), ValueError),
    ((np.zeros((2, 250)), np.zeros((2, 250)), 125, [], [], 0), ValueError),
    ((np.zeros(500), np.zeros(500), 0, [], [], 0), ZeroDivisionError),
    ((np.zeros(500), np.zeros(500), 125, [], [], "zero"), (TypeError, ValueError)),
    ((np.zeros(500), np.zeros(500), 125, [], [], 0, "end"), (TypeError, ValueError)),
    ((np.zeros(500), np.zeros(500), 125, [], []), TypeError),
])
def test_argument_errors_leave_the_chains_untouched(args, error):
    l, r = window()
    gf.detect_gaze(l, r, 125, [], [], -0.75)
    before = chain_states()
    with pytest.raises(error):
        gf.detect_gaze(*args)
    after = chain_states()
    for a, b in zip(after, before):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


# ---- detect_gaze against the scipy transcription ----------------------------------------------

@pytest.mark.parametrize("seed", [11, 12, 13])
def test_detect_gaze_over_overlapping_windows_matches_scipy(seed):
    seconds = 40
    lf5, rf6 = ref.eog_pair(seconds, ref.looks(seconds, seed), seed=seed)
    params = dict(gf.lf5_rf6_gaze_params)
    min_dist = params.pop("min_dist_from_prev")
    chains = ref.GazeChains()
    state = ([], [], -min_dist)
    want_state = ([], [], -min_dist)
    n, step = 500, 62  # 4 s windows, stride of about 0.5 s
    codes = []
    for end in range(n, len(lf5) + 1, step):
        l, r = lf5[end - n:end], rf6[end - n:end]
        got = gf.detect_gaze(l, r, 125, *state, end / 125, min_dist, **params)
        want = ref.detect_gaze(chains, l, r, 125, *want_state, end / 125, min_dist, **params)
        assert got[0] == want[0]
        assert got[1] == want[1] and got[2] == want[2] and got[3] == want[3]
        state, want_state = got[1:], want[1:]
        codes += got[0]
    # Filter states: the same recursion, rounding only (1e-9 of the signal's scale).
    for stages, c in ((chains.base, "base_filter_eog"), (chains.left, "eogl_filter"),
                      (chains.right, "eogr_filter")):
        for s, ours in zip(stages, getattr(gf, c).filters):
            np.testing.assert_allclose(ours.z, s.z, rtol=0, atol=1e-9 * scale(lf5))
    assert len(codes) >= 3 and set(codes) == {1, -1}


def test_reference_fixture_is_clear_of_thresholds():
    for seed in (11, 12, 13):
        lf5, rf6 = ref.eog_pair(40, ref.looks(40, seed), seed=seed)
        chains = ref.GazeChains()
        params = dict(gf.lf5_rf6_gaze_params)
        for end in range(500, len(lf5) + 1, 62):
            l = chains.run(chains.left, lf5[end - 500:end] - lf5[end - 500:end].mean())
            r = chains.run(chains.right, rf6[end - 500:end] - rf6[end - 500:end].mean())
            assert_clear_of_thresholds(l, r, 125, params, 1e-7)


def test_fs_of_250_still_filters_with_the_125_hz_designs():
    l, r = window()
    gf.detect_gaze(l, r, 250, [], [], -0.75)
    chains = ref.GazeChains()
    chains.run(chains.left, l - l.mean())
    np.testing.assert_allclose(gf.eogl_filter.filters[0].z, chains.left[0].z, rtol=0,
                               atol=1e-9 * scale(l))
