"""sleep_helpers: the online cleaning of EEG windows (against recording fakes and against
per-row scipy.signal.lfilter with carried state plus a numpy edition of the cleaner's
clamp), the movement score and the posture history."""
import copy
import warnings

import numpy as np
import pytest

from reference import cleaning
from reference.signals import eeg_like

FS = 125


@pytest.fixture(scope="module")
def sh():
    from zyvratoolkit.STATE.algorithms import sleep_helpers
    return sleep_helpers


# ---- recording fakes ---------------------------------------------------------------------

class RecordingChain:
    """Records each row it is given and returns it scaled, so the result shows which chain
    filtered which row."""

    def __init__(self, log, index):
        self.log, self.index, self.calls = log, index, 0

    def filter_data(self, x):
        self.calls += 1
        self.log.append(("filter", self.index, np.array(x, copy=True), x.dtype))
        return x * (self.index + 2.0)


class RecordingCleaner:
    """Records each block it is given and returns a recognisable new block."""

    def __init__(self, log):
        self.log = log

    def transform(self, block):
        self.log.append(("transform", np.array(block, copy=True)))
        return -block + len(self.log)


def int_window(rows, n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(-2000, 2000, size=(rows, n)).astype(np.int16)


@pytest.mark.parametrize("n, window_s, blocks, length", [
    (125, 1, 1, 125),       # the stream acquisition's one-second update
    (3750, 1, 30, 125),     # a 30-second epoch of the sleep staging
    (300, 1, 2, 125),       # samples 250 to 299 are only filtered
    (100, 1, 0, 125),       # shorter than a block: no transform at all
    (300, 0.5, 4, 62),      # int(62.5): the product is truncated
    (600, 2, 2, 250),       # the default block length, passed explicitly
])
def test_calls_order_and_blocks(sh, n, window_s, blocks, length):
    log = []
    chains = [RecordingChain(log, r) for r in range(4)]
    cleaner = RecordingCleaner(log)
    data = int_window(4, n)
    before = data.copy()
    out = sh.preprocess_data_online(data, FS, filters=chains, asr=cleaner,
                                    asr_window_len_s=window_s)
    assert np.array_equal(data, before)
    assert out.dtype == np.float64 and out.shape == (4, n)
    # Rows 0..3 through chains 0..3, in order, each once and before any block is cleaned.
    assert [entry[:2] for entry in log[:4]] == [("filter", r) for r in range(4)]
    for r in range(4):
        assert np.array_equal(log[r][2], data[r]) and log[r][3] == data.dtype
    transforms = log[4:]
    assert len(transforms) == blocks and all(e[0] == "transform" for e in transforms)
    filtered = data * (np.arange(4)[:, None] + 2.0)
    expected = filtered.copy()
    for k, entry in enumerate(transforms):
        start = k * length
        assert entry[1].shape == (4, length)
        assert np.array_equal(entry[1], filtered[:, start:start + length])
        expected[:, start:start + length] = -entry[1] + (5 + k)
    np.testing.assert_array_equal(out, expected)
    if blocks:
        assert np.array_equal(out[:, blocks * length:], filtered[:, blocks * length:])


def test_default_block_is_two_seconds(sh):
    log = []
    cleaner = RecordingCleaner(log)
    sh.preprocess_data_online(np.zeros((4, 600)), FS, None, None, cleaner)
    assert [e[1].shape for e in log] == [(4, 250), (4, 250)]


@pytest.mark.parametrize("channels", [[0, 2], np.array([0, 2]), [2, 0], (3,)],
                         ids=["list", "int array", "reordered", "tuple"])
def test_channels_pick_rows_after_all_rows_advanced(sh, channels):
    blocks = []
    chains = [RecordingChain([], r) for r in range(4)]
    cleaner = RecordingCleaner(blocks)
    data = int_window(4, 250)
    out = sh.preprocess_data_online(data, FS, channels=channels, filters=chains, asr=cleaner,
                                    asr_window_len_s=1)
    assert [c.calls for c in chains] == [1, 1, 1, 1]
    assert [e[1].shape for e in blocks] == [(4, 125), (4, 125)]
    full = sh.preprocess_data_online(data, FS, filters=[RecordingChain([], r) for r in range(4)],
                                     asr=RecordingCleaner([]), asr_window_len_s=1)
    np.testing.assert_array_equal(out, full[list(channels)])


def test_extra_chains_stay_untouched(sh):
    log = []
    chains = [RecordingChain(log, r) for r in range(6)]
    sh.preprocess_data_online(int_window(4, 125), FS, filters=chains)
    assert [c.calls for c in chains] == [1, 1, 1, 1, 0, 0]


@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.float32])
def test_no_filters_no_cleaner_copies_rows(sh, dtype):
    data = int_window(4, 130).astype(dtype)
    out = sh.preprocess_data_online(data, FS)
    assert out.dtype == np.float64 and not np.shares_memory(out, data)
    np.testing.assert_array_equal(out, data.astype(np.float64))
    picked = sh.preprocess_data_online(data, FS, channels=[1, 3])
    np.testing.assert_array_equal(picked, data[[1, 3]].astype(np.float64))


