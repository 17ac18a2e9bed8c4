"""The onset calculator: its attributes, its artefact cleaner fitted on the shipped reference
(whose decrypted copy never outlives the constructor, also when it fails), the per-epoch entry
that forwards to the analyser, and the static online cleaning."""
import time

import numpy as np
import pytest
from cryptography.fernet import InvalidToken

from fixtures.model_resources import (ModelResources, installed, private_tmp,  # noqa: F401
                                      resources)
from reference import cleaning
from reference.signals import eeg_like

REFERENCE = "asr_ref_data_P100025005_600_680s.npy"
SUBDIRECTORY = "auto_sleep_scoring"
FS = 125


@pytest.fixture(scope="module")
def kova(staging):
    from zyvratoolkit.STATE.algorithms import kova
    return kova


class FakeAnalyser:
    """Stands for SleepKOVA: records each epoch and appends a recognisable pair."""
    made = 0

    def __init__(self):
        FakeAnalyser.made += 1
        self.list_kova, self.list_sleep_stage, self.calls = [], [], []

    def process_sleep_kova(self, allchnl_data_30s_eeg, all_states):
        self.calls.append((allchnl_data_30s_eeg, all_states))
        self.list_kova.append(0.1 * len(self.calls))
        self.list_sleep_stage.append(len(self.calls) % 4)

    def get_sleep_kova(self):
        return self.list_kova[-1], self.list_sleep_stage[-1]


@pytest.fixture
def reference_array():
    return eeg_like(seconds=20, channels=4, seed=5)


@pytest.fixture(autouse=True)
def private_system_tmp(private_tmp):
    """Every test sees the system temporary folder private."""
    return private_tmp


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir())


def test_attributes_in_order(kova, resources, monkeypatch, reference_array, private_tmp):
    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    before = time.time()
    c = kova.KOVa_Calculator()
    assert list(vars(c)) == [
        "start_time", "FW_FS", "QB_CHANNELS", "rnn_seq_len", "reference_data",
        "SLEEP_STAGE_MAP", "num_sleep_stages", "inferred_stages", "inferred_stage_confidences",
        "inferred_stage_go", "alpha", "moving_average", "prev_kova", "flgBegin", "cntBegin",
        "asr", "epoch_sleep_stage_probs_fll", "session_kova_trend", "sleep_kova_analyzer"]
    assert before <= c.start_time <= time.time()
    assert c.FW_FS == 125 and c.rnn_seq_len == 8 and c.num_sleep_stages == 4
    assert c.QB_CHANNELS == ["ch1_LF5-FpZ", "ch4_RF6-FpZ", "ch2_OTE_L-FpZ", "ch3_BE_L-FpZ",
                             "ch5_OTE_R-FpZ", "ch6_BE_R-FpZ"]
    assert list(c.SLEEP_STAGE_MAP.items()) == [(0, "Wake"), (1, "Light Sleep"),
                                               (2, "Deep Sleep"), (3, "REM"), (-1, "Unknown")]
    assert (c.alpha, c.moving_average, c.prev_kova, c.flgBegin, c.cntBegin) == (
        0.6, True, 0, False, 3)
    for name in ["inferred_stages", "inferred_stage_confidences", "inferred_stage_go",
                 "epoch_sleep_stage_probs_fll", "session_kova_trend"]:
        assert getattr(c, name) == []
    np.testing.assert_array_equal(c.reference_data, reference_array)
    assert c.reference_data.dtype == np.float64
    # The cleaner: 0.5-second blocks at 125 Hz, fitted on the reference, zi_ cleared.
    assert isinstance(c.asr, kova.ASR) and c.asr.fs == 125 and c.asr.window_len_s == 0.5
    assert c.asr.zi_ is None
    clamp = cleaning.ClampReference().fit(reference_array)
    block = eeg_like(seconds=0.5, channels=4, seed=9, gain=30.0)
    cleaned = c.asr.transform(block)
    assert len(clamp.clamped(block)) > 0 and not np.allclose(cleaned, block)
    # The clamp of a 4x4 covariance: eigen-decompositions agree to ~1e-9 of the signal scale.
    np.testing.assert_allclose(cleaned, clamp.transform(block), rtol=0,
                               atol=1e-9 * np.abs(block).max())
    assert isinstance(c.sleep_kova_analyzer, FakeAnalyser)
    assert leftovers(private_tmp) == []


def test_plaintext_gone_after_a_failing_construction(kova, resources, monkeypatch, private_tmp):
    def broken():
        raise RuntimeError("analyser failed")

    monkeypatch.setattr(kova, "SleepKOVA", broken)
    with pytest.raises(RuntimeError, match="analyser failed"):
        kova.KOVa_Calculator()
    assert leftovers(private_tmp) == []


def test_wrong_key_and_missing_resource(kova, resources, monkeypatch, private_tmp, tmp_path):
    from fixtures.model_resources import make_key
    from zyvratoolkit.utils import model_store

    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    made = FakeAnalyser.made
    monkeypatch.setattr(model_store, "key", make_key())
    with pytest.raises(InvalidToken):
        kova.KOVa_Calculator()
    assert leftovers(private_tmp) == [] and FakeAnalyser.made == made


