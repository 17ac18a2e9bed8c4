"""FocusFeatureCalc against a numpy/scipy pipeline (tests/reference/focus.py): construction
from an encrypted reference, its chains, feature_calc over a stream of EEG windows for every
flag combination, imu_feature_calc and ppg_feature_calc."""
import copy
import os
import warnings

import numpy as np
import pytest

from fixtures.model_resources import (ModelResources, installed, private_tmp,  # noqa: F401
                                      reference_array, resources)
from reference import focus as ref
from reference.signals import eeg_like
from zyvratoolkit.utils import asr_reduced, model_store
from zyvratoolkit.utils import feature_calc_focus as fcf

FS = 125
NAME = "asr_ref_data_P100025005_600_680s.npy"
# IIR cascades, FFTs and Simpson sums differ from scipy's by rounding only; the features are
# sums of many well-scaled terms or ratios of them, so 1e-8 relative (1e-9 of the signal
# scale near zero) leaves wide margin.
RTOL = 1e-8


@pytest.fixture(autouse=True)
def fresh_loader(monkeypatch):
    monkeypatch.setattr(fcf.enc_loader, "tmp_paths", [])


@pytest.fixture
def calc(resources, private_tmp):
    return fcf.FocusFeatureCalc()


def stream(windows=6, seed=8):
    """6 x 250 windows: offsets, alpha, blinks, a muscle burst and hum (eeg_like has them)."""
    x = eeg_like(seconds=2 * windows, fs=FS, channels=6, seed=seed, channel_offset=30.0)
    t = np.arange(x.shape[1]) / FS
    x[0] += 150 * np.exp(-((t - 3.0) / 0.1) ** 2)  # blink on the forehead
    x[3] += 150 * np.exp(-((t - 3.0) / 0.1) ** 2)
    burst = (t > 6) & (t < 7)
    x[:, burst] += 20 * np.sin(2 * np.pi * 35 * t[burst])  # muscle
    return [x[:, i:i + 250] for i in range(0, x.shape[1], 250)]


class Recorder:
    """An artefact cleaner fake that records its blocks and returns them halved."""

    def __init__(self):
        self.blocks = []

    def transform(self, block):
        self.blocks.append(block.copy())
        return block * 0.5


def assert_features(ours, theirs, scale):
    np.testing.assert_allclose(ours[0], theirs[0], rtol=RTOL, atol=1e-9 * scale)
    np.testing.assert_allclose(ours[1], theirs[1], rtol=RTOL)
    np.testing.assert_allclose(ours[2], theirs[2], rtol=RTOL)


def test_construction(calc, reference_array, private_tmp):
    names = list(vars(calc))
    assert names == ["forehead_channel_indices", "reference_data", "focus_filters",
                     "prefilters", "eog_filters", "emg_filters", "bp_prevs", "imu_filters",
                     "ppg_filter_g", "ppg_filter_ir", "ppg_filter_r", "asr",
                     "lowpass_focus_score_filter"]
    np.testing.assert_array_equal(calc.forehead_channel_indices, [0, 3])
    np.testing.assert_array_equal(calc.reference_data, reference_array)
    assert [len(calc.focus_filters), len(calc.prefilters), len(calc.eog_filters),
            len(calc.emg_filters), len(calc.imu_filters)] == [2, 4, 2, 2, 3]
    assert calc.bp_prevs == [None, None]
    assert calc.lowpass_focus_score_filter.z == [0]
    assert calc.asr.zi_ is None and isinstance(calc.asr, asr_reduced.ASR)
    # The decrypted copy is gone and off the loader's list.
    assert os.listdir(private_tmp) == [] and fcf.enc_loader.tmp_paths == []
    assert type(calc).__mro__ == (fcf.FocusFeatureCalc, object)
    assert [n for n in vars(fcf.FocusFeatureCalc) if not n.startswith("__") or n == "__init__"
            ] == ["__init__", "initialize_eeg_filters", "initialize_imu_filters",
                  "initialize_ppg_filters", "ppg_feature_calc", "imu_feature_calc",
                  "feature_calc"]