def test_cleaner_without_filters_sees_the_copied_rows(sh):
    log = []
    data = np.arange(4 * 125, dtype=np.float64).reshape(4, 125)
    out = sh.preprocess_data_online(data, FS, asr=RecordingCleaner(log), asr_window_len_s=1)
    np.testing.assert_array_equal(log[0][1], data)
    np.testing.assert_array_equal(out, -data + 1)
    assert np.array_equal(data, np.arange(4 * 125).reshape(4, 125))


class ReturnsView:
    """A cleaner that returns the very block it was given, changed in place."""

    def transform(self, block):
        block *= 0.5
        return block


def test_cleaner_working_in_place_does_not_touch_data(sh):
    data = eeg_like(2.0, FS, channels=4)
    before = data.copy()
    out = sh.preprocess_data_online(data, FS, asr=ReturnsView(), asr_window_len_s=1)
    assert np.array_equal(data, before)
    np.testing.assert_array_equal(out, data * 0.5)


# ---- errors -----------------------------------------------------------------------------

class Failing:
    def filter_data(self, x):
        raise RuntimeError("chain failed")

    def transform(self, block):
        raise RuntimeError("cleaner failed")


def test_errors_propagate_after_earlier_rows_advanced(sh):
    log = []
    chains = [RecordingChain(log, 0), Failing(), RecordingChain(log, 2), RecordingChain(log, 3)]
    with pytest.raises(RuntimeError, match="chain failed"):
        sh.preprocess_data_online(int_window(4, 125), FS, filters=chains)
    assert [c.calls for c in (chains[0], chains[2], chains[3])] == [1, 0, 0]
    with pytest.raises(RuntimeError, match="cleaner failed"):
        sh.preprocess_data_online(int_window(4, 125), FS, asr=Failing(), asr_window_len_s=1)


def test_too_few_chains(sh):
    chains = [RecordingChain([], r) for r in range(3)]
    with pytest.raises(IndexError):
        sh.preprocess_data_online(int_window(4, 125), FS, filters=chains)
    assert [c.calls for c in chains] == [1, 1, 1]
    with pytest.raises(KeyError):
        sh.preprocess_data_online(int_window(2, 125), FS,
                                  filters={0: RecordingChain([], 0)})


def test_zero_block_length_fails_after_filtering(sh):
    log = []
    chains = [RecordingChain(log, r) for r in range(4)]
    cleaner = RecordingCleaner(log)
    with pytest.raises(ValueError, match="must not be zero"):
        sh.preprocess_data_online(int_window(4, 125), FS, filters=chains, asr=cleaner,
                                  asr_window_len_s=0.005)
    assert [c.calls for c in chains] == [1, 1, 1, 1]
    assert not [e for e in log if e[0] == "transform"]


@pytest.mark.parametrize("args, kwargs", [
    ((np.zeros((4, 10)),), {}),
    ((np.zeros((4, 10)), FS, None, None, None, 2, 7), {}),
    ((np.zeros((4, 10)), FS), {"chanels": [0]}),
    ((np.zeros((4, 10)), FS), {"fs": FS}),
])
def test_argument_errors(sh, args, kwargs):
    with pytest.raises(TypeError):
        sh.preprocess_data_online(*args, **kwargs)


