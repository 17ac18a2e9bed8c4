"""The staging's combination of an epoch's scored channels in the core (the two REM
adjustments, the weighted average, the onset average and its shaping) against its numpy
edition, through the private module _core_sleep."""
import numpy as np
import pytest

from reference import staging as ref

core = pytest.importorskip("zyvratoolkit._core_sleep")


class Draws:
    """random.uniform that records its calls and answers from a script, then the midpoint."""

    def __init__(self, values=()):
        self.values, self.calls = list(values), []

    def __call__(self, a, b):
        self.calls.append((a, b))
        return self.values.pop(0) if self.values else (a + b) / 2


class Smoothing:
    """The bundle's smoothing: the first call keeps the average, later ones blend it with the
    previous result; records what it was given and returns a writable float64 array."""

    def __init__(self, previous=None):
        self.previous, self.given = previous, []

    def __call__(self, average):
        self.given.append(np.array(average))
        out = average if self.previous is None else ref.smooth(self.previous, average)
        self.previous = out = np.array(out, dtype=np.float64)
        return out


def numpy_combination(channels, smooth, last_rem, uniform):
    """The combination written with numpy on (stages, onset, weight, rem) items; REM features
    are numpy float64 values, as the bundle's own feature set holds them."""
    probs, kovas, weights = [], [], []
    for p, onset, weight, rem in channels:
        if rem is not None:
            amplitude, frequency, duration = (np.float64(v) for v in rem)
            if amplitude > 0.5 and frequency > 0.5 and duration > 0.3 and p[3] > 0.2:
                ref.rem_rescale(p, min(p[3] * min(1 + amplitude, 2), 0.95))
        probs.append(p)
        kovas.append(onset)
        weights.append(weight)
    weights = np.array(weights) / np.sum(weights)
    smoothed = smooth(np.average(probs, axis=0, weights=weights))
    if smoothed[3] > 0.2:
        r = last_rem()
        if r is not None and r[0] > 0.6 and r[1] > 0.6 and r[2] > 0.4:
            ref.rem_rescale(smoothed, min(smoothed[3] * 2, 0.95))
    kova = np.concatenate([np.ravel(k) for k in kovas])
    if len(kova) != len(weights):
        n = min(len(kova), len(weights))
        kova, weights = kova[:n], weights[:n] / np.sum(weights[:n])
    return ref.shape_onset(np.sum(kova * weights), smoothed, uniform), smoothed


def random_epoch(seed, dtype):
    rng = np.random.default_rng(seed)
    channels = []
    for _ in range(rng.integers(1, 5)):
        p = rng.dirichlet(rng.uniform(0.3, 3.0, 4)).astype(dtype)
        rem = None if rng.random() < 0.2 else tuple(rng.uniform(0.2, 1.2, 3))
        channels.append((p, [rng.uniform(0.0, 1.0)], rng.uniform(0.1, 1.0), rem))
    previous = None if rng.random() < 0.3 else rng.dirichlet(np.ones(4))
    last = tuple(rng.uniform(0.4, 1.2, 3))
    return channels, previous, last


def copy_channels(channels):
    return [(p.copy(), list(o), w, r) for p, o, w, r in channels]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("seed", range(40))
