"""quality_check: the 14 window features, and the epoch verdicts of a quality model over the
caller's filter chain (scripted models, recording chains, the landed WindowFilter chain
against scipy.signal.lfilter)."""
import numpy as np
import pytest

from reference import quality as ref
from reference.filter_accuracy import rounding_bound
from reference.filtering import LfilterChain
from reference.signals import eeg_like
from zyvratoolkit.utils import SlidingFilters as sf
from zyvratoolkit.utils import quality_check as qc

# FFTs of a few hundred points and Simpson sums round differently by about 1e-14 of the
# total; reductions agree to a few ulps. 1e-9 still catches a wrong bin, weight or order.
RTOL = 1e-9


class RecordingChain:
    """Records the chunks it is given; hands back `inner.filter_data` of them (a landed
    chain) or a copy."""

    def __init__(self, inner=None):
        self.inner = inner
        self.inputs, self.outputs = [], []

    def filter_data(self, x):
        self.inputs.append(np.array(x, copy=True))
        y = self.inner.filter_data(x) if self.inner is not None else np.array(x, dtype=float)
        self.outputs.append(np.array(y, copy=True))
        return y


def epoch(seconds=30, fs=125, seed=5):
    return eeg_like(seconds, fs, seed=seed)[:int(seconds * fs)]


# ---- features ---------------------------------------------------------------------------

@pytest.mark.parametrize("n,fs", [(625, 125), (250, 125), (1250, 250), (626, 125.5), (251, 125)])
def test_features_match_numpy_and_scipy(n, fs):
    x = eeg_like(n / fs + 1, fs, seed=2)[:n]
    time = qc.extract_time_domain_features(x)
    freq = qc.extract_frequency_domain_features(x, fs)
    both = qc.extract_features(x, fs)
    for got, size in [(time, 6), (freq, 8), (both, 14)]:
        assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (size,)
    np.testing.assert_allclose(time, ref.time_domain_features(x), rtol=RTOL)
    np.testing.assert_allclose(freq, ref.quality_features(x, fs), rtol=RTOL)
    np.testing.assert_allclose(both, ref.window_features(x, fs), rtol=RTOL)


def test_time_features_take_every_element_with_numpy_nan_rules():
    x = np.array([[1.0, -7.0, 3.0], [2.0, 4.0, -1.0]])
    np.testing.assert_allclose(qc.extract_time_domain_features(x),
                               [7, 4, -7, 11, np.mean(x), np.std(x)], rtol=1e-15)
    with_nan = np.array([1.0, np.nan, 3.0])
    assert np.isnan(qc.extract_time_domain_features(with_nan)).all()
    with pytest.raises(ValueError, match="zero-size array"):
        qc.extract_time_domain_features(np.array([]))
    with pytest.raises(ValueError, match="zero-size array"):
        qc.extract_features(np.array([]), 125)


def test_constant_and_all_zero_segments():
    const = qc.extract_features(np.full(625, 3.0), 125)
    assert const[3] == 0 and const[5] == 0 and const[0] == const[1] == const[2] == 3.0
    zeros = qc.extract_features(np.zeros(625), 125)
    assert zeros.dtype == np.float64 and zeros.tolist() == [0.0] * 14
    freq = qc.extract_frequency_domain_features(np.zeros(625), 125)
    assert freq.dtype.kind == "i" and freq.tolist() == [0] * 8


def test_frequency_features_follow_a_replaced_band_information(monkeypatch):
    monkeypatch.setattr(qc, "compute_band_power_information",
                        lambda data, fs: ([1, 2, 3, 4], [5, 6, 7, 8]))
    assert qc.extract_frequency_domain_features(np.zeros(4), 9).tolist() == list(range(1, 9))
    assert qc.extract_features(np.ones(4), 9).tolist()[6:] == list(range(1, 9))
    for bad, message in [(([1, 2, 3, 4],), "not enough values to unpack \\(expected 2, got 1\\)"),
                         (([1, 2, 3, 4], [1, 2, 3, 4], []), "too many values to unpack"),
                         (([1, 2, 3], [1, 2, 3, 4]), "expected 4, got 3")]:
        monkeypatch.setattr(qc, "compute_band_power_information", lambda data, fs, v=bad: v)
        with pytest.raises(ValueError, match=message):
            qc.extract_frequency_domain_features(np.zeros(4), 9)


# ---- get_sqc ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "classes,threshold,verdict,windows",
    [([1] * 6, 1, 1, 6),
     ([1, 0, 1, 1, 1, 1], 1, 1, 6),
     ([0, 0, 1, 1, 1, 1], 1, 0, 2),
     ([1, 0, 1, 0, 1, 1], 1, 0, 4),
     ([1, 1, 0, 1, 1, 1], 0, 0, 3),
     ([1] * 6, 0, 1, 6),
     ([1] * 6, -1, 0, 1),
     ([0, 0, 0, 1, 1, 1], 2, 0, 3),
     ([2, 0, 2, 1, 0, 2], 1, 0, 5)],
    ids=["all_good", "one_bad", "first_two_bad", "second_and_fourth", "threshold_0",
         "threshold_0_good", "negative_threshold", "threshold_2", "three_classes"])