@pytest.mark.parametrize("data", [np.zeros(125), np.zeros((2, 4, 125))], ids=["1-D", "3-D"])
def test_data_must_be_two_dimensional(sh, data):
    with pytest.raises(ValueError, match="2-D"):
        sh.preprocess_data_online(data, FS)


def test_keywords_and_positions_agree(sh):
    data = eeg_like(3.0, FS, channels=4)
    a = sh.preprocess_data_online(data, FS, [1, 2], None, RecordingCleaner([]), 1)
    b = sh.preprocess_data_online(asr_window_len_s=1, asr=RecordingCleaner([]), channels=[1, 2],
                                  fs=FS, data=data)
    np.testing.assert_array_equal(a, b)


# ---- against scipy and numpy -----------------------------------------------------------

def reference_recording(seconds=80, seed=21):
    """Four EEG-like channels mixed so that the components' variances are well apart."""
    x = eeg_like(seconds, FS, channels=4, seed=seed, offset=0.0, step=0.0)
    q, _ = np.linalg.qr(np.random.default_rng(seed).standard_normal((4, 4)))
    return q @ (x * np.array([1.0, 2.0, 4.0, 8.0])[:, None])


def stream_with_artefacts(seconds=12, seed=22):
    x = reference_recording(seconds, seed) + 800.0
    t = np.arange(x.shape[1]) / FS
    x[:2] += 4000.0 * np.exp(-((t - 3.5) / 0.1) ** 2)            # blink
    x[2, 7 * FS:8 * FS] += 2000.0 * np.random.default_rng(seed).standard_normal(FS)  # muscle
    x[3, int(9.4 * FS):] += 6000.0                             # electrode pop
    return x


def assert_clear_of_threshold(clamp, block):
    """The clamp's decision is not a rounding coin-toss for this block."""
    y = clamp.vec.T @ (block - block.mean(axis=1, keepdims=True))
    ratio = np.mean(y * y, axis=1) / (clamp.cutoff ** 2 * clamp.lam)
    assert np.all(np.abs(ratio - 1.0) > 1e-6)


def test_stream_against_lfilter_and_numpy_clamp(sh):
    from zyvratoolkit.utils import SlidingFilters as sf
    from zyvratoolkit.utils.asr_reduced import ASR

    ref = reference_recording()
    asr = ASR(fs=FS, window_len_s=0.5)
    asr.fit(ref)
    asr.zi_ = None
    clamp = cleaning.ClampReference().fit(ref)
    template = sf.WindowFilter([sf.DCBlockingFilter(), sf.WindowIIRNotchFilter(50, 30, FS)])
    chains = [copy.deepcopy(template) for _ in range(4)]
    # The reference chains filter with the very coefficients and initial states of ours, so
    # the comparison is about the cleaning step, not about filter design.
    ref_chains = []
    for chain in chains:
        rc = cleaning.LfilterChain([(f.b, f.a) for f in chain.filters])
        rc.zi = [np.array(f.z, dtype=float) for f in chain.filters]
        ref_chains.append(rc)

    stream = stream_with_artefacts()
    before = stream.copy()
    clamped_blocks = 0
    for start in range(0, stream.shape[1], FS):
        window = stream[:, start:start + FS]
        ours = sh.preprocess_data_online(window, FS, filters=chains, asr=asr,
                                         asr_window_len_s=1)
        filtered = np.array([rc.filter_data(window[r]) for r, rc in enumerate(ref_chains)])
        assert_clear_of_threshold(clamp, filtered)
        clamped_blocks += clamp.clamped(filtered).size > 0
        expected = clamp.transform(filtered)
        # Same lfilter recursion (last bits only) and eigenvectors that agree to
        # eps * lambda_max / gap (gaps above lambda_max / 20): 1e-9 of the window's scale.
        scale = np.max(np.abs(filtered))
        np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-9 * scale)
    assert np.array_equal(stream, before)
    assert clamped_blocks >= 3  # the blink, the burst and the pop were all cleaned