def test_combination_matches_numpy(seed, dtype):
    channels, previous, last = random_epoch(seed, dtype)
    ours, theirs = copy_channels(channels), copy_channels(channels)
    our_smoothing, their_smoothing = Smoothing(previous), Smoothing(previous)
    our_draws, their_draws = Draws(), Draws()
    got = core.combine_epoch(ours, our_smoothing, lambda: last, our_draws)
    want, want_smoothed = numpy_combination(theirs, their_smoothing, lambda: last, their_draws)
    # The same steps in the same order: only the order of a few additions could differ.
    assert got == pytest.approx(want, rel=1e-13, abs=1e-15)
    assert our_draws.calls == their_draws.calls
    np.testing.assert_allclose(our_smoothing.given[0], their_smoothing.given[0], rtol=1e-14)
    np.testing.assert_allclose(our_smoothing.previous, want_smoothed, rtol=1e-14, atol=1e-16)
    for (p, *_), (q, *_) in zip(ours, theirs):
        assert p.dtype == dtype
        # The first adjustment's rescaling, in the vector's own type.
        np.testing.assert_array_equal(p, q)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("p,rem", [
    ([0.3, 0.3, 0.1, 0.3], 0.54),
    ([0.1, 0.2, 0.3, 0.4], 0.95),
    ([0.0, 0.0, 0.0, 0.3], 0.54),  # no share to keep: equal shares
    ([0.25, 0.25, 0.25, 0.25, 0.5], 0.1),  # entries after the fourth are left alone
])
def test_set_rem_is_numpy_arithmetic_in_the_vectors_type(dtype, p, rem):
    got = np.array(p, dtype=dtype)
    want = np.array(p, dtype=dtype)
    core.set_rem(got, rem)
    ref.rem_rescale(want, dtype(rem))
    np.testing.assert_array_equal(got, want)
    assert abs(float(np.sum(got[:4], dtype=np.float64)) - 1) < 1e-6


ACTIVE = (0.8, 1.0, 0.5)


@pytest.mark.parametrize("p,rem,want", [
    ([0.3, 0.3, 0.1, 0.3], ACTIVE, [0.19714286, 0.19714286, 0.06571429, 0.54]),
    ([0.1, 0.1, 0.1, 0.7], (0.9, 1.0, 0.5), [0.01666667] * 3 + [0.95]),
    ([0.3, 0.3, 0.1, 0.3], (0.5, 1.0, 0.5), [0.3, 0.3, 0.1, 0.3]),  # amplitude not above
    ([0.3, 0.3, 0.1, 0.3], (0.8, 0.5, 0.5), [0.3, 0.3, 0.1, 0.3]),
    ([0.3, 0.3, 0.1, 0.3], (0.8, 1.0, 0.3), [0.3, 0.3, 0.1, 0.3]),
    ([0.3, 0.4, 0.1, 0.2], ACTIVE, [0.3, 0.4, 0.1, 0.2]),  # REM not above 0.2
    ([0.3, 0.3, 0.1, 0.3], None, [0.3, 0.3, 0.1, 0.3]),  # no REM features
])
def test_first_adjustment_in_the_channels_own_vector(p, rem, want):
    v = np.array(p)
    core.combine_epoch([(v, [0.1], 1.0, rem)], Smoothing(), lambda: None, Draws())
    np.testing.assert_allclose(v, want, atol=5e-9)


def test_float32_rem_value_is_compared_in_float32():
    # float32(0.2) is not above 0.2 as numpy compares a float32 with a Python float.
    v = np.array([0.3, 0.3, 0.2, 0.2], dtype=np.float32)
    core.combine_epoch([(v, [0.1], 1.0, ACTIVE)], Smoothing(), lambda: None, Draws())
    np.testing.assert_array_equal(v, np.array([0.3, 0.3, 0.2, 0.2], dtype=np.float32))


@pytest.mark.parametrize("last,fires", [
    ((0.7, 0.7, 0.5), True), ((0.6, 0.7, 0.5), False), ((0.7, 0.6, 0.5), False),
    ((0.7, 0.7, 0.4), False), (None, False),
])
def test_second_adjustment_changes_the_smoothed_vector_in_place(last, fires):
    s = np.array([0.4, 0.2, 0.1, 0.3])
    asked = []

    def last_rem():
        asked.append(True)
        return last

    core.combine_epoch([(np.array([0.5, 0.3, 0.1, 0.1]), [0.1], 1.0, None)],
                       lambda average: s, last_rem, Draws())
    want = [0.22857143, 0.11428571, 0.05714286, 0.6] if fires else [0.4, 0.2, 0.1, 0.3]
    np.testing.assert_allclose(s, want, atol=5e-9)
    assert asked == [True]


def test_last_rem_is_read_only_above_one_fifth():
    asked = []
    s = np.array([0.5, 0.2, 0.1, 0.2])
    core.combine_epoch([(np.array([0.5, 0.2, 0.1, 0.2]), [0.1], 1.0, None)],
                       lambda average: s, lambda: asked.append(True), Draws())
    assert asked == []


