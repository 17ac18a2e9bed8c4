"""The focus score of two-second windows: a stream of clean and noisy windows against the
numpy/scipy reference written step by step (calibration lines, references, counters and
histories included), the examples that pin each rule down, and the failure paths."""
import re
from decimal import Decimal

import numpy as np
import pytest
from scipy.signal import butter, lfilter, lfilter_zi

from fixtures.namespaces import without
from reference.cleaning import ClampReference
from reference.focus_score import FocusReference, band_vector, sigmoid_model
from reference.signals import eeg_like

FS = 125
LINE = re.compile(r"^score: (\d+); score_update: (\S+)$")


def window(seed, steps=()):
    """Six rows of 2 s of EEG-like signal without offsets, small enough to pass the noise
    gate; `steps` puts an electrode step of 300 uV half way through the given window rows
    (noisy by amplitude: unlike a short spike, the cleaner leaves a step standing)."""
    w = eeg_like(2.0, channels=6, seed=seed, offset=0.0, step=0.0, gain=0.5, hum_hz=50.0)
    for r in steps:
        w[r, 125:] += 300.0
    return w


class Recording:
    """A cleaner stand-in: the numpy clamp fitted on the reference, recording each block."""

    def __init__(self, reference):
        self.clamp = ClampReference().fit(reference)
        self.blocks = []

    def transform(self, block):
        self.blocks.append(np.array(block))
        return self.clamp.transform(block)


class Model:
    """predict stand-in: records its inputs, answers the given values in turn."""

    def __init__(self, *answers, dtype=np.float32):
        self.answers, self.dtype, self.inputs = list(answers), dtype, []

    def predict(self, x, verbose="auto"):
        assert verbose == 0
        self.inputs.append(np.array(x))
        value = self.answers[min(len(self.inputs), len(self.answers)) - 1]
        return np.array(value, dtype=self.dtype).reshape(1, -1)


def printed(capsys):
    return [l for l in capsys.readouterr().out.splitlines() if l]


def assert_lines_match(ours, theirs):
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        ma, mb = LINE.match(a), LINE.match(b)
        assert ma and mb, (a, b)
        assert ma.group(1) == mb.group(1)
        # Ratio means of a few hundred FFT bins: double rounding far below 1e-9.
        assert float(ma.group(2)) == pytest.approx(float(mb.group(2)), rel=1e-9)


STREAM = [(), (), (3,), (), (0, 3), (), (0,), (), (), (), (0, 3), (), (3,), (), (), ()]


def test_a_stream_of_windows_matches_the_reference(calculator, focus_resources, capsys):
    standins, _ = focus_resources
    cleaner = Recording(standins.reference)
    calculator.asr = cleaner
    twin = Recording(standins.reference)
    ref = FocusReference(twin.transform, sigmoid_model(standins.params["lstm_model_v0.h5"]),
                         standins.table)
    for k, steps in enumerate(STREAM):
        w = window(100 + k, steps)
        ours = calculator.get_focus(w)
        theirs = ref.get_focus(w)
        # The model's output is float32 and enters the score times 30 or 40: 1e-6.
        assert ours == pytest.approx(theirs, rel=1e-6), k
        assert isinstance(ours, float)
    assert_lines_match(printed(capsys), ref.lines)
    # The stream holds windows with both, one and no forehead row passing the gate.
    assert {tuple(c) for c in ref.clean_rows} == {(0, 1), (0,), (1,), ()}
    assert len(ref.lines) == 7 and calculator.i_segment == ref.i_segment == 16
    assert calculator.cntNAN == ref.cntNAN == STREAM.count((0, 3))
    assert len(cleaner.blocks) == len(twin.blocks) == 2 * len(STREAM)
    assert all(b.shape == (4, 125) for b in cleaner.blocks)
    # Band vectors of filtered rows: scipy's filtfilt, fft and simpson to rounding.
    np.testing.assert_allclose(np.array(calculator.power_alls), np.array(ref.power_alls),
                               rtol=1e-9)
    for k, name in enumerate(["theta_alpha", "beta_alpha", "gamma_alpha"]):
        np.testing.assert_allclose(getattr(calculator, f"energy_acc_{name}"), ref.energy[k],
                                   rtol=1e-9)
        assert getattr(calculator, f"focus_ref_{name}_10s") == pytest.approx(ref.refs[k],
                                                                             rel=1e-9)
    assert len(calculator.focus_scores) == len(calculator.focus_scores_smoothed) == len(STREAM)
    np.testing.assert_allclose(np.concatenate([np.ravel(s) for s in calculator.focus_scores]),
                               np.concatenate([np.ravel(s) for s in ref.focus_scores]),
                               rtol=1e-6)
    np.testing.assert_allclose(np.ravel(calculator.focus_scores_smoothed),
                               np.ravel(ref.focus_scores_smoothed), rtol=1e-6)
    # From the seventh window on the shaped score has the model output's shape.
    assert all(np.shape(s) == () for s in calculator.focus_scores[:6])
    assert all(np.shape(s) == (1, 1) for s in calculator.focus_scores[6:])