def test_missing_or_bad_reference_leaves_no_file(tmp_path, monkeypatch, private_tmp):
    res = ModelResources(tmp_path / "tree")
    monkeypatch.setattr(model_store, "key", res.key)
    monkeypatch.setattr(fcf.enc_loader, "tmp_paths", [])
    with installed(res), pytest.raises(FileNotFoundError):
        fcf.FocusFeatureCalc()
    res.add(NAME, b"not an array", "auto_sleep_scoring")
    with installed(res), pytest.raises(ValueError):
        fcf.FocusFeatureCalc()
    assert os.listdir(private_tmp) == [] and fcf.enc_loader.tmp_paths == []


@pytest.mark.parametrize("group,make,count", [
    ("focus_filters", ref.focus_chain, 2), ("prefilters", ref.prefilter_chain, 4),
    ("eog_filters", ref.eog_chain, 2), ("emg_filters", ref.emg_chain, 2),
    ("imu_filters", lambda: ref.imu_chain(50), 3)])
def test_chains_match_scipy_and_share_nothing(calc, group, make, count):
    chains = getattr(calc, group)
    refs = [make() for _ in range(count)]
    x = eeg_like(seconds=4, fs=FS, seed=1)
    for w in range(4):
        piece = x[w * 125:(w + 1) * 125]
        # Only chain 0 runs: the others must not move with it.
        np.testing.assert_allclose(chains[0].filter_data(piece), refs[0](piece), rtol=0,
                                   atol=1e-9 * np.abs(x).max())
    for k in range(1, count):
        np.testing.assert_allclose(chains[k].filter_data(x[:125]), refs[k](x[:125]), rtol=0,
                                   atol=1e-9 * np.abs(x).max())


def test_instances_share_nothing(calc, resources, private_tmp):
    other = fcf.FocusFeatureCalc()
    assert other.asr is not calc.asr
    ours = {id(f) for g in ("focus_filters", "prefilters", "eog_filters", "emg_filters",
                             "imu_filters") for f in getattr(calc, g)}
    theirs = {id(f) for g in ("focus_filters", "prefilters", "eog_filters", "emg_filters",
                               "imu_filters") for f in getattr(other, g)}
    assert len(ours) == 13 and not ours & theirs


FLAGS = [(False, False, True, 18), (False, False, False, 13), (True, False, False, 21),
         (False, True, False, 15), (True, True, False, 23), (True, False, True, 26),
         (False, True, True, 20), (True, True, True, 28)]


@pytest.mark.parametrize("use_eog,use_emg,use_pac,rows", FLAGS)
def test_feature_calc_matches_reference_with_recorder(calc, use_eog, use_emg, use_pac, rows):
    calc.asr = Recorder()
    pipeline = ref.Pipeline()
    for window in stream():
        before = window.copy()
        ours = calc.feature_calc(window, True, use_eog, use_emg, use_pac)
        theirs = pipeline.features(window, lambda b: b * 0.5, use_eog, use_emg, use_pac)
        assert ours[0].shape == (rows, 1) and ours[1].shape == (3,)
        assert isinstance(ours[2], np.float64)
        assert_features(ours, theirs, np.abs(window).max())
        assert ours[0][8, 0] == ours[1][0]
        np.testing.assert_array_equal(window, before)
    assert len(calc.asr.blocks) == 2 * len(stream()) and calc.asr.blocks[0].shape == (4, 125)


def test_feature_calc_with_the_stand_in(calc, reference_array):
    twin = asr_reduced.ASR(fs=FS, window_len_s=0.5)
    twin.fit(reference_array)
    pipeline = ref.Pipeline()
    for window in stream(seed=4):
        assert_features(calc.feature_calc(window), pipeline.features(window, twin.transform),
                        np.abs(window).max())