def test_missing_reference(kova, monkeypatch, private_tmp):
    from fixtures.model_resources import make_key
    from zyvratoolkit.utils import model_store

    monkeypatch.setattr(model_store, "key", make_key())
    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    with pytest.raises(FileNotFoundError):
        kova.KOVa_Calculator()
    assert leftovers(private_tmp) == []


def test_each_epoch_is_forwarded_and_its_pair_returned(kova, resources, monkeypatch):
    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    c = kova.KOVa_Calculator()
    eeg, st = np.zeros((6, 3750)), {"k": 1}
    assert c.get_kova_and_sleepstage(eeg, st) == (0.1, 1)
    out = c.get_kova_and_sleepstage(all_states=st, allchnl_data_30s_eeg=eeg)
    assert out == (0.2, 2) and type(out) is tuple
    a = c.sleep_kova_analyzer
    assert len(a.calls) == 2 and a.calls[0][0] is eeg and a.calls[0][1] is st
    assert a.list_kova == [0.1, 0.2]


def test_a_failing_epoch_propagates(kova, resources, monkeypatch):
    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    c = kova.KOVa_Calculator()

    def fails(eeg, states):
        raise KeyError("array__hr")

    c.sleep_kova_analyzer.process_sleep_kova = fails
    with pytest.raises(KeyError, match="array__hr"):
        c.get_kova_and_sleepstage(np.zeros((6, 10)), {})
    c.sleep_kova_analyzer.process_sleep_kova = lambda eeg, states: None
    with pytest.raises(IndexError):  # nothing recorded
        c.get_kova_and_sleepstage(np.zeros((6, 10)), {})


# ---- the static online cleaning -----------------------------------------------------------

class RecordingCleaner:
    def __init__(self):
        self.blocks = []

    def transform(self, block):
        self.blocks.append(np.array(block, copy=True))
        return -block + len(self.blocks)


class Scale:
    def __init__(self, k):
        self.k = k

    def filter_data(self, x):
        return np.asarray(x, float) * self.k


@pytest.mark.parametrize("n, window_s, blocks, length", [
    (3750, 2, 15, 250),   # windows at 0, 250, ..., 3500
    (3800, 2, 15, 250),   # the last 50 columns only filtered
    (3750, 0.5, 60, 62),  # int(62.5)
])
def test_static_cleaning(kova, n, window_s, blocks, length):
    data = eeg_like(seconds=n / FS, channels=6, seed=2)
    cleaner = RecordingCleaner()
    filters = [Scale(k + 1.0) for k in range(6)]
    out = kova.KOVa_Calculator.preprocess_data_online(data, FS, filters, cleaner,
                                                      asr_window_len_s=window_s)
    filtered = data * (np.arange(6)[:, None] + 1.0)
    assert len(cleaner.blocks) == blocks
    want = filtered.copy()
    for k, b in enumerate(cleaner.blocks):
        np.testing.assert_array_equal(b, filtered[:, k * length:(k + 1) * length])
        want[:, k * length:(k + 1) * length] = -b + (k + 1)
    np.testing.assert_array_equal(out, want)
    assert out.dtype == np.float64 and out.shape == data.shape


def test_static_cleaning_defaults_and_errors(kova, resources, monkeypatch):
    data = np.arange(12 * 600, dtype=np.int16).reshape(12, 600)
    cleaner = RecordingCleaner()
    out = kova.KOVa_Calculator.preprocess_data_online(data, FS, asr=cleaner)
    assert [b.shape for b in cleaner.blocks] == [(12, 250), (12, 250)]
    np.testing.assert_array_equal(out[:, 500:], data[:, 500:].astype(np.float64))
    # Callable on an instance too, without the instance being passed.
    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    c = kova.KOVa_Calculator()
    copied = c.preprocess_data_online(data, FS)
    assert copied.dtype == np.float64 and not np.shares_memory(copied, data)
    np.testing.assert_array_equal(copied, data)
    with pytest.raises(TypeError):
        kova.KOVa_Calculator.preprocess_data_online(data)
    with pytest.raises(TypeError):
        kova.KOVa_Calculator.preprocess_data_online(data, FS, None, None, 2, "extra")
    with pytest.raises(IndexError):
        kova.KOVa_Calculator.preprocess_data_online(data, FS, filters=[Scale(1.0)] * 3)
    with pytest.raises(ValueError):
        kova.KOVa_Calculator.preprocess_data_online(data, FS, asr=cleaner, asr_window_len_s=0.001)


@pytest.mark.parametrize("missing", ["EncryptedLoader", "time", "ASR", "SleepKOVA"])
def test_a_name_taken_out_of_the_module_raises_name_error(kova, resources, monkeypatch, missing):
    from fixtures.namespaces import without

    monkeypatch.setattr(kova, "SleepKOVA", FakeAnalyser)
    with without(kova, missing), pytest.raises(NameError) as raised:
        kova.KOVa_Calculator()
    assert str(raised.value) == f"name '{missing}' is not defined"