def test_rows_two_and_five_are_never_read(calculator):
    calculator.asr = Recording(calculator.reference_data)
    w = window(7)
    calculator.get_focus(w)
    w[[2, 5]] = 1e6
    calculator.get_focus(w)
    np.testing.assert_array_equal(calculator.power_alls[0], calculator.power_alls[1])
    first, second = calculator.asr.blocks[:2], calculator.asr.blocks[2:]
    assert all(np.array_equal(a, b) for a, b in zip(first, second))


def test_the_window_by_keyword_and_refused_arguments(calculator):
    calculator.asr = Recording(calculator.reference_data)
    assert calculator.get_focus(allchnl_data_2s=window(1, steps=(0, 3))) == pytest.approx(0.245)
    for call in [lambda: calculator.get_focus(), lambda: calculator.get_focus(window(1), 1),
                 lambda: calculator.get_focus(data=window(1))]:
        with pytest.raises(TypeError):
            call()
    assert len(calculator.power_alls) == 1


@pytest.mark.parametrize("c", [3.0, -40.0])
def test_each_call_starts_the_dc_blockers_afresh(calculator, c):
    """A row holding one value c leaves its blocker, before the cleaner, as (c - 1) 0.99**n."""
    calculator.asr = Recording(calculator.reference_data)
    w = window(4)
    w[0] = c
    n = np.arange(250)
    for _ in range(2):
        calculator.get_focus(w)
        blocks = calculator.asr.blocks[-2:]
        # 250 steps of a first-order recursion: a few ulps of c per step.
        np.testing.assert_allclose(np.concatenate([b[0] for b in blocks]),
                                   (c - 1) * 0.99 ** n, rtol=1e-12, atol=1e-13 * abs(c))


@pytest.mark.parametrize("missing", ["compute_band_powers", "compute_band_power_ratios1",
                                     "is_signal_noisy", "WindowFilter"])
def test_module_names_are_looked_up_when_a_window_is_scored(focus, calculator, missing):
    calculator.asr = Recording(calculator.reference_data)
    with without(focus, missing), pytest.raises(NameError,
                                                 match=f"name '{missing}' is not defined"):
        calculator.get_focus(window(4))
    assert [k for k in vars(focus) if not k.startswith("_")][-1] == "Focus_Calculator"


def test_a_first_window_without_a_clean_row(calculator, capsys):
    calculator.asr = Recording(calculator.reference_data)
    assert calculator.get_focus(window(1, steps=(0, 3))) == pytest.approx(0.245, rel=1e-15)
    assert (calculator.cntNAN, calculator.i_segment, calculator.flgBegin) == (1, 2, True)
    assert printed(capsys) == [] and len(calculator.power_alls) == 1
    assert calculator.energy_acc_theta_alpha == []


def test_the_fallback_score_is_the_last_of_smoothing_window(calculator):
    calculator.asr = Recording(calculator.reference_data)
    calculator.smoothing_window = np.array([1.0, 2.0, 60.0])
    assert calculator.get_focus(window(1, steps=(0, 3))) == pytest.approx(0.42, rel=1e-15)


def test_a_first_clean_window_scores_its_percentile_and_35(focus, calculator, capsys,
                                                           monkeypatch):
    calculator.asr = Recording(calculator.reference_data)
    table = np.array(calculator.beta_percentile_vals)
    share = (table[49] + table[50]) / 2  # 50 table values at or below it
    monkeypatch.setattr(focus, "compute_band_powers", lambda *a, **k: [np.float64(share)])
    assert calculator.get_focus(window(2)) == pytest.approx((0.5 * 50 + 17.5) * 0.7 / 100,
                                                           rel=1e-15)
    assert printed(capsys) == ["score: 50; score_update: 35.0"]
    assert (calculator.i_segment, calculator.flgBegin, calculator.cntNAN) == (4, True, 0)
    assert calculator.focus_scores_smoothed == [pytest.approx(29.75, rel=1e-15)]


