"""GetRawBrainComponents (zyvratoolkit.RawStream.rawstream): construction from an encrypted
reference made with a key made on the spot, its six kinds of per-channel chains, the split of
sensor windows into EEG, EOG and EMG components and the frequency-wave band powers, against
the numpy/scipy edition of tests/reference/brain.py (iirnotch, butter, lfilter from
lfilter_zi, scipy.fft, simpson) with the cleaner as an identity, a block-marking stand-in and
the real cleaner beside its numpy clamp."""
import os

import numpy as np
import pytest
from scipy.signal import iirnotch, lfilter_zi

from fixtures.namespaces import without
from fixtures.model_resources import (ModelResources, installed, private_tmp,  # noqa: F401
                                      resources)
from reference import brain as ref
from reference.cleaning import ClampReference, mixed_reference
from reference.signals import eeg_like, scale
from zyvratoolkit.utils import asr_reduced, model_store

FS = 125
NAME = "asr_ref_data_P100025005_600_680s.npy"
FAMILY = "auto_sleep_scoring"
# The windowed filters and the band integrals equal scipy's up to rounding order; the chains
# are stable (poles inside |z| < 0.995), so their outputs agree to ~1e-13 of the signal's
# scale: 1e-9 relative (of the scale near zero crossings) leaves wide margin.
RTOL = 1e-9
KINDS = ["eeg_filters", "eog_filters", "emg_filters", "check_filters", "prefilters",
         "freq_wave_eeg_filters"]


@pytest.fixture(scope="module")
def rs():
    from zyvratoolkit.RawStream import rawstream
    return rawstream


@pytest.fixture
def reference_array():
    return mixed_reference()


@pytest.fixture
def bank(rs, resources, private_tmp, monkeypatch):
    monkeypatch.setattr(rs.enc_loader, "tmp_paths", [])
    return rs.GetRawBrainComponents()


class Identity:
    def __init__(self):
        self.blocks = []

    def transform(self, block):
        self.blocks.append(np.array(block, copy=True))
        return np.array(block, copy=True)


class Marker(Identity):
    """Records its blocks and returns each one halved plus a step that numbers the block, so
    a result shows which samples were cleaned, and in which block."""

    def transform(self, block):
        self.blocks.append(np.array(block, copy=True))
        return block * 0.5 + 1000.0 * len(self.blocks)


def window(eeg):
    """A sensor window around a samples-by-six EEG array (the other entries are not read)."""
    return {"EEG": eeg, "IMU": np.zeros((0, 3)), "PPG": np.zeros((0, 3)),
            "HR": np.zeros((0, 1)), "SPO2": np.zeros((0, 1))}


def recording(seconds=8, seed=4):
    """Six channels by samples: EEG-like noise, offsets per channel, a blink on the forehead
    channels and a muscle burst."""
    x = eeg_like(seconds=seconds, fs=FS, channels=6, seed=seed, channel_offset=25.0)
    t = np.arange(x.shape[1]) / FS
    x[[0, 3]] += 200 * np.exp(-((t - 2.5) / 0.1) ** 2)
    burst = (t > 4) & (t < 5)
    x[:, burst] += 30 * np.sin(2 * np.pi * 35 * t[burst])
    return x


def split_windows(x, lengths):
    out, start = [], 0
    for n in lengths:
        out.append(x[:, start:start + n])
        start += n
    assert start <= x.shape[1]
    return out


def assert_close(ours, theirs, signal_scale):
    np.testing.assert_allclose(ours, theirs, rtol=RTOL, atol=RTOL * signal_scale)


def states(chain):
    return [np.array(f.z, copy=True) for f in chain.filters]


def bank_states(bank):
    return [states(c) for k in KINDS for c in getattr(bank, k)]


def same(a, b):
    """Whether two nested lists of state arrays are equal, element for element."""
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and np.array_equal(a, b)
    return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))


# ---- construction ------------------------------------------------------------------------

