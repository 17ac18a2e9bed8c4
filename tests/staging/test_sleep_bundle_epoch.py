"""SleepBundle.get_prediction and the channel steps: beside the numpy/scipy edition of the
staging over consecutive epochs (flags, probability of being asleep, smoothed vector, what
the network and the cleaner receive, for both hardware versions), the channel referencing for
each pattern of noisy channels, the weighting, REM adjustments and shaping of each decision,
and the inputs it refuses before any filter moves."""
import copy
import random

import numpy as np
import pytest

from reference import staging as ref
from reference.quality import ScriptedModel
from reference.signals import eeg_like

FS = 125
N = 3750


# ---- recording stand-ins ---------------------------------------------------------------------

class RecordingNetwork:
    """The numpy edition of the stand-in network, recording every input."""

    def __init__(self, network):
        self.network, self.inputs = network, []

    def predict(self, spectrogram, features):
        self.inputs.append((np.array(spectrogram), np.array(features)))
        return self.network.predict(spectrogram, features)


class RecordingCleaner:
    """An artefact cleaner that halves every block's deviation from its mean, recording the
    blocks it is given."""

    def __init__(self):
        self.blocks = []

    def transform(self, block):
        self.blocks.append(np.array(block))
        m = block.mean(axis=1, keepdims=True)
        return m + 0.5 * (block - m)


class LoudWindowModel:
    """Quality model: a window whose largest magnitude (feature 0) exceeds `limit` is bad."""

    def __init__(self, limit=300.0):
        self.limit, self.calls = limit, 0

    def predict(self, rows):
        self.calls += 1
        bad = rows[0][0] > self.limit
        return np.array([[0.9, 0.1]] if bad else [[0.1, 0.9]], dtype=np.float32)


def night(epochs, seed=0, bursts=()):
    """Six channels of EEG-like signal, `epochs` epochs long; bursts (epoch, row, windows)
    put large spikes into 5-second windows of one row."""
    x = eeg_like(seconds=30 * epochs, fs=FS, channels=6, seed=seed, offset=60.0, step=25.0,
                 channel_offset=7.0)
    t = np.arange(x.shape[1]) / FS
    x[[1, 4]] += 60 * np.sin(2 * np.pi * 0.5 * t)  # ear channels: slow eye movements
    for epoch, row, windows in bursts:
        for w in windows:
            start = epoch * N + w * 625 + 100
            x[row, start:start + 40] += 2000.0
    return x


# Flags differ from epoch to epoch: OTER (row 4) bad in epoch 1, OTEL (1) in 2, LF5 (0) in 3,
# every staging row in 4, RF6 (3) once only (one bad window: still usable) in 5.
BURSTS = [(1, 4, (0, 3)), (2, 1, (1, 2, 4)), (3, 0, (0, 5)), (4, 0, (0, 1)), (4, 1, (0, 1)),
          (4, 3, (2, 3)), (4, 4, (4, 5)), (5, 3, (2,))]


def pair(sb, staging, hw_ver):
    ours = sb.SleepBundle(LoudWindowModel(), hw_ver=hw_ver)
    ours.model = RecordingNetwork(staging.network)
    ours.asr = RecordingCleaner()
    theirs = ref.StagingReference(RecordingNetwork(staging.network), RecordingCleaner(),
                                  LoudWindowModel(), random.uniform, hw_ver=hw_ver)
    return ours, theirs


@pytest.mark.parametrize("hw_ver", ["x8", "x7"])
def test_consecutive_epochs_match_the_reference(sb, staging, hw_ver):
    epochs = 7
    x = night(epochs, seed=4, bursts=BURSTS)
    ours, theirs = pair(sb, staging, hw_ver)
    sqc = [0.9, 0.8, 0.7, 0.6]
    random.seed(1234)
    got = [ours.get_prediction(x[:, e * N:(e + 1) * N], e, sqc) for e in range(epochs)]
    random.seed(1234)
    want = [theirs.get_prediction(x[:, e * N:(e + 1) * N], e, sqc) for e in range(epochs)]

    flags = [g[0] for g in got]
    assert flags == [w[0] for w in want]
    if hw_ver == "x8":
        assert flags[1] == [0, 1, 0, 0] and flags[2] == [1, 0, 0, 0]
        assert flags[3] == [0, 0, 1, 0] and flags[4] == [1, 1, 1, 1] and flags[5] == [0] * 4
    for e, (g, w) in enumerate(zip(got, want)):
        if w[1] == -1:
            assert g[1] == -1 and g[2] == -1
            continue
        # Filter chains agree to ~1e-10 of the signal; the network's inputs are float32, so a
        # rounding flip moves its outputs by ~1e-7 relative.
        assert g[1] == pytest.approx(w[1], rel=1e-6), e
        np.testing.assert_allclose(g[2], w[2], rtol=1e-6, atol=1e-9)
        assert g[2].dtype == np.float64
    assert got[-1][2] is ours.prev_probs

    # What the network received, channel by channel, epoch after epoch.
    assert len(ours.model.inputs) == len(theirs.network.inputs)
    for (gs, gf), (ws, wf) in zip(ours.model.inputs, theirs.network.inputs):
        assert gs.shape == (31, 65) and gf.shape == (8, 37)
        # Spectrogram rows sum to 1; band ratios and stats of the same chains' outputs.
        np.testing.assert_allclose(gs, ws, rtol=1e-7, atol=1e-12)
        np.testing.assert_allclose(gf, wf, rtol=1e-7, atol=1e-9)
        assert (gf == gf[0]).all()  # eight copies of the epoch's vector

    # The cleaner: 30 one-second blocks of the four staging rows per epoch, in time order.
    assert len(ours.asr.blocks) == 30 * epochs == len(theirs.asr.blocks)
    for g, w in zip(ours.asr.blocks, theirs.asr.blocks):
        assert g.shape == (4, FS)
        np.testing.assert_allclose(g, w, rtol=0, atol=1e-9 * np.abs(w).max())