@pytest.mark.parametrize("position, expected", [
    ("below", 0), ("at 0", 1), ("at 37", 38), ("at 99", 100), ("at 100", 100),
    ("above", 100), ("nan", 100)])
def test_the_percentile_search(focus, calculator, capsys, monkeypatch, position, expected):
    table = np.array(calculator.beta_percentile_vals)
    share = {"below": table[0] / 2, "above": table[-1] * 2, "nan": np.nan}.get(position)
    if share is None:
        share = table[int(position.split()[1])]
    calculator.asr = Recording(calculator.reference_data)
    monkeypatch.setattr(focus, "compute_band_powers", lambda *a, **k: [np.float64(share)])
    if position == "nan":
        with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
            calculator.get_focus(window(3))
    else:
        calculator.get_focus(window(3))
    assert printed(capsys)[0].startswith(f"score: {expected}; ")


def test_the_table_is_read_at_each_call(focus, calculator, capsys, monkeypatch):
    calculator.asr = Recording(calculator.reference_data)
    monkeypatch.setattr(focus, "compute_band_powers", lambda *a, **k: [np.float64(0.5)])
    calculator.beta_percentile_vals = np.linspace(0.0, 1.0, 101)
    calculator.get_focus(window(3))
    assert printed(capsys)[0].startswith("score: 51; ")


def test_the_model_runs_from_the_seventh_row_on_the_last_seven(calculator):
    calculator.asr = Recording(calculator.reference_data)
    model = Model(0.5)
    calculator.lstm_model = model
    for k in range(8):
        calculator.get_focus(window(20 + k, steps=(0, 3) if k == 2 else ()))
        assert len(model.inputs) == max(0, k - 5)
    first, second = model.inputs
    assert first.dtype == np.float64 and first.shape == (1, 7, 13)
    np.testing.assert_array_equal(first[0], np.array(calculator.power_alls[:7]))
    np.testing.assert_array_equal(second[0], np.array(calculator.power_alls[1:8]))


@pytest.mark.parametrize("answer, dtype", [(0.8, np.float64), (0.81, np.float64),
                                           (0.8, np.float32), (0.3, np.float32)])
def test_the_model_blend(calculator, answer, dtype):
    calculator.asr = Recording(calculator.reference_data)
    ref = FocusReference(Recording(calculator.reference_data).transform,
                         lambda x: np.array([[answer]], dtype=dtype),
                         calculator.beta_percentile_vals)
    calculator.lstm_model = Model(answer, dtype=dtype)
    for k in range(7):
        ours, theirs = calculator.get_focus(window(40 + k)), ref.get_focus(window(40 + k))
    # numpy compares a float32 output with 0.8 in float32: 0.8 is then not above 0.8.
    high = answer > 0.8
    factor, weight = (0.6, 0.4) if high else (0.7, 0.3)
    # The combined score is a numpy float64: with a float32 output the blend is float64 under
    # numpy 2's promotion (NEP 50) and float32 under numpy 1's, on both sides.
    expected = ref.combined * factor + np.array([[answer]], dtype=dtype) * 100 * weight
    # Band ratios and the logistic in double precision on both sides: 1e-9.
    np.testing.assert_allclose(calculator.focus_scores[-1], expected, rtol=1e-9)
    assert calculator.focus_scores[-1].shape == (1, 1)
    assert calculator.focus_scores[-1].dtype == expected.dtype
    assert ours == pytest.approx(theirs, rel=1e-9)


def blend_steps(score, prediction):
    """The shaping as the calculator's numpy steps write it (no prediction: the model does not
    run yet)."""
    if prediction is None:
        return score * 0.7
    if prediction > 0.8:
        return score * 0.6 + prediction * 100 * 0.4
    return score * 0.7 + prediction * 100 * 0.3


# What a caller can leave as the last element of smoothing_window (the score of a window
# without a clean row), and what a replaced model can answer.
SCORE_KINDS = {
    "float": 35.5, "int": 35, "bool": True, "numpy float64": np.float64(35.5),
    "numpy float32": np.float32(35.5), "numpy int64": np.int64(35),
    "0-d float32": np.array(35.5, np.float32), "0-d float64": np.array(35.5),
    "(1, 1) float32": np.array([[35.5]], np.float32), "(1, 1) float64": np.array([[35.5]]),
    "Decimal": Decimal("35.5"), "text": "35.5",
}
PREDICTION_KINDS = {
    "none": None, "float": 0.9, "float below": 0.3, "int": 1, "numpy float64": np.float64(0.9),
    "numpy float32": np.float32(0.9), "numpy float32 0.8": np.float32(0.8),
    "numpy int64": np.int64(0), "0-d float32": np.array(0.9, np.float32),
    "0-d float64": np.array(0.9), "(1,) float64": np.array([0.9]),
    "(1, 1) float32": np.array([[0.9]], np.float32), "(1, 1) float64": np.array([[0.9]]),
    "(1, 1) float64 below": np.array([[0.3]]), "(1, 1) float64 NaN": np.array([[np.nan]]),
    "two values": np.array([[0.9, 0.1]]), "Decimal": Decimal("0.9"), "text": "0.9",
}