def test_construction_attributes_reference_and_cleaners(bank, rs, reference_array, private_tmp):
    assert list(vars(bank)) == (["BaseFilter", "reference_data", "fs", "asr", "asr_freq_wave"]
                                + KINDS)
    np.testing.assert_array_equal(bank.reference_data, reference_array)
    assert bank.fs == 125 and type(bank.fs) is int
    assert type(bank.asr) is asr_reduced.ASR and type(bank.asr_freq_wave) is asr_reduced.ASR
    assert bank.asr is not bank.asr_freq_wave
    for asr in (bank.asr, bank.asr_freq_wave):
        assert asr.zi_ is None and asr.fs == 125 and asr.window_len_s == 0.5
    # Both are fitted on the whole reference: a loud block is clamped identically by both.
    block = 50 * eeg_like(1, FS, channels=4, seed=1)
    np.testing.assert_array_equal(bank.asr.transform(block), bank.asr_freq_wave.transform(block))
    np.testing.assert_allclose(bank.asr.transform(block),
                               ClampReference().fit(reference_array).transform(block),
                               rtol=0, atol=1e-10 * scale(block))
    # The decrypted reference is gone as soon as it was read, and off the loader's list.
    assert rs.enc_loader.tmp_paths == []
    assert list(private_tmp.iterdir()) == []


def test_every_instance_decrypts_the_reference_again(rs, resources, private_tmp, monkeypatch):
    seen = []
    real = model_store.EncryptedLoader.load_encrypted_file

    def spy(self, model_name, subdirectory=None):
        path = real(self, model_name, subdirectory=subdirectory)
        seen.append((model_name, subdirectory, path))
        return path

    monkeypatch.setattr(model_store.EncryptedLoader, "load_encrypted_file", spy)
    a, b = rs.GetRawBrainComponents(), rs.GetRawBrainComponents()
    assert [s[:2] for s in seen] == [(NAME, FAMILY)] * 2
    assert seen[0][2] != seen[1][2] and not any(os.path.exists(s[2]) for s in seen)
    assert a.reference_data is not b.reference_data


@pytest.mark.parametrize("kind, alpha, last", [
    ("eeg_filters", 0.99, ("WindowButterBandpassFilter", {"order": 2, "low": 1, "high": 20})),
    ("eog_filters", 0.9, ("WindowButterBandpassFilter", {"order": 2, "low": 0.3, "high": 10})),
    ("emg_filters", 0.9, ("WindowButterHighpassFilter", {"order": 1, "cut": 10})),
    ("check_filters", 0.9, ("WindowButterBandpassFilter", {"order": 1, "low": 0.5, "high": 35})),
    ("prefilters", 0.99, None),
    ("freq_wave_eeg_filters", 0.99,
     ("WindowButterBandpassFilter", {"order": 1, "low": 0.5, "high": 40})),
])
def test_chain_stages_designs_and_initial_states(bank, rs, kind, alpha, last):
    chains = getattr(bank, kind)
    assert type(chains) is list and len(chains) == 4
    assert len({id(c) for c in chains}) == 4
    assert len({id(f) for c in chains for f in c.filters}) == 4 * len(chains[0].filters)
    designs = ref.chain_designs(FS)[kind]
    for chain in chains:
        assert type(chain) is rs.WindowFilter
        stages = chain.filters
        assert len(stages) == (1 if last is None else 5)
        assert type(stages[0]) is rs.DCBlockingFilter and stages[0].alpha == alpha
        if last is not None:
            for stage, (w0, q) in zip(stages[1:4], [(60, 12), (50, 5), (25, 10)]):
                assert type(stage) is rs.WindowIIRNotchFilter
                assert (stage.w0, stage.Q, stage.fs) == (w0, q, FS)
            cls, params = last
            assert type(stages[4]) is getattr(rs, cls) and stages[4].fs == FS
            assert {k: getattr(stages[4], k) for k in params} == params
        for stage, (b, a) in zip(stages, designs):
            # Designs equal scipy's to rounding; the initial state is lfilter_zi's.
            np.testing.assert_allclose(np.asarray(stage.b, float), b, rtol=1e-12, atol=1e-15)
            np.testing.assert_allclose(np.asarray(stage.a, float), a, rtol=1e-12, atol=1e-15)
            np.testing.assert_allclose(stage.z, lfilter_zi(b, a), rtol=1e-9, atol=1e-12)
        assert all(np.array_equal(s, t) for s, t in zip(states(chain), states(chains[0])))