@pytest.mark.parametrize("flag,cleans", [(1, True), (1.0, True), (np.True_, True), (0, False),
                                         (None, False), ("yes", False), (2, False)])
def test_asr_run_compares_with_true(calc, flag, cleans):
    calc.asr = Recorder()
    calc.feature_calc(stream()[0], flag)
    assert len(calc.asr.blocks) == (2 if cleans else 0)


def test_short_window_and_nan_channel(calc):
    calc.asr = Recorder()
    pipeline = ref.Pipeline()
    short = stream()[0][:, :100]
    assert_features(calc.feature_calc(short), pipeline.features(short, lambda b: b * 0.5), 500)
    assert calc.asr.blocks == []
    window = stream()[1].copy()
    window[0, 5] = np.nan  # ch1_LF5 turns NaN: the other channel's values stand alone
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        ours = calc.feature_calc(window, False)
    theirs = pipeline.features(window)
    assert_features(ours, theirs, np.abs(window[np.isfinite(window)]).max())
    assert np.isfinite(ours[0]).all()


def test_rebuild_after_both_lists_none(calc, resources):
    window = stream()[0]
    calc.feature_calc(window, False)
    calc.focus_filters = None
    calc.prefilters = None
    fresh = ref.Pipeline()
    assert_features(calc.feature_calc(window, False), fresh.features(window), 500)


def test_only_one_list_none_runs_unfiltered(calc):
    calc.prefilters = None
    window = stream()[0]
    pipeline = ref.Pipeline()
    pipeline.pre = [lambda x: x.astype(float) for _ in range(4)]
    assert_features(calc.feature_calc(window, False), pipeline.features(window), 500)
    assert calc.prefilters is None


def test_bad_windows_raise_before_chains_move(calc):
    saved = copy.deepcopy(calc.prefilters[0].filters[0].z)
    with pytest.raises(IndexError):
        calc.feature_calc(np.zeros((3, 250)))
    with pytest.raises(TypeError):
        calc.feature_calc()
    np.testing.assert_array_equal(calc.prefilters[0].filters[0].z, saved)


def imu_stream(seed=2):
    rng = np.random.default_rng(seed)
    t = np.arange(500) / 50
    x = np.stack([300 * np.sin(2 * np.pi * 0.5 * t), -9000 + 50 * rng.standard_normal(500),
                  1200 + 400 * np.sin(2 * np.pi * 2 * t)], axis=1)
    return [x[i:i + 100] for i in range(0, 500, 100)]


def test_imu_features_match_reference(calc):
    pipeline = ref.Pipeline()
    for w in imu_stream():
        col, flag = calc.imu_feature_calc(w)
        ref_col, ref_flag = pipeline.imu_features(w)
        assert col.shape == (6, 1) and col.dtype == np.float64
        np.testing.assert_allclose(col, ref_col, rtol=RTOL, atol=1e-12)
        assert flag == ref_flag


def test_imu_orientation_variance_and_empty(calc, resources):
    w = imu_stream()[0]
    other = fcf.FocusFeatureCalc()
    np.testing.assert_array_equal(calc.imu_feature_calc(w)[0], other.imu_feature_calc(w.T)[0])
    np.testing.assert_array_equal(calc.imu_feature_calc(w, False)[0],
                                  other.imu_feature_calc(w, normalized=True)[0])
    # Exactly 30: two values +-sqrt(30) give variance 30 (to rounding) and no flag; axis 1
    # large does not set it either.
    quiet = np.zeros((100, 3))
    quiet[:, 1] = np.repeat([1e4, -1e4], 50)
    assert not calc.imu_feature_calc(quiet)[1]
    loud = np.zeros((100, 3))
    loud[60:, 0] = 100
    assert calc.imu_feature_calc(loud)[1]
    empty_col, empty_flag = calc.imu_feature_calc(np.zeros((0, 3)))
    assert np.isnan(empty_col).all() and empty_flag is False
    with pytest.raises(IndexError):
        calc.imu_feature_calc(np.zeros(100))