def test_weights_and_onset_values_are_averaged():
    channels = [(np.array([0.7, 0.1, 0.1, 0.1]), [0.2], 0.5, None),
                (np.array([0.1, 0.7, 0.1, 0.1]), [0.8], 1.0, None)]
    smoothing, draws = Smoothing(), Draws()
    got = core.combine_epoch(channels, smoothing, lambda: None, draws)
    np.testing.assert_allclose(smoothing.given[0], [0.3, 0.5, 0.1, 0.1], rtol=1e-15)
    assert got == pytest.approx(0.6, rel=1e-15) and draws.calls == []


@pytest.mark.parametrize("onsets,want", [
    ([[0.2, 0.4], [0.8]], 0.2 / 3 + 0.4 * 2 / 3),  # three values, two weights: cut to two
    ([[], [0.9]], 0.9 / 3 / (1 / 3)),  # one value: the first weight alone, renormalised
])
def test_onset_values_cut_to_the_weights(onsets, want):
    channels = [(np.array([0.7, 0.1, 0.1, 0.1]), onsets[0], 0.5, None),
                (np.array([0.7, 0.1, 0.1, 0.1]), onsets[1], 1.0, None)]
    got = core.combine_epoch(channels, Smoothing(), lambda: None, Draws())
    assert got == pytest.approx(want, rel=1e-14)


@pytest.mark.parametrize("s,stage", [
    ([0.1, 0.1, 0.4, 0.4], 2),  # a tie: the first
    ([0.1, np.nan, 0.1, 0.7], 1),  # a NaN wins, as numpy's argmax
    ([0.9, 0.1, 0.0, 0.0], 0),
    ([0.1, 0.1, 0.1, 0.7], 3),
])
def test_most_probable_stage_picks_the_shaping(s, stage):
    smoothed = np.array(s)
    draws = Draws([0.85])
    got = core.combine_epoch([(np.array([0.25] * 4), [0.3], 1.0, None)],
                             lambda average: smoothed, lambda: None, draws)
    want = ref.shape_onset(0.3, smoothed, Draws([0.85]))
    assert got == pytest.approx(want, rel=1e-15, nan_ok=True)
    assert (draws.calls != []) == (stage != 0)


@pytest.mark.parametrize("stage,w,top,draws,want,calls", [
    (2, 0.95, 0.8, [0.85], 0.995, [(0.8, 0.89)]),
    (2, 0.3, 0.6, [0.83], 0.83, [(0.8, 0.89)]),
    (3, 0.5, 0.76, [0.8], 0.9, [(0.8, 0.89)]),
    (1, 0.6, 0.8, [0.2, 0.03], 0.73, [(0.1, 0.3), (0.01, 0.05)]),
    (1, 0.6, 0.7, [], 0.6, []),
    (1, 0.2, 0.8, [0.27], 0.47, [(0.25, 0.3)]),
    (1, 0.2, 0.7, [0.15], 0.35, [(0.1, 0.2)]),
])
def test_shaping(stage, w, top, draws, want, calls):
    s = np.full(4, (1 - top) / 3)
    s[stage] = top
    d = Draws(draws)
    got = core.combine_epoch([(s.copy(), [w], 1.0, None)], Smoothing(), lambda: None, d)
    assert got == pytest.approx(want, abs=1e-12) and d.calls == calls


def test_refusals():
    ok = (np.array([0.25] * 4), [0.5], 1.0, None)
    with pytest.raises(ValueError, match="differ in length"):
        core.combine_epoch([ok, (np.array([0.2] * 5), [0.5], 1.0, None)], Smoothing(),
                           lambda: None, Draws())
    with pytest.raises(IndexError, match="index 3 is out of bounds for axis 0 with size 3"):
        core.combine_epoch([(np.array([0.3, 0.3, 0.4]), [0.5], 1.0, None)], Smoothing(),
                           lambda: None, Draws())
    with pytest.raises(ValueError, match="at least one"):
        core.combine_epoch([], Smoothing(), lambda: None, Draws())