def test_base_filter_holds_the_two_mains_notches(bank, rs):
    stages = bank.BaseFilter.filters
    assert [type(s) for s in stages] == [rs.WindowIIRNotchFilter] * 2
    assert [(s.w0, s.Q, s.fs) for s in stages] == [(60, 12, 125), (50, 10, 125)]
    b, a = iirnotch(50, 10, 125)
    np.testing.assert_allclose(stages[1].b, b, rtol=1e-12)
    np.testing.assert_allclose(stages[1].a, a, rtol=1e-12)


def test_chains_and_instances_share_no_state(bank, rs):
    other = rs.GetRawBrainComponents()
    theirs = bank_states(other)
    mine = {k: [states(c) for c in getattr(bank, k)] for k in KINDS}
    x = recording(2)[0]
    for kind in KINDS:
        getattr(bank, kind)[0].filter_data(x)
        now = [states(c) for c in getattr(bank, kind)]
        assert not same(now[0], mine[kind][0])
        assert all(same(now[k], mine[kind][k]) for k in (1, 2, 3))
    bank.filter(window(recording(2).T))
    bank.frequency_wave_filter(recording(2, seed=5))
    assert same(bank_states(other), theirs)
    block = 50 * eeg_like(1, FS, channels=4, seed=2)
    np.testing.assert_array_equal(bank.asr.transform(block), other.asr.transform(block))