class Answer:
    """A model that answers one given object."""

    def __init__(self, value):
        self.value = value

    def predict(self, x, verbose=0):
        return self.value


class KeepScore:
    """The score filter's stand-in: the shaped score reaches the history as it is."""

    def initialize_filter_params(self, score):
        pass

    def filter_data(self, scores):
        return [0.0]


def outcome(f):
    """What f gives: its type, dtype, shape and values, or its exception's type and text."""
    try:
        value = f()
    except Exception as e:
        return "raises", type(e), str(e)
    # Values by their text, so that NaN equals NaN.
    return type(value), np.asarray(value).dtype, np.shape(value), repr(np.asarray(value).tolist())


@pytest.mark.parametrize("score_kind", list(SCORE_KINDS))
def test_the_blend_is_numpys_for_every_kind_of_operand(calculator, score_kind):
    calculator.asr = Recording(calculator.reference_data)
    noisy = window(1, steps=(0, 3))  # no clean row: the score is smoothing_window's last
    score = SCORE_KINDS[score_kind]

    def shaped(prediction):
        calculator.smoothing_window = [score]
        calculator.power_alls = [] if prediction is None else [np.full(13, 0.5)] * 6
        calculator.lstm_model = Answer(prediction)
        calculator.focus_score_easing_filter = KeepScore()
        calculator.focus_scores = []
        calculator.get_focus(noisy)
        return calculator.focus_scores[-1]

    wrong = {}
    for kind, prediction in PREDICTION_KINDS.items():
        want = outcome(lambda: blend_steps(score, prediction))
        got = outcome(lambda: shaped(prediction))
        # The same operations on the same types: the same value, type, dtype and shape, or
        # the same exception with the same text.
        if got != want:
            wrong[kind] = (got, want)
    assert wrong == {}


def test_a_preprocessing_error_on_the_first_window(calculator):
    class Failing:
        def transform(self, block):
            raise ValueError("bad block")

    calculator.asr = Failing()
    with pytest.raises(AttributeError, match="previous_filtered_data") as info:
        calculator.get_focus(window(1))
    assert isinstance(info.value.__context__, ValueError)
    assert (calculator.power_alls, calculator.focus_scores, calculator.cntNAN,
            calculator.i_segment, calculator.flgBegin) == ([], [], 0, 2, False)


def test_a_later_preprocessing_error_reuses_the_last_good_rows(calculator, focus_resources):
    standins, _ = focus_resources
    cleaner = Recording(standins.reference)
    calculator.asr = cleaner
    ref = FocusReference(Recording(standins.reference).transform, None, standins.table)
    for k in range(2):
        calculator.get_focus(window(60 + k))
        ref.get_focus(window(60 + k))

    def broken(block):
        raise RuntimeError("cleaner stalled")

    cleaner.transform = broken
    ref.transform = broken
    ours, theirs = calculator.get_focus(window(99)), ref.get_focus(window(99))
    assert ours == pytest.approx(theirs, rel=1e-9)
    np.testing.assert_array_equal(calculator.power_alls[-1], calculator.power_alls[-2])


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_are_never_swallowed(calculator, interrupt):
    calculator.asr = Recording(calculator.reference_data)
    calculator.get_focus(window(1))

    class Stopping:
        def transform(self, block):
            raise interrupt()

    calculator.asr = Stopping()
    with pytest.raises(interrupt):
        calculator.get_focus(window(2))
    assert len(calculator.power_alls) == 1


@pytest.mark.parametrize("bad, error", [(np.zeros(250), ValueError),
                                        (np.zeros((2, 6, 250)), ValueError),
                                        (np.zeros((4, 250)), IndexError)])
def test_malformed_windows_change_nothing(calculator, bad, error):
    calculator.asr = Recording(calculator.reference_data)
    with pytest.raises(error):
        calculator.get_focus(bad)
    assert calculator.asr.blocks == [] and calculator.power_alls == []
    assert not hasattr(calculator, "previous_filtered_data")