def _none_in_axis(axis):
    w = imu_stream()[0].astype(object)
    w[40, axis] = None
    return w


@pytest.mark.parametrize("bad", [
    np.full((100, 3), None), _none_in_axis(0), _none_in_axis(2), imu_stream()[0].astype(str),
], ids=["all None", "None on axis 0", "None on axis 2", "numbers as text"])
def test_imu_samples_that_are_no_numbers_leave_the_chains_untouched(calc, resources, bad):
    """The distraction scan's variance and the scale factor's products refuse None and text
    with numpy's TypeError; every axis is read before a chain moves, so the next good windows
    give what a fresh calculator gives."""
    with pytest.raises(TypeError):  # the scale factor's products, as numpy computes them
        [np.abs(row * -0.0005978) for row in bad.T]
    calc.imu_feature_calc(imu_stream()[0])  # the chains exist and have moved once
    before = [np.array(f.z, copy=True) for c in calc.imu_filters for f in c.filters]
    with pytest.raises(TypeError):
        calc.imu_feature_calc(bad)
    after = [np.array(f.z, copy=True) for c in calc.imu_filters for f in c.filters]
    assert all(np.array_equal(a, b) for a, b in zip(after, before))
    other = fcf.FocusFeatureCalc()
    other.imu_feature_calc(imu_stream()[0])
    for w in imu_stream()[1:]:
        np.testing.assert_array_equal(calc.imu_feature_calc(w)[0], other.imu_feature_calc(w)[0])


def test_imu_exact_variance_30(calc):
    w = np.zeros((25, 3))
    w[:, 0] = np.tile([0.0, 2 * np.sqrt(30)], 13)[:25]
    var = np.var(w[:, 0])
    assert calc.imu_feature_calc(w)[1] == (var > 30)
    w2 = np.zeros((4, 3))
    w2[:, 0] = [-np.sqrt(30), np.sqrt(30), -np.sqrt(30), np.sqrt(30)]
    assert calc.imu_feature_calc(w2)[1] == (np.var(w2[:, 0]) > 30)


def test_ppg_features_match_reference_and_repeat(calc):
    rng = np.random.default_rng(9)
    t = np.arange(50) / 25
    seg = np.stack([2e5 + 800 * np.sin(2 * np.pi * 1.2 * t) + rng.standard_normal(50),
                    1.5e5 + 500 * np.sin(2 * np.pi * 1.2 * t + 0.4),
                    1e5 + 300 * np.sin(2 * np.pi * 1.2 * t + 0.8)])
    col = calc.ppg_feature_calc(seg)
    np.testing.assert_allclose(col, ref.ppg_features(seg), rtol=RTOL, atol=1e-9 * 2e5)
    calc.ppg_feature_calc(seg[::-1] * 3)
    np.testing.assert_array_equal(calc.ppg_feature_calc(seg), col)
    swapped = calc.ppg_feature_calc(seg[[1, 0, 2]])
    np.testing.assert_array_equal(swapped[[1, 0, 2, 4, 3, 5]], col)
    with pytest.raises(IndexError):
        calc.ppg_feature_calc(seg[:2])


def test_windows_without_samples_give_nan_and_leave_chains(calc):
    states = [copy.deepcopy(ch.filters[0].z) for ch in calc.imu_filters]
    col, flag = calc.imu_feature_calc(np.zeros((0, 3)))
    assert col.shape == (6, 1) and np.isnan(col).all() and flag is False
    for ch, z in zip(calc.imu_filters, states):
        np.testing.assert_array_equal(ch.filters[0].z, z)
    ppg = calc.ppg_feature_calc(np.zeros((3, 0)))
    assert ppg.shape == (6, 1) and np.isnan(ppg).all()