def test_init_filters_resets_every_chain_and_cleaner(bank, rs):
    x = recording(6)
    bank.filter(window(x[:, :375].T))
    bank.frequency_wave_filter(x[:, :250])
    base, reference, fs = bank.BaseFilter, bank.reference_data, bank.fs
    old_asr = bank.asr
    assert bank.init_filters() is None
    assert bank.BaseFilter is base and bank.reference_data is reference and bank.fs is fs
    assert bank.asr is not old_asr and bank.asr.zi_ is None and bank.asr_freq_wave.zi_ is None
    fresh = rs.GetRawBrainComponents()
    for kind in KINDS:
        for mine, theirs in zip(getattr(bank, kind), getattr(fresh, kind)):
            np.testing.assert_array_equal(mine.filter_data(x[1]), theirs.filter_data(x[1]))
    w = window(x[:, 375:625].T)
    for a, b in zip(bank.filter(w), fresh.filter(w)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("damage, error", [
    ("missing", FileNotFoundError),
    ("wrong key", "InvalidToken"),
    ("not an array", ValueError),
])
def test_bad_reference_fails_construction_and_leaves_no_plaintext(rs, tmp_path, monkeypatch,
                                                                  private_tmp, damage, error):
    from cryptography.fernet import InvalidToken

    res = ModelResources(tmp_path / "tree")
    if damage == "wrong key":
        res.add(NAME, np.ones((4, 10)), FAMILY, key=ModelResources(tmp_path / "other").key)
    elif damage == "not an array":
        res.add(NAME, b"plain text, not an array file", FAMILY)
    else:
        res.add("other.npy", np.ones((4, 10)), FAMILY)
    monkeypatch.setattr(model_store, "key", res.key)
    monkeypatch.setattr(rs.enc_loader, "tmp_paths", [])
    with installed(res), pytest.raises(InvalidToken if error == "InvalidToken" else error):
        rs.GetRawBrainComponents()
    assert rs.enc_loader.tmp_paths == [] and list(private_tmp.iterdir()) == []


# ---- the split ---------------------------------------------------------------------------

@pytest.mark.parametrize("cleaner", ["identity", "marker", "real"])
@pytest.mark.parametrize("lengths", [
    [125] * 6,                 # the session's one-second windows
    [100, 125, 130, 200, 250],  # short, exact, one block and a rest, two blocks
    [250, 250, 249, 1],
], ids=["seconds", "mixed", "ragged"])
def test_filter_matches_scipy_stream(bank, reference_array, cleaner, lengths):
    x = recording(10)
    if cleaner == "real":
        theirs = ref.BrainBank(transform=ClampReference().fit(reference_array).transform)
    else:
        bank.asr = Identity() if cleaner == "identity" else Marker()
        fake = Identity() if cleaner == "identity" else Marker()
        theirs = ref.BrainBank(transform=fake.transform)
    for part in split_windows(x, lengths):
        eeg = np.ascontiguousarray(part.T)
        before = eeg.copy()
        ours = bank.filter(window(eeg))
        expected = theirs.filter(window(eeg))
        assert type(ours) is tuple and len(ours) == 3
        for o, e in zip(ours, expected):
            assert o.dtype == np.float64 and o.shape == (4, eeg.shape[0])
            assert not np.shares_memory(o, eeg)
            assert_close(o, e, scale(x))
        np.testing.assert_array_equal(eeg, before)
    if cleaner != "real":
        assert [b.shape for b in bank.asr.blocks] == [(4, 125)] * sum(n // 125 for n in lengths)


@pytest.mark.parametrize("n, blocks", [(100, []), (125, [(0, 125)]), (130, [(0, 125)]),
                                       (200, [(0, 125)]), (250, [(0, 125), (125, 250)])])
def test_filter_cleans_whole_leading_blocks_only(bank, n, blocks):
    x = recording(3)[:, :n]
    bank.asr = Marker()
    prefiltered = ref.BrainBank().chains["prefilters"]
    expected_pre = np.array([prefiltered[k].filter_data(x[c])
                             for k, c in enumerate(ref.SELECTION)])
    bank.filter(window(x.T))
    # The cleaner sees the prefiltered rows of its block, in order.
    assert len(bank.asr.blocks) == len(blocks)
    for got, (s, e) in zip(bank.asr.blocks, blocks):
        assert_close(got, expected_pre[:, s:e], scale(x))


def test_other_channels_never_reach_the_components(bank, rs):
    x = recording(2)
    twin = rs.GetRawBrainComponents()
    y = x.copy()
    y[[2, 5]] = 1e6 * np.random.default_rng(1).standard_normal((2, x.shape[1]))
    for a, b in zip(bank.filter(window(x.T)), twin.filter(window(y.T))):
        np.testing.assert_array_equal(a, b)
    # Row 2 of every component follows headband channel 4 (column 3); without the cleaner,
    # which mixes channels, no other row moves.
    z = x.copy()
    z[3] += 100.0 * np.sin(2 * np.pi * 5 * np.arange(x.shape[1]) / FS)
    third, fourth = rs.GetRawBrainComponents(), rs.GetRawBrainComponents()
    third.asr, fourth.asr = Identity(), Identity()
    for a, b in zip(third.filter(window(z.T)), fourth.filter(window(x.T))):
        assert not np.allclose(a[2], b[2]) and np.array_equal(a[[0, 1, 3]], b[[0, 1, 3]])


@pytest.mark.parametrize("cleaner", ["identity", "real"])
@pytest.mark.parametrize("piece", [125, 250])
def test_consecutive_windows_equal_one_pass(bank, rs, cleaner, piece):
    x = recording(10)
    whole = rs.GetRawBrainComponents()
    if cleaner == "identity":
        bank.asr, whole.asr = Identity(), Identity()
    parts = [bank.filter(window(p.T)) for p in split_windows(x, [piece] * (x.shape[1] // piece))]
    joined = [np.concatenate([p[c] for p in parts], axis=1) for c in range(3)]
    for a, b in zip(joined, whole.filter(window(x.T))):
        assert_close(a, b, scale(x))


def test_window_layouts_and_dtypes_give_the_same_split(bank, rs, tmp_path):
    x = np.round(recording(2) * 10)
    as_float = rs.GetRawBrainComponents().filter(window(np.ascontiguousarray(x.T)))
    # The session's windows are views of the memory-mapped recording.
    mapped = np.memmap(tmp_path / "eeg.dat", dtype=np.float64, mode="w+", shape=(300, 6))
    mapped[:250] = x.T
    for eeg in (x.T, x.astype(np.int32).T, np.asfortranarray(x.T), x.T.tolist(), mapped[:250]):
        twin = rs.GetRawBrainComponents()
        for a, b in zip(twin.filter(window(eeg)), as_float):
            np.testing.assert_array_equal(a, b)


def test_empty_window_gives_empty_components(bank):
    out = bank.filter(window(np.zeros((0, 6))))
    assert [o.shape for o in out] == [(4, 0)] * 3


@pytest.mark.parametrize("data, error", [
    ({"IMU": np.zeros((125, 3))}, KeyError),
    (window(np.zeros((125, 4))), IndexError),
    (window(np.zeros(125)), ValueError),
])
def test_filter_bad_windows(bank, data, error):
    before = bank_states(bank)
    with pytest.raises(error):
        bank.filter(data)
    assert same(bank_states(bank), before)


def with_none(eeg):
    x = eeg.astype(object)
    x[60, 3] = None
    return x


# Samples the prefilters' difference equations refuse (numpy's TypeError), samples by channels.
NOT_NUMBERS = {
    "all None": lambda eeg: np.full(eeg.shape, None),
    "one None in a selected channel": with_none,
    "numbers as text": lambda eeg: eeg.astype(str),
}


@pytest.mark.parametrize("method", ["filter", "frequency_wave_filter"])
@pytest.mark.parametrize("make", list(NOT_NUMBERS.values()), ids=list(NOT_NUMBERS))
def test_samples_that_are_no_numbers_are_refused_before_any_chain_moves(bank, rs, method, make):
    """A refused window leaves every chain and both cleaners where they were: the next good
    window gives exactly what a bank that never saw the bad one gives."""
    good = recording(seconds=2)[:, :250].T
    call = {"filter": lambda b, eeg: b.filter(window(eeg)),
            "frequency_wave_filter": lambda b, eeg: b.frequency_wave_filter(eeg.T)}[method]
    before = bank_states(bank)
    with pytest.raises(TypeError):
        call(bank, make(good))
    assert same(bank_states(bank), before)
    assert bank.asr.zi_ is None and bank.asr_freq_wave.zi_ is None
    fresh = rs.GetRawBrainComponents()
    for ours, theirs in zip(call(bank, good), call(fresh, good)):
        np.testing.assert_array_equal(ours, theirs)



# ---- frequency-wave band powers ----------------------------------------------------------

@pytest.mark.parametrize("cleaner", ["identity", "marker", "real"])
@pytest.mark.parametrize("lengths", [[250] * 4, [125, 130, 100, 250]], ids=["2s", "mixed"])
def test_frequency_waves_match_scipy_stream(bank, reference_array, cleaner, lengths):
    x = recording(10, seed=6)
    if cleaner == "real":
        theirs = ref.BrainBank(wave_transform=ClampReference().fit(reference_array).transform)
    else:
        bank.asr_freq_wave = Identity() if cleaner == "identity" else Marker()
        fake = Identity() if cleaner == "identity" else Marker()
        theirs = ref.BrainBank(wave_transform=fake.transform)
    for part in split_windows(x, lengths):
        before = part.copy()
        ours = bank.frequency_wave_filter(part)
        expected = theirs.frequency_wave_filter(part)
        assert type(ours) is tuple and len(ours) == 5
        for o, e in zip(ours, expected):
            assert o.dtype == np.float64 and o.shape == (5,)
            # dB of sums of thousands of well-scaled terms: 1e-9 dB absolute is far above
            # rounding (the levels are tens of dB).
            np.testing.assert_allclose(o, e, rtol=RTOL, atol=1e-9)
            assert o[4] == np.mean(o[:4])
        np.testing.assert_array_equal(part, before)
    if cleaner != "real":
        assert len(bank.asr_freq_wave.blocks) == sum(n // 125 for n in lengths)


def test_frequency_waves_take_data_by_keyword(bank, rs):
    x = recording(2, seed=9)
    twin = rs.GetRawBrainComponents()
    for a, b in zip(bank.frequency_wave_filter(data=x), twin.frequency_wave_filter(x)):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError):
        bank.frequency_wave_filter(x, x)


@pytest.mark.parametrize("tone", [0.0, 2.0])
def test_frequency_waves_floor_at_minus_70_db(bank, tone):
    # After 20 s the chains' start-up transients are gone. A 10 Hz tone on a bin of the 2 s
    # window then leaves every other band with an integral far below 1e-7 (scaled by 1e-6),
    # and silence leaves every band there.
    t = np.arange(22 * FS) / FS
    x = np.tile(tone * np.sin(2 * np.pi * 10 * t), (6, 1))
    bank.asr_freq_wave = Identity()  # a block-wise clamp would leak the tone into all bands
    for part in split_windows(x, [250] * 11):
        delta, theta, alpha, beta, gamma = bank.frequency_wave_filter(part)
    for band in (delta, theta, beta, gamma):
        np.testing.assert_array_equal(band, np.full(5, -70.0))
    if tone:
        assert np.all(alpha > -60)
    else:
        np.testing.assert_array_equal(alpha, np.full(5, -70.0))


def test_split_and_waves_share_the_prefilters(bank, reference_array):
    x = recording(8, seed=7)
    theirs = ref.BrainBank(transform=Identity().transform, wave_transform=Identity().transform)
    bank.asr, bank.asr_freq_wave = Identity(), Identity()
    for k, part in enumerate(split_windows(x, [125, 250, 125, 250, 125])):
        if k % 2:
            for o, e in zip(bank.frequency_wave_filter(part), theirs.frequency_wave_filter(part)):
                np.testing.assert_allclose(o, e, rtol=RTOL, atol=1e-9)
        else:
            for o, e in zip(bank.filter(window(part.T)), theirs.filter(window(part.T))):
                assert_close(o, e, scale(x))
    for mine, expected in zip(bank.prefilters, theirs.chains["prefilters"]):
        np.testing.assert_allclose(mine.filters[0].z, expected.zi[0], rtol=RTOL,
                                   atol=RTOL * scale(x))


def test_frequency_waves_with_too_few_rows_change_nothing(bank):
    before = bank_states(bank)
    with pytest.raises(IndexError, match="index 4 is out of bounds for axis 0 with size 4"):
        bank.frequency_wave_filter(np.ones((4, 250)))
    assert same(bank_states(bank), before)


# ---- module names ------------------------------------------------------------------------

@pytest.mark.parametrize("missing,call", [
    ("preprocess_data_online", lambda b: b.filter(window(recording(2).T))),
    ("preprocess_data_online", lambda b: b.frequency_wave_filter(recording(2))),
    ("compute_band_powers", lambda b: b.frequency_wave_filter(recording(2))),
    ("ASR", lambda b: b.init_filters()),
    ("DCBlockingFilter", lambda b: b.init_filters()),
    ("copy", lambda b: b.init_filters()),
], ids=["filter", "waves-preprocess", "waves-band-powers", "cleaner", "chain-stage", "copy"])
def test_module_names_are_looked_up_when_a_method_runs(bank, rs, missing, call):
    with without(rs, missing), pytest.raises(NameError,
                                              match=f"^name '{missing}' is not defined$"):
        call(bank)


def test_band_powers_bound_anew_are_used_at_the_next_window(bank, rs, monkeypatch):
    x = recording(2)
    seen = []

    def powers(x, fs, edges, normalize=True):
        seen.append((x.shape, fs, list(edges), normalize))
        return [1.0, 2.0, 3.0, 4.0, 5.0]

    monkeypatch.setattr(rs, "compute_band_powers", powers)
    for band, levels in enumerate(bank.frequency_wave_filter(x), start=1):
        np.testing.assert_array_equal(levels, [band] * 5)
    assert seen == [((x.shape[1],), 125, [0.5, 4, 8, 13, 30, 40], False)] * 4