def test_errors_after_the_guard_keep_what_was_done(calculator):
    calculator.asr = Recording(calculator.reference_data)

    def failing_score(*args):
        raise FloatingPointError("sub-score")

    calculator.calculate_score = failing_score
    with pytest.raises(FloatingPointError):
        calculator.get_focus(window(5))
    assert calculator.i_segment == 4 and len(calculator.energy_acc_beta_alpha) == 1
    assert calculator.focus_ref_beta_alpha_10s == calculator.energy_acc_beta_alpha[0]
    assert len(calculator.power_alls) == 1 and calculator.focus_scores == []


def test_a_model_error_leaves_the_new_row(calculator):
    calculator.asr = Recording(calculator.reference_data)
    calculator.power_alls.extend(np.full(13, 0.5) for _ in range(6))

    class Broken:
        def predict(self, x, verbose=0):
            raise RuntimeError("model")

    calculator.lstm_model = Broken()
    with pytest.raises(RuntimeError):
        calculator.get_focus(window(5))
    assert len(calculator.power_alls) == 7


def test_the_score_filter_passes_a_constant_and_smooths_a_step(calculator):
    """Windows without a clean row shape the fallback score (the model kept out by an
    emptied history): the returned value stays that score / 100; then a step moves it as
    scipy's lfilter of the first-order low-pass does."""
    calculator.asr = Recording(calculator.reference_data)
    noisy = window(1, steps=(0, 3))

    def score(fallback):
        calculator.smoothing_window = np.array([fallback])
        calculator.power_alls = []
        return calculator.get_focus(noisy)

    assert [score(50.0) for _ in range(3)] == [pytest.approx(0.35, rel=1e-12)] * 3
    moved = [(score(100.0) - 0.35) / 0.35 for _ in range(8)]
    b, a = butter(1, 0.01, btype="low", fs=0.5)
    y, _ = lfilter(b, a, np.full(8, 70.0), zi=lfilter_zi(b, a) * 35.0)
    # A first-order section over eight steps: rounding near 1e-15.
    np.testing.assert_allclose(moved, (y - 35.0) / 35.0, rtol=1e-9)
    np.testing.assert_allclose(moved[:4], [0.059, 0.171, 0.269, 0.355], atol=1e-3)
    assert moved[7] == pytest.approx(0.61, abs=5e-3)


def test_eye_stage_needs_seven_rows(calculator):
    calculator.eye_model = Model([1.0, 2.0, 3.0])
    calculator.power_alls = [np.full(13, float(k)) for k in range(6)]
    assert calculator.get_eyeStage() is None and calculator.eye_raw_preds == []


def test_eye_stage_takes_the_last_seven_rows_and_averages_three_outputs(calculator):
    model = Model([1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12])
    calculator.eye_model = model
    calculator.power_alls = [np.full(13, float(k)) for k in range(20)]
    assert calculator.get_eyeStage() == pytest.approx(2.0)
    np.testing.assert_array_equal(model.inputs[0][0], np.array(calculator.power_alls[13:]))
    assert calculator.get_eyeStage() == pytest.approx(np.mean([1, 2, 3, 4, 5, 6]))
    assert calculator.get_eyeStage() == pytest.approx(5.0)
    assert calculator.get_eyeStage() == pytest.approx(np.mean(np.arange(4, 13)))
    assert len(calculator.eye_raw_preds) == 4
    assert all(np.array_equal(m, model.inputs[0]) for m in model.inputs)


def test_eye_stage_with_the_stored_model(calculator, focus_resources):
    standins, _ = focus_resources
    rows = [band_vector(window(k)[0]) for k in range(7)]
    calculator.power_alls = list(rows)
    expected = standins.params["eye_model_v0.h5"].reference([np.array(rows).reshape(1, 7, 13)])
    # float32 inside Keras: a few ulps of the largest term.
    assert calculator.get_eyeStage() == pytest.approx(np.mean(expected), rel=1e-5, abs=1e-5)


@pytest.mark.parametrize("rows, error", [
    ([np.ones(13)] * 6 + [np.ones(12)], ValueError),
    ([np.ones(12)] * 7, ValueError)])
def test_eye_stage_refuses_malformed_rows(calculator, rows, error):
    calculator.eye_model = Model([1.0])
    calculator.power_alls = rows
    with pytest.raises(error):
        calculator.get_eyeStage()
    assert calculator.eye_raw_preds == []