def test_matches_python_edition_with_picked_channels(sh):
    from zyvratoolkit.utils.asr_reduced import ASR

    ref = reference_recording()
    asr = ASR(fs=FS, window_len_s=0.5).fit(ref)
    clamp = cleaning.ClampReference().fit(ref)
    designs = [cleaning.dc_design()]
    ours_chains = [cleaning.LfilterChain(designs) for _ in range(4)]
    ref_chains = [cleaning.LfilterChain(designs) for _ in range(4)]
    stream = stream_with_artefacts()[:, :3 * FS + 40]
    ours = sh.preprocess_data_online(stream, FS, channels=np.array([0, 2]),
                                     filters=ours_chains, asr=asr, asr_window_len_s=1)
    expected = cleaning.preprocess_data_online(stream, FS, channels=np.array([0, 2]),
                                               filters=ref_chains, asr=clamp,
                                               asr_window_len_s=1)
    scale = np.max(np.abs(expected))
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-9 * scale)
    # Trailing 40 samples: filtered only, identical arithmetic.
    np.testing.assert_array_equal(ours[:, -40:], expected[:, -40:])


# ---- movement ---------------------------------------------------------------------------

def numpy_movement(w):
    dx, dy, dz = np.diff(w[0]), np.diff(w[1]), np.diff(w[2])
    return np.sqrt(np.mean(dx ** 2 + dy ** 2 + dz ** 2))


def accelerometer(seconds=30, fs=50, seed=4, counts=False):
    """Still, then turning, then walking; m/s^2 or raw counts."""
    rng = np.random.default_rng(seed)
    n = seconds * fs
    t = np.arange(n) / fs
    g = np.array([0.3, -1.2, -9.7])[:, None] * np.ones(n)
    turn = (t > 10) & (t < 15)
    g[0, turn] += 8.0 * np.sin(np.pi * (t[turn] - 10) / 5)
    walk = t >= 20
    g[:, walk] += 2.5 * np.sin(2 * np.pi * 1.8 * t[walk])
    x = g + 0.05 * rng.standard_normal((3, n))
    return np.round(x * 1024 / 9.8) if counts else x


@pytest.mark.parametrize("window, expected", [
    (np.full((3, 50), 9.8), 0.0),
    (np.array([[0.0, 1.0, 2.0], [5.0, 5.0, 5.0], [-1.0, -1.0, -1.0]]), 1.0),
    ([np.array([0.0, 3.0]), np.array([0.0, 4.0]), np.array([1.0, 1.0])], 5.0),
])
def test_movement_cases(sh, window, expected):
    got = sh.detect_movement_arr(window)
    assert type(got) is np.float64 and got == expected


@pytest.mark.parametrize("counts", [False, True], ids=["m/s2", "counts"])
@pytest.mark.parametrize("part", [slice(0, 500), slice(500, 750), slice(1000, 1500),
                                  slice(0, 1500)], ids=["still", "turning", "walking", "all"])
def test_movement_against_numpy(sh, counts, part):
    w = accelerometer(counts=counts)[:, part]
    # The same differences and numpy's own summation order: a few ulps at most.
    assert sh.detect_movement_arr(w) == pytest.approx(numpy_movement(w), rel=1e-14)
    assert sh.detect_movement_arr(list(w)) == pytest.approx(numpy_movement(w), rel=1e-14)


def test_movement_of_one_sample_is_nan_with_numpy_warning(sh):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = sh.detect_movement_arr(np.ones((3, 1)))
    assert np.isnan(got)
    assert any("Mean of empty slice" in str(w.message) for w in caught)


@pytest.mark.parametrize("window, error", [
    (np.zeros((2, 10)), IndexError),
    ([np.zeros(5), np.zeros(5)], IndexError),
    ([np.zeros(5), np.zeros(4), np.zeros(5)], ValueError),
    (np.zeros(3), ValueError),
])
def test_movement_errors(sh, window, error):
    with pytest.raises(error):
        sh.detect_movement_arr(window)


# ---- posture history --------------------------------------------------------------------