def test_get_sqc_counts_class_zero_windows(classes, threshold, verdict, windows):
    x = epoch()
    chain = RecordingChain()
    model = ref.ScriptedModel(classes, columns=3)
    got = qc.get_sqc(model, x, 125, chain, threshold)
    assert type(got) is int and got == verdict
    # Windows are filtered and classified in order and no further than the verdict.
    assert len(chain.inputs) == len(model.inputs) == windows
    for k, window in enumerate(chain.inputs):
        np.testing.assert_array_equal(window, x[k * 625:(k + 1) * 625])


def test_model_input_is_one_list_of_fourteen_floats_of_the_filtered_window():
    x = epoch()
    chain = RecordingChain(ref.check_chain(sf))
    model = ref.ScriptedModel()
    assert qc.get_sqc(model, x, 125, chain) == 1
    for given, filtered in zip(model.inputs, chain.outputs):
        assert type(given) is list and len(given) == 1
        row = given[0]
        assert type(row) is list and len(row) == 14 and all(type(v) is float for v in row)
        np.testing.assert_allclose(row, ref.window_features(filtered, 125), rtol=RTOL)


@pytest.mark.parametrize("fs,window,count", [(250, 1250, 6), (125.9, 629, 6), (125.5, 627, 6)])
def test_windows_of_the_truncated_product_with_features_at_125_hz(fs, window, count):
    x = epoch(30, 250)[:int(30 * fs)]
    chain = RecordingChain()
    model = ref.ScriptedModel()
    assert qc.get_sqc(model, x, fs, chain) == 1
    assert [len(w) for w in chain.inputs] == [window] * count
    for given, filtered in zip(model.inputs, chain.outputs):
        np.testing.assert_allclose(given[0], ref.window_features(filtered, 125), rtol=RTOL)


def test_incomplete_tail_is_neither_filtered_nor_classified():
    chain, model = RecordingChain(), ref.ScriptedModel()
    assert qc.get_sqc(model, np.append(epoch(), 1.0), 125, chain) == 1
    assert len(chain.inputs) == 6 and sum(len(w) for w in chain.inputs) == 3750


@pytest.mark.parametrize("n", [0, 624])
def test_short_epoch_is_usable_without_any_call(n):
    chain, model = RecordingChain(), ref.ScriptedModel()
    assert qc.get_sqc(model, np.zeros(n), 125, chain) == 1
    assert qc.get_sqc_epoch(model, np.zeros(n), 125, chain) == []
    assert chain.inputs == [] and model.inputs == []


def test_zero_window_raises_before_any_call():
    chain, model = RecordingChain(), ref.ScriptedModel()
    for call in (lambda: qc.get_sqc(model, np.zeros(100), 0.1, chain),
                 lambda: qc.get_sqc_epoch(model, np.zeros(100), 0.19, chain)):
        with pytest.raises(ValueError):
            call()
    assert chain.inputs == [] and model.inputs == []


def test_chain_state_runs_on_across_windows_and_epochs_as_lfilter():
    """The landed chain filters every window it is given as one continuous signal with what
    it was given before, across epochs, skipping what a verdict leaves unfiltered."""
    fs = 125
    chain = RecordingChain(ref.check_chain(sf, fs))
    reference = LfilterChain(ref.check_designs(fs))
    x = eeg_like(95, fs, seed=8)
    epochs = [x[:3750], x[3750:7501], x[7501:11251]]
    scripts = [[1] * 6, [0, 0], [1] * 6]  # the second epoch stops after two windows
    fed = []
    for e, script in zip(epochs, scripts):
        model = ref.ScriptedModel(script)
        verdict = qc.get_sqc(model, e, fs, chain)
        assert verdict == (0 if script == [0, 0] else 1)
        n_windows = len(model.inputs)
        fed.append(e[:n_windows * 625])
    assert [len(f) for f in fed] == [3750, 1250, 3750]
    got = np.concatenate(chain.outputs)
    want = reference.filter(np.concatenate(fed))
    # The same direct-form recursion from designs a few ulps apart: the rounding bound of the
    # worst denominator in the chain, times the signal's scale.
    bound = max(rounding_bound(a) for _, a in ref.check_designs(fs))
    np.testing.assert_allclose(got, want, rtol=0, atol=bound * np.max(np.abs(x)))
    # And the model saw the features of exactly those samples.
    assert np.array_equal(np.concatenate(chain.inputs), np.concatenate(fed))


def test_get_sqc_matches_the_numpy_scipy_pipeline():
    fs = 125
    x = eeg_like(60, fs, seed=9)
    mine, theirs = ref.check_chain(sf, fs), LfilterChain(ref.check_designs(fs))

    class Threshold:
        """Class 0 when the window's high-band share exceeds 0.05."""

        def predict(self, rows):
            share = rows[0][13]
            return np.array([[share, 0.05]])

    for e in (x[:3750], x[3750:]):
        assert qc.get_sqc(Threshold(), e, fs, mine) == ref.get_sqc(Threshold(), e, fs, theirs)