class ReusedArrays:
    """A network that hands back the same two arrays on every call, rewritten: the stand-in's
    stage probabilities with REM raised just above 0.2 (so that the first REM rule fires, and
    fires again on a value it raised already, without reaching its cap at once) and its onset
    value. `fresh` hands back copies instead."""

    def __init__(self, network, fresh=False):
        self.network, self.fresh = network, fresh
        self.stages = np.zeros(4, np.float32)
        self.onset = np.zeros((1, 1), np.float32)

    def predict(self, spectrogram, features):
        p, onset = self.network.predict(spectrogram, features)
        self.stages[:] = p * np.float32(0.78) + np.float32([0, 0, 0, 0.22])
        self.onset[0, 0] = onset
        if self.fresh:
            return self.stages.copy(), self.onset.copy()
        return self.stages, self.onset


def test_a_network_that_rewrites_one_result_array(sb, staging):
    epochs = 4
    x = night(epochs, seed=4, bursts=BURSTS)
    t = np.arange(x.shape[1]) / FS
    x[[1, 4]] += 40 * np.sin(2 * np.pi * 1.3 * t)  # eye movements the REM rules take
    sqc = [0.9, 0.8, 0.7, 0.6]

    def run(bundle):
        random.seed(77)
        return [bundle.get_prediction(x[:, e * N:(e + 1) * N], e, sqc) for e in range(epochs)]

    ours = sb.SleepBundle(LoudWindowModel())
    ours.model = ReusedArrays(staging.network)
    ours.asr = RecordingCleaner()
    got = run(ours)

    def reference(fresh):
        return ref.StagingReference(ReusedArrays(staging.network, fresh), RecordingCleaner(),
                                    LoudWindowModel(), random.uniform)

    theirs = reference(fresh=False)
    want = run(theirs)
    for e, (g, w) in enumerate(zip(got, want)):
        assert g[0] == w[0] and sum(w[0]) <= 1, e
        # As in the consecutive epochs: float32 network inputs, ~1e-7 relative.
        assert g[1] == pytest.approx(w[1], rel=1e-6), e
        np.testing.assert_allclose(g[2], w[2], rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(ours.prev_probs, theirs.prev_probs, rtol=1e-6, atol=1e-9)
    # The network's array holds the last channel's values after its own adjustment only.
    np.testing.assert_allclose(ours.model.stages, theirs.network.stages, rtol=1e-6)
    # The REM rules fire (the last channel's features pass, and REM is above 0.2) ...
    r = theirs.rem_features
    assert r["amplitude"] > 0.5 and r["frequency"] > 0.5 and r["burst_duration"] > 0.3
    # ... and fresh arrays give other epochs: the fixture shows the difference.
    other = run(reference(fresh=True))
    assert any(not np.allclose(w[2], o[2], rtol=1e-3) for w, o in zip(want, other))


@pytest.mark.parametrize("hw_ver,rows", [("x8", [0, 3, 1, 4]), ("x9", [0, 2, 1, 4]),
                                         ("X8", [0, 2, 1, 4])])
def test_staging_rows_by_hardware(sb, hw_ver, rows):
    bundle = sb.SleepBundle(ScriptedModel(), hw_ver=hw_ver)
    bundle.asr = RecordingCleaner()
    seen = {}

    def channels(raw, channel_data):
        seen["raw"] = raw
        return [1, 1, 1, 1], [], []

    bundle._process_channels = channels
    x = np.arange(6)[:, None] * 100.0 + np.zeros((6, N))
    assert bundle.get_prediction(x, 0, [0, 0, 0, 0]) == ([1, 1, 1, 1], -1, -1)
    np.testing.assert_array_equal(seen["raw"][:, 0], np.array(rows) * 100.0)


# ---- scripted channel steps ------------------------------------------------------------------

class ScriptedRandom:
    def __init__(self, values=()):
        self.values, self.calls = list(values), []

    def uniform(self, a, b):
        self.calls.append((a, b))
        return self.values.pop(0) if self.values else (a + b) / 2


def script(bundle, flags, channels):
    """Replace the channel steps: `channels[i]` gives position i's stage vector, onset value,
    weight and REM features (only scored positions need one)."""
    scored = [i for i, f in enumerate(flags) if f != 1]
    queue = [channels[i] for i in scored]
    zeros = [np.zeros(N)] * 4
    bundle._process_channels = lambda raw, cd: (list(flags), list(zeros), list(zeros))

    bundle.processed = []

    def process(epoch_x, window_x, ch_idx, epoch, buffers, bp_prevs):
        bundle.processed.append(ch_idx)
        buffers[ch_idx] = np.full((8, 37), float(ch_idx))
        bundle.rem_features = channels[ch_idx].get("rem", REM_QUIET)
        return np.zeros(37), np.zeros((31, 65))

    class Model:
        def predict(self, spectrogram, features):
            c = queue.pop(0)
            p = np.array(c["p"], dtype=c.get("dtype", np.float64))
            p.flags.writeable = c.get("writeable", True)
            return p, c.get("kova", 0.5)

    bundle._process_channel_data = process
    bundle.model = Model()
    bundle._calculate_channel_weight = lambda e, w, i: channels[i].get("weight", 1.0)
    bundle.asr = RecordingCleaner()
    return bundle


REM_QUIET = {"amplitude": 0.0, "frequency": 0.0, "burst_duration": 0, "burst_frequency": 0}
DATA = eeg_like(seconds=30, fs=FS, channels=6, seed=8)


def predict(sb, flags, channels, monkeypatch, draws=(), first=None):
    bundle = script(sb.SleepBundle(ScriptedModel()), flags, channels)
    if first is not None:
        bundle.prev_probs = np.array(first)
    rnd = ScriptedRandom(draws)
    monkeypatch.setattr(sb, "random", rnd)
    return bundle, rnd, bundle.get_prediction(DATA, 0, [0, 0, 0, 0])


def test_two_channels_weighted_and_averaged(sb, monkeypatch):
    channels = {0: dict(p=[0.7, 0.1, 0.1, 0.1], kova=0.2, weight=0.5),
                2: dict(p=[0.1, 0.7, 0.1, 0.1], kova=0.8, weight=1.0)}
    bundle, rnd, (flags, kova, probs) = predict(sb, [0, 1, 0, 1], channels, monkeypatch)
    assert flags == [0, 1, 0, 1]
    np.testing.assert_allclose(probs, [0.3, 0.5, 0.1, 0.1], rtol=1e-15)
    # Light sleep at 0.5 (not above 0.75) with an onset value of 0.6: no draw, 0.6 itself.
    assert kova == pytest.approx(0.6, rel=1e-15) and rnd.calls == []
    assert probs is bundle.prev_probs


def test_one_channel_is_its_own_average(sb, monkeypatch):
    channels = {3: dict(p=[0.1, 0.2, 0.3, 0.4], kova=0.95, weight=0.2)}
    _, rnd, (_, kova, probs) = predict(sb, [1, 1, 1, 0], channels, monkeypatch, draws=[0.81])
    np.testing.assert_allclose(probs, [0.1, 0.2, 0.3, 0.4], rtol=1e-15)
    assert kova == pytest.approx(0.95) and rnd.calls == [(0.8, 0.89)]  # REM, 0.95 > draw


@pytest.mark.parametrize("flag", [0, 2, -1, 0.5, False])
def test_any_flag_but_one_lets_the_channel_through(sb, monkeypatch, flag):
    channels = {0: dict(p=[0.7, 0.1, 0.1, 0.1], kova=0.3)}
    _, _, (flags, kova, _) = predict(sb, [flag, True, 1, 1.0], channels, monkeypatch)
    assert flags[0] == flag and kova == pytest.approx(0.3)


def test_all_channels_noisy_changes_only_the_chains(sb, monkeypatch):
    bundle, rnd, result = predict(sb, [1, 1, 1, 1], {}, monkeypatch,
                                  first=[0.25, 0.25, 0.25, 0.25])
    previous = bundle.prev_probs
    assert result == ([1, 1, 1, 1], -1, -1) and rnd.calls == []
    assert bundle.prev_probs is previous
    assert len(bundle.asr.blocks) == 30  # the cleaner and prefilters have advanced


@pytest.mark.parametrize("stage,w,s_top,draws,want,calls", [
    (0, 0.42, 0.9, [], 0.42, []),
    (2, 0.95, 0.8, [0.85], 0.995, [(0.8, 0.89)]),
    (2, 0.3, 0.6, [0.83], 0.83, [(0.8, 0.89)]),
    (2, 0.3, 0.8, [0.83], 0.93, [(0.8, 0.89)]),
    (3, 0.86, 0.6, [0.81], 0.86, [(0.8, 0.89)]),
    (3, 0.5, 0.76, [0.8], 0.9, [(0.8, 0.89)]),
    (1, 0.6, 0.8, [0.2, 0.03], 0.73, [(0.1, 0.3), (0.01, 0.05)]),
    (1, 0.6, 0.8, [0.05, 0.03], 0.65, [(0.1, 0.3), (0.01, 0.05)]),
    (1, 0.6, 0.7, [], 0.6, []),
    (1, 0.2, 0.8, [0.27], 0.47, [(0.25, 0.3)]),
    (1, 0.2, 0.7, [0.15], 0.35, [(0.1, 0.2)]),
    (1, 0.5, 0.75, [], 0.5, []),
])
def test_shaping_of_the_probability_of_being_asleep(sb, monkeypatch, stage, w, s_top, draws,
                                                    want, calls):
    p = [(1 - s_top) / 3] * 4
    p[stage] = s_top
    channels = {0: dict(p=p, kova=w)}
    _, rnd, (_, kova, probs) = predict(sb, [0, 1, 1, 1], channels, monkeypatch, draws=draws)
    assert int(np.argmax(probs)) == stage
    assert kova == pytest.approx(want, abs=1e-12) and rnd.calls == calls
    assert isinstance(kova, float)


def test_deep_wins_a_tie_with_rem(sb, monkeypatch):
    channels = {0: dict(p=[0.1, 0.1, 0.4, 0.4], kova=0.1)}
    _, rnd, (_, kova, _) = predict(sb, [0, 1, 1, 1], channels, monkeypatch, draws=[0.82])
    assert kova == 0.82 and rnd.calls == [(0.8, 0.89)]


REM_ACTIVE = {"amplitude": 0.8, "frequency": 1.0, "burst_duration": 0.5, "burst_frequency": 2.0}


@pytest.mark.parametrize("p,rem,want", [
    ([0.3, 0.3, 0.1, 0.3], REM_ACTIVE, [0.19714286, 0.19714286, 0.06571429, 0.54]),
    ([0.1, 0.1, 0.1, 0.7], dict(REM_ACTIVE, amplitude=0.9), [0.01666667] * 3 + [0.95]),
    ([0.3, 0.3, 0.1, 0.3], dict(REM_ACTIVE, amplitude=0.5), [0.3, 0.3, 0.1, 0.3]),
    ([0.3, 0.3, 0.1, 0.3], dict(REM_ACTIVE, frequency=0.5), [0.3, 0.3, 0.1, 0.3]),
    ([0.3, 0.3, 0.1, 0.3], dict(REM_ACTIVE, burst_duration=0.3), [0.3, 0.3, 0.1, 0.3]),
    ([0.3, 0.4, 0.1, 0.2], REM_ACTIVE, [0.3, 0.4, 0.1, 0.2]),
    ([0.0, 0.0, 0.0, 0.3], REM_ACTIVE, [0.15333333] * 3 + [0.54]),  # equal shares
])
def test_first_rem_adjustment(sb, monkeypatch, p, rem, want):
    # Read from the network's own array, which the adjustment changes in place.
    arrays = []
    channels = {0: dict(p=p, kova=0.1, rem=rem)}
    bundle = script(sb.SleepBundle(ScriptedModel()), [0, 1, 1, 1], channels)
    inner = bundle.model

    class Keep:
        def predict(self, s, f):
            out = inner.predict(s, f)
            arrays.append(out[0])
            return out

    bundle.model = Keep()
    monkeypatch.setattr(sb, "random", ScriptedRandom())
    bundle.get_prediction(DATA, 0, [0, 0, 0, 0])
    np.testing.assert_allclose(arrays[0], want, atol=5e-9)
    assert abs(np.sum(arrays[0]) - 1) < 1e-12


@pytest.mark.parametrize("rem", [
    {"amplitude": 0.3},  # the first comparison fails: nothing more is read
    {"amplitude": 0.8, "frequency": 0.2},
    {"amplitude": 0.8, "frequency": 1.0},  # burst_duration is read, and missing
    {"amplitude": "0.8", "frequency": 1.0, "burst_duration": 0.5},  # text is no number
    {"amplitude": None, "frequency": 1.0, "burst_duration": 0.5},
], ids=["amplitude only", "frequency fails", "no burst_duration", "text", "None"])
def test_rem_features_are_read_as_far_as_the_comparisons_go(sb, monkeypatch, rem):
    def comparisons():
        # The first adjustment's, then (REM 0.3 stays above 0.2) the second one's.
        first = rem["amplitude"] > 0.5 and rem["frequency"] > 0.5 and rem["burst_duration"] > 0.3
        second = rem["amplitude"] > 0.6 and rem["frequency"] > 0.6 and rem["burst_duration"] > 0.4
        return first or second

    channels = {0: dict(p=[0.3, 0.3, 0.1, 0.3], kova=0.1, rem=rem)}
    bundle = script(sb.SleepBundle(ScriptedModel()), [0, 1, 1, 1], channels)
    monkeypatch.setattr(sb, "random", ScriptedRandom())
    try:
        fires = comparisons()
    except Exception as e:
        with pytest.raises(type(e)):
            bundle.get_prediction(DATA, 0, [0] * 4)
    else:
        assert not fires
        _, _, probs = bundle.get_prediction(DATA, 0, [0] * 4)
        np.testing.assert_array_equal(probs, [0.3, 0.3, 0.1, 0.3])


def test_first_adjustment_keeps_a_float32_network_result_float32(sb, monkeypatch):
    arrays = []
    channels = {0: dict(p=[0.3, 0.3, 0.1, 0.3], kova=0.1, dtype=np.float32, rem=REM_ACTIVE)}
    bundle = script(sb.SleepBundle(ScriptedModel()), [0, 1, 1, 1], channels)
    inner = bundle.model
    bundle.model = type("Keep", (), {"predict": lambda self, s, f: arrays.append(
        inner.predict(s, f)) or arrays[-1]})()
    monkeypatch.setattr(sb, "random", ScriptedRandom())
    bundle.get_prediction(DATA, 0, [0, 0, 0, 0])
    want = np.array([0.3, 0.3, 0.1, 0.3], dtype=np.float32)
    ref.rem_rescale(want, min(want[3] * min(1 + 0.8, 2), 0.95))
    assert arrays[0][0].dtype == np.float32
    np.testing.assert_array_equal(arrays[0][0], want)


@pytest.mark.parametrize("rem,fires", [
    (dict(amplitude=0.7, frequency=0.7, burst_duration=0.5), True),
    (dict(amplitude=0.6, frequency=0.7, burst_duration=0.5), False),
    (dict(amplitude=0.7, frequency=0.6, burst_duration=0.5), False),
    (dict(amplitude=0.7, frequency=0.7, burst_duration=0.4), False),
])
def test_second_rem_adjustment(sb, monkeypatch, rem, fires):
    # The network's REM value 0.1 keeps the first adjustment out; the smoothed vector is
    # the one of the example.
    channels = {0: dict(p=[0.1, 0.3, 0.5, 0.1], kova=0.1, rem=REM_ACTIVE),
                3: dict(p=[0.5, 0.3, 0.1, 0.1], kova=0.1, rem=rem)}
    bundle = script(sb.SleepBundle(ScriptedModel()), [0, 1, 1, 0], channels)
    s = np.array([0.4, 0.2, 0.1, 0.3])

    def smoothing(current):
        bundle.prev_probs = s
        return s

    bundle._apply_temporal_smoothing = smoothing
    monkeypatch.setattr(sb, "random", ScriptedRandom())
    _, _, probs = bundle.get_prediction(DATA, 0, [0, 0, 0, 0])
    assert probs is s and bundle.prev_probs is s
    # The set tested is the last scored channel's (rf6), not the first one's.
    want = [0.22857143, 0.11428571, 0.05714286, 0.6] if fires else [0.4, 0.2, 0.1, 0.3]
    np.testing.assert_allclose(probs, want, atol=5e-9)


def test_a_read_only_network_result_raises_before_the_next_channel(sb, monkeypatch):
    channels = {0: dict(p=[0.3, 0.3, 0.1, 0.3], kova=0.1, rem=REM_ACTIVE, writeable=False),
                2: dict(p=[0.4, 0.3, 0.2, 0.1], kova=0.1)}
    bundle = script(sb.SleepBundle(ScriptedModel()), [0, 1, 0, 1], channels)
    previous = np.array([0.25] * 4)
    bundle.prev_probs = previous
    rnd = ScriptedRandom()
    monkeypatch.setattr(sb, "random", rnd)
    # The first REM adjustment's first write, into the network's array.
    p = np.array(channels[0]["p"])
    p.flags.writeable = False
    with pytest.raises(ValueError) as want:
        p[3] = 0.54
    with pytest.raises(ValueError) as got:
        bundle.get_prediction(DATA, 0, [0] * 4)
    assert str(got.value) == str(want.value)
    # Raised before the next channel is scored, the smoothing or any draw.
    assert bundle.processed == [0] and rnd.calls == []
    assert bundle.prev_probs is previous and previous.tolist() == [0.25] * 4


def test_a_read_only_smoothed_vector_raises_before_any_draw(sb, monkeypatch):
    # The second REM adjustment fires on the smoothed vector of the example.
    rem = dict(amplitude=0.7, frequency=0.7, burst_duration=0.5)
    channels = {3: dict(p=[0.5, 0.3, 0.1, 0.1], kova=0.1, rem=rem)}
    bundle = script(sb.SleepBundle(ScriptedModel()), [1, 1, 1, 0], channels)
    s = np.array([0.4, 0.2, 0.1, 0.3])
    s.flags.writeable = False

    def smoothing(current):
        bundle.prev_probs = s
        return s

    bundle._apply_temporal_smoothing = smoothing
    rnd = ScriptedRandom()
    monkeypatch.setattr(sb, "random", rnd)
    with pytest.raises(ValueError, match="read-only"):
        bundle.get_prediction(DATA, 0, [0] * 4)
    assert rnd.calls == [] and s.tolist() == [0.4, 0.2, 0.1, 0.3]


def test_a_channel_without_a_finite_result_is_left_out(sb, monkeypatch):
    channels = {0: dict(p=[np.nan] * 4, kova=np.nan, weight=1.0),
                2: dict(p=[0.6, 0.1, 0.2, 0.1], kova=0.4, weight=0.5)}
    bundle, _, (flags, kova, probs) = predict(sb, [0, 1, 0, 1], channels, monkeypatch)
    assert flags == [0, 1, 0, 1]
    np.testing.assert_allclose(probs, [0.6, 0.1, 0.2, 0.1])
    assert kova == pytest.approx(0.4)
    channels = {0: dict(p=[np.nan] * 4, kova=0.5)}
    bundle, rnd, result = predict(sb, [0, 1, 1, 1], channels, monkeypatch,
                                  first=[0.25, 0.25, 0.25, 0.25])
    assert result == ([0, 1, 1, 1], -1, -1) and rnd.calls == []
    np.testing.assert_array_equal(bundle.prev_probs, [0.25] * 4)


@pytest.mark.parametrize("time_step,epoch", [(0, 0), (3749, 0), (3750, 1), (7499.9, 1),
                                             (112500, 30)])
def test_epoch_number_of_the_time_embedding(sb, staging, time_step, epoch):
    bundle = sb.SleepBundle(LoudWindowModel(limit=1e9))
    bundle.model = RecordingNetwork(staging.network)
    bundle.get_prediction(DATA, time_step, [0, 0, 0, 0])
    features = bundle.model.inputs[0][1]
    want = np.cos(epoch * np.pi / np.array([30, 60, 90, 120, 150]))
    np.testing.assert_allclose(features[-1, 32:], want, atol=1e-15)
    assert features[-1, 31] == 0.0 and features[-1, 30] == 0.0  # EMG change and variance


# ---- bad input changes nothing ---------------------------------------------------------------

def _states(bundle):
    return [np.array(c.filters[0].z) for c in bundle.prefilters], len(bundle.asr.blocks)


def _with_none(row):
    x = DATA.astype(object)
    x[row, 1000] = None
    return x


@pytest.mark.parametrize("data,scores,error,match", [
    (DATA, None, TypeError, "not subscriptable"),
    # The prefilters' difference equations refuse None and text (numpy's TypeError).
    (_with_none(3), [0] * 4, TypeError, None),
    (np.full(DATA.shape, None), [0] * 4, TypeError, None),
    (DATA.astype(str), [0] * 4, TypeError, None),
    (DATA, [0, 0, 0], IndexError, None),
    (DATA[:4], [0] * 4, IndexError, None),
    (DATA[0], [0] * 4, ValueError, "2-D"),
    (DATA[:, :3749], [0] * 4, ValueError, "3750"),
    (np.concatenate([DATA, DATA], axis=1), [0] * 4, ValueError, "3750"),
])
def test_bad_input_is_refused_before_anything_moves(sb, data, scores, error, match):
    bundle = sb.SleepBundle(LoudWindowModel())
    bundle.asr = RecordingCleaner()
    before = _states(bundle)
    with pytest.raises(error, match=match):
        bundle.get_prediction(data, 0, scores)
    after = _states(bundle)
    assert after[1] == before[1] == 0
    for a, b in zip(after[0], before[0]):
        np.testing.assert_array_equal(a, b)
    assert bundle.sqc_model.calls == 0


@pytest.mark.parametrize("row,value,refused", [
    (3, np.nan, True), (4, np.inf, True), (0, -np.inf, True),
    (2, np.nan, False), (5, np.inf, False),  # rows that are not staged are not read
])
def test_non_finite_samples_in_a_staging_row(sb, row, value, refused):
    bundle = sb.SleepBundle(LoudWindowModel())
    bundle.asr = RecordingCleaner()
    x = DATA.copy()
    x[row, 1000] = value
    if refused:
        with pytest.raises(ValueError, match=f"row {row}"):
            bundle.get_prediction(x, 0, [0] * 4)
        assert bundle.asr.blocks == []
    else:
        flags, kova, probs = bundle.get_prediction(x, 0, [0] * 4)
        assert np.isfinite(probs).all()


# ---- channel referencing and epoch features --------------------------------------------------

PATTERNS = {  # row (raw order lf5, rf6, otel, oter) -> bad windows
    "all usable": {},
    "oter noisy": {3: (0, 1)},
    "otel noisy": {2: (2, 5)},
    "lf5 noisy": {0: (1, 4)},
    "rf6 noisy": {1: (0, 3)},
    "ears noisy": {2: (0, 1), 3: (3, 4)},
    "one bad window each": {0: (1,), 1: (2,), 2: (3,), 3: (4,)},
}


@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_referencing_for_each_noise_pattern(sb, pattern):
    from reference.filtering import LfilterChain
    raw = eeg_like(seconds=30, fs=FS, channels=4, seed=3)
    for row, windows in PATTERNS[pattern].items():
        for w in windows:
            raw[row, w * 625 + 50:w * 625 + 80] += 2500.0
    cleaned = raw * 0.5 + 3.0
    channel_data = dict(zip(["lf5", "rf6", "otel", "oter"], cleaned))
    bundle = sb.SleepBundle(LoudWindowModel())
    noisy, referenced, windows = bundle._process_channels(raw, channel_data)
    want_noisy, want_ref, _ = ref.StagingReference.process_channels(
        type("R", (), {"sqc_model": LoudWindowModel(), "fs": FS,
                       "check": [LfilterChain(ref.component_designs(FS)["check"])
                                 for _ in range(4)]})(), raw, channel_data)
    assert noisy == want_noisy
    for i in range(4):
        np.testing.assert_array_equal(referenced[i], want_ref[i])
        np.testing.assert_array_equal(windows[i], referenced[i])
    # Each verdict from its own row and chain: the usable rows' chains saw all six windows.
    for row in range(4):
        bad = len(PATTERNS[pattern].get(row, ()))
        seen = 6 if bad <= 1 else max(PATTERNS[pattern][row][:2]) + 1
        chain = LfilterChain(ref.component_designs(FS)["check"])
        for w in range(seen):
            chain.filter(raw[row, w * 625:(w + 1) * 625])
        probe = eeg_like(seconds=1, fs=FS, seed=row)
        np.testing.assert_allclose(bundle.check_filters[row].filter_data(probe),
                                   chain.filter(probe), rtol=0, atol=1e-9 * 2500)


def test_process_channel_data_against_scipy_chains(sb):
    from reference.cleaning import LfilterChain
    from reference.sleep_features import compute_eog_features, get_emg_epoch_features
    from reference.sleep_spectra import compute_sleep_scoring_eeg_features, extract_spectrogram
    bundle = sb.SleepBundle(ScriptedModel())
    designs = ref.component_designs(FS)
    chains = {k: LfilterChain(designs[k]) for k in ("eeg", "eog", "emg")}
    buffers, bp_prevs = [None] * 6, [None] * 6
    vectors = []
    for epoch in range(10):
        x = eeg_like(seconds=30, fs=FS, seed=40 + epoch, gain=3.0) - 100
        vector, spectrogram = bundle._process_channel_data(x, x, 1, epoch, buffers, bp_prevs)
        clipped = np.clip(x, -500, 500)
        eeg = chains["eeg"].filter_data(clipped)
        eog = chains["eog"].filter_data(clipped)
        emg = chains["emg"].filter_data(clipped)
        emg_features, bp = get_emg_epoch_features(emg, ref.preprocess_emg(clipped, FS),
                                                  None if epoch == 0 else first_bp, FS)
        if epoch == 0:
            first_bp = bp
        want = np.concatenate([compute_sleep_scoring_eeg_features(eeg, FS),
                               compute_eog_features(eog, FS), emg_features,
                               np.cos(epoch * np.pi / np.array([30, 60, 90, 120, 150]))])
        # Chains within ~1e-10 of the signal; ratios of band integrals keep that relative.
        np.testing.assert_allclose(vector, want, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(spectrogram, extract_spectrogram(eeg, FS), rtol=1e-7,
                                   atol=1e-12)
        rem = ref.rem_features(eog, FS)
        assert list(bundle.rem_features) == ["amplitude", "frequency", "burst_duration",
                                             "burst_frequency"]
        for k in rem:
            assert bundle.rem_features[k] == pytest.approx(rem[k], rel=1e-7, abs=1e-12)
        vectors.append(vector)
        assert bp_prevs[1] == pytest.approx(first_bp, rel=1e-9)
        seq = buffers[1]
        assert seq.shape == (8, 37)
        expected = ([vectors[0]] * 8 + vectors[1:])[-8:]
        np.testing.assert_array_equal(seq, np.array(expected))
    assert buffers[0] is None and bp_prevs[0] is None
    assert vectors[0][31] == 0.0 and vectors[3][30] == 0.0
    assert vectors[1][31] != 0.0


def test_rem_feature_methods(sb):
    bundle = sb.SleepBundle(ScriptedModel())
    x = np.zeros(N)
    r = bundle._compute_rem_features(x, FS)
    assert r == {"amplitude": 0.0, "frequency": 0.0, "burst_duration": 0, "burst_frequency": 0}
    assert type(r["burst_duration"]) is int and type(r["amplitude"]) is np.float64
    placed = np.zeros(N)
    placed[[100, 200, 350]] = [10, 10.01, 10.02]
    assert bundle._compute_burst_duration(placed, FS) == pytest.approx(1.0)
    assert bundle._compute_burst_frequency(placed, FS) == pytest.approx(1.0)
    assert bundle._compute_burst_duration(placed[:150], FS) == 0
    sine = np.sin(2 * np.pi * 2 * np.arange(N) / FS)
    assert bundle._compute_dominant_frequency(sine, FS) == pytest.approx(2.0)
    assert bundle._calculate_snr(x) == 0.0 and bundle._calculate_stability(x) == 1.0
    assert bundle._calculate_channel_weight(x, x, 3) == pytest.approx(0.3)
    y = eeg_like(seconds=30, fs=FS, seed=9) * 0.01
    assert bundle._calculate_channel_weight(y, y, 0) == pytest.approx(
        ref.channel_weight(y, y, FS), rel=1e-9)
    assert 0.1 <= bundle._calculate_channel_weight(y, y, 0) < 1.0



# Rates the literal steps refuse: scipy's butter reads the rate with its own checks (None, a
# list) and float(), and the arithmetic after it (1 / fs, int(0.5 * fs)) refuses the text
# float() took; welch compares the rate with 0.
BAD_RATES = [None, "125", [125]]
RATE_METHODS = [("_compute_rem_features", ref.rem_features),
                ("_compute_dominant_frequency", ref.dominant_frequency),
                ("_compute_burst_duration", ref.burst_duration),
                ("_compute_burst_frequency", ref.burst_frequency)]


@pytest.mark.parametrize("fs", BAD_RATES, ids=repr)
@pytest.mark.parametrize("method, steps", RATE_METHODS, ids=[m for m, _ in RATE_METHODS])
def test_rem_measures_refuse_a_bad_rate_as_the_literal_steps_do(sb, method, steps, fs):
    bundle = sb.SleepBundle(ScriptedModel())
    x = eeg_like(seconds=30, fs=FS, seed=5)
    with pytest.raises(Exception) as want:
        steps(x, fs)
    with pytest.raises(Exception) as got:
        getattr(bundle, method)(x, fs)
    assert type(got.value) is want.type, (got.value, want.value)
    assert "Unable to cast" not in str(got.value)


# Signals that are not numbers: filtfilt's edge extension, rfft and np.std refuse them with
# numpy's TypeError.
BAD_SIGNALS = {
    "list of None": [None] * N,
    "one None": [0.5] * (N - 1) + [None],
    "numbers as text": np.array(["1.5"] * N),
}


@pytest.mark.parametrize("signal", list(BAD_SIGNALS.values()), ids=list(BAD_SIGNALS))
@pytest.mark.parametrize("method, steps", RATE_METHODS, ids=[m for m, _ in RATE_METHODS])
def test_rem_measures_refuse_a_bad_signal_as_the_literal_steps_do(sb, method, steps, signal):
    if method == "_compute_dominant_frequency" and np.lib.NumpyVersion(np.__version__) < "2.0.0":
        # Its first step is rfft, which numpy 1 (the numpy of TensorFlow 2.16) runs on None
        # (as NaN) and on text; the package follows numpy 2's, which refuses both.
        pytest.skip("numpy 1's rfft converts what numpy 2's refuses")
    bundle = sb.SleepBundle(ScriptedModel())
    with pytest.raises(Exception) as want:
        steps(signal, FS)
    with pytest.raises(Exception) as got:
        getattr(bundle, method)(signal, FS)
    assert isinstance(got.value, TypeError) and isinstance(want.value, TypeError), (
        got.value, want.value)


@pytest.mark.parametrize("fs", BAD_RATES + [np.float64(125), 125.0], ids=repr)
@pytest.mark.parametrize("method, steps", [("_calculate_snr", ref.snr_score),
                                           ("_calculate_stability", ref.stability_score)])
def test_channel_scores_read_the_object_rate_as_the_literal_steps_do(sb, method, steps, fs):
    bundle = sb.SleepBundle(ScriptedModel())
    bundle.fs = fs
    x = eeg_like(seconds=30, fs=FS, seed=6)
    try:
        want = steps(x, fs)
    except Exception as e:
        with pytest.raises(type(e)) as got:
            getattr(bundle, method)(x)
        assert "Unable to cast" not in str(got.value)
    else:
        # Welch's mean and a ratio of standard deviations: a few ulps of the values.
        assert getattr(bundle, method)(x) == pytest.approx(want, rel=1e-9, abs=1e-12)


def test_smoothing_state(sb):
    bundle = sb.SleepBundle(ScriptedModel())
    first = np.array([0.6, 0.2, 0.1, 0.1])
    assert bundle._apply_temporal_smoothing(first) is first and bundle.prev_probs is first
    out = bundle._apply_temporal_smoothing(np.array([0.1, 0.2, 0.3, 0.4]))
    np.testing.assert_allclose(out, ref.smooth(np.array([0.6, 0.2, 0.1, 0.1]),
                                               np.array([0.1, 0.2, 0.3, 0.4])), rtol=1e-15)
    assert bundle.prev_probs is out
    out[3] = 0.9  # a change in place is the next call's previous vector
    nxt = bundle._apply_temporal_smoothing(np.array([0.25] * 4))
    np.testing.assert_allclose(nxt, ref.smooth(out, np.array([0.25] * 4)), rtol=1e-15)
    unnormalised = sb.SleepBundle(ScriptedModel())
    v = np.array([1.0, 1.0, 1.0, 1.0])
    assert unnormalised._apply_temporal_smoothing(v) is v and v.sum() == 4.0
    with pytest.raises(IndexError):
        bundle._apply_temporal_smoothing(np.array([0.5, 0.5]))
    assert bundle.prev_probs is nxt
    assert copy.copy(nxt) is not nxt