IDS = {"movement": -3, "head dropped": -2, "upright": -1, "prone": 0, "supine": 1, "left": 2,
       "right": 3}
LABELS = list(IDS)


@pytest.mark.parametrize("labels, expected", [
    ([], [1] * 90),
    (["left"] * 10, [1] * 80 + [2] * 10),
    ([LABELS[k % 7] for k in range(90)], [IDS[LABELS[k % 7]] for k in range(90)]),
    ([LABELS[k % 7] for k in range(95)], [IDS[LABELS[k % 7]] for k in range(5, 95)]),
    (["head dropped"], [1] * 89 + [-2]),
    (("right", "movement"), [1] * 88 + [3, -3]),
])
def test_posture_mapping(sh, labels, expected):
    got = sh.posture_mapping(labels)
    assert type(got) is list and got == expected
    assert all(type(v) is int for v in got)


def test_posture_table(sh):
    from zyvratoolkit.STATE.algorithms import posture
    assert sh.posture_id_mapping is posture.posture_id_mapping
    assert sh.posture_id_mapping == IDS and list(sh.posture_id_mapping) == LABELS


@pytest.mark.parametrize("labels, error", [
    (["supine", "Supine"], KeyError),
    (["sitting"], KeyError),
    (None, TypeError),
])
def test_posture_mapping_errors(sh, labels, error):
    with pytest.raises(error) as info:
        sh.posture_mapping(labels)
    if error is KeyError:
        assert info.value.args[0] == labels[-1]


# ---- the package's own cleaner ------------------------------------------------------------

@pytest.fixture
def fitted_asr():
    from zyvratoolkit.utils.asr_reduced import ASR
    return ASR(fs=FS, window_len_s=0.5).fit(reference_recording(seconds=20))


def test_a_replaced_transform_is_the_one_called(sh, fitted_asr):
    calls = []
    fitted_asr.transform = lambda block: calls.append(block.shape) or block * 0.0
    out = sh.preprocess_data_online(np.ones((4, 260)), FS, asr=fitted_asr, asr_window_len_s=1)
    assert calls == [(4, 125), (4, 125)]
    assert not out[:, :250].any() and (out[:, 250:] == 1.0).all()


def test_a_subclass_transform_is_the_one_called(sh):
    from zyvratoolkit.utils.asr_reduced import ASR

    class Doubling(ASR):
        def transform(self, block):
            return 2.0 * super().transform(block)

    asr = Doubling(fs=FS, window_len_s=0.5).fit(reference_recording(seconds=20))
    window = reference_recording(seconds=1, seed=30)
    out = sh.preprocess_data_online(window, FS, asr=asr, asr_window_len_s=1)
    np.testing.assert_array_equal(out, 2.0 * ASR.transform(asr, window))


def test_own_cleaner_errors_propagate(sh, fitted_asr):
    from zyvratoolkit.utils.asr_reduced import ASR
    with pytest.raises(RuntimeError, match="fit"):
        sh.preprocess_data_online(np.ones((4, 125)), FS, asr=ASR(fs=FS, window_len_s=0.5),
                                  asr_window_len_s=1)
    with pytest.raises(ValueError, match="channels"):
        sh.preprocess_data_online(np.ones((3, 125)), FS, asr=fitted_asr, asr_window_len_s=1)
    # No whole block: the cleaner is not asked, so an unfitted one raises nothing.
    sh.preprocess_data_online(np.ones((4, 100)), FS, asr=ASR(fs=FS, window_len_s=0.5),
                              asr_window_len_s=1)


@pytest.mark.parametrize("fs, window_s, length", [
    (125, 1, 125), (125.0, 1, 125), (125, 0.5, 62), (250, 0.5, 125), (np.int64(125), 1, 125),
    (125, np.float64(0.9), 112), (125, -1, None),
])
def test_block_length_is_the_truncated_product(sh, fs, window_s, length):
    log = []
    sh.preprocess_data_online(np.ones((2, 300)), fs, asr=RecordingCleaner(log),
                              asr_window_len_s=window_s)
    expected = [] if length is None else [(2, length)] * (300 // length)
    assert [e[1].shape for e in log] == expected