@pytest.mark.parametrize(
    "prediction,bad",
    [(np.array([[0.9, 0.1]], dtype=np.float32), True),
     (np.array([[0.1, 0.9]]), False),
     (np.array([[0.5, 0.5]]), True),                     # ties go to the first
     (np.array([[0.2, np.nan, 0.9]]), False),            # NaN wins
     (np.array([[np.nan, 0.9]]), True),
     (np.array([[0.3, 0.7], [0.9, 0.1]]), False),        # first row only
     (np.asfortranarray(np.array([[0.1, 0.2], [0.3, 0.4]]))[:, ::-1], True),
     (np.array([[0.9, 0.1]], dtype=">f4"), True),
     (np.array([[3, 1]]), True),
     ([[0.2, 0.8]], False),
     ([[0.8, 0.2]], True)],
    ids=["float32_bad", "float64_good", "tie", "nan_second", "nan_first", "two_rows",
         "strided", "byteswapped", "integers", "nested_list_good", "nested_list_bad"])
def test_class_is_numpys_argmax_of_the_first_row(prediction, bad):
    class Fixed:
        def predict(self, rows):
            return prediction

    assert qc.get_sqc(Fixed(), epoch(), 125, RecordingChain(), 0) == (0 if bad else 1)
    assert qc.get_sqc_epoch_5s(Fixed(), epoch(5), RecordingChain()) == (0 if bad else 1)


def test_single_output_model_counts_every_window():
    model = ref.ScriptedModel([0] * 6, columns=1)
    chain = RecordingChain()
    assert qc.get_sqc(model, epoch(), 125, chain) == 0
    assert len(chain.inputs) == 2


def test_model_answering_none_raises_numpys_axis_error():
    class Failing:
        calls = 0

        def predict(self, rows):
            Failing.calls += 1
            return None

    with pytest.raises(ValueError, match="axis 1 is out of bounds"):
        qc.get_sqc(Failing(), epoch(), 125, RecordingChain())
    assert Failing.calls == 1


def test_replaced_feature_function_is_used(monkeypatch):
    seen = []

    def features(data, fs):
        seen.append(fs)
        return np.arange(14.0)

    monkeypatch.setattr(qc, "extract_features", features)
    monkeypatch.setattr(qc, "eeg_fs", 100)
    model = ref.ScriptedModel()
    assert qc.get_sqc(model, epoch(10), 125, RecordingChain()) == 1
    assert seen == [100, 100] and model.inputs[0] == [list(np.arange(14.0))]


# ---- the other two verdicts -------------------------------------------------------------

@pytest.mark.parametrize("cls,verdict", [(0, 0), (1, 1), (2, 1)])
def test_get_sqc_epoch_5s_classifies_the_whole_signal_once(cls, verdict):
    x = epoch(7)
    chain = RecordingChain(ref.check_chain(sf))
    model = ref.ScriptedModel([cls], columns=3)
    assert qc.get_sqc_epoch_5s(model, x, chain) == verdict
    assert qc.get_sqc_epoch_5s(model, x, chain, threshold_bad=5) == 1
    assert len(chain.inputs) == 2
    np.testing.assert_array_equal(chain.inputs[0], x)
    np.testing.assert_allclose(model.inputs[0][0], ref.window_features(chain.outputs[0], 125),
                               rtol=RTOL)


@pytest.mark.parametrize("first,value", [(0.8, 1), (np.nextafter(0.8, 1), 0), (0.95, 0),
                                         (0.1, 1),
                                         (np.nextafter(np.float32(0.8), np.float32(1)), 0)])
def test_get_sqc_epoch_boundary(first, value):
    class One:
        def predict(self, rows):
            return np.array([[first]], dtype=np.asarray(first).dtype)

    chain = RecordingChain()
    got = qc.get_sqc_epoch(One(), np.append(epoch(), np.zeros(600)), 125, chain)
    assert got == [value] * 6 and all(type(v) is int for v in got)
    assert len(chain.inputs) == 6


def test_get_sqc_epoch_in_window_order_without_early_end():
    outputs = iter([0.9, 0.1, 0.9, 0.9, 0.1, 0.85])

    class Script:
        def predict(self, rows):
            return np.array([[next(outputs)]])

    assert qc.get_sqc_epoch(Script(), epoch(), 125, RecordingChain()) == [0, 1, 0, 0, 1, 0]


def test_get_sqc_epoch_refuses_several_outputs():
    with pytest.raises(ValueError, match="truth value"):
        qc.get_sqc_epoch(ref.ScriptedModel(), epoch(), 125, RecordingChain())


def test_chain_errors_propagate_and_keep_earlier_windows():
    class FailsOnThird(RecordingChain):
        def filter_data(self, x):
            if len(self.inputs) == 2:
                raise RuntimeError("chain broke")
            return super().filter_data(x)

    chain = FailsOnThird()
    with pytest.raises(RuntimeError, match="chain broke"):
        qc.get_sqc(ref.ScriptedModel(), epoch(), 125, chain)
    assert len(chain.inputs) == 2
