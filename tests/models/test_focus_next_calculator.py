"""Focus_Calculator_v2: construction from the encrypted stand-ins, the ratio calibration, and
the score of a window against a reference written from the behaviour (tests/reference/
focus_models.py) driving the same interpreters, with a scripted feature calculator."""
import logging
import math
import os

import numpy as np
import pytest
from scipy.signal import butter, lfilter, lfilter_zi

from reference.focus_models import ModelFocusReference, drive
from standins import FOCUS_TFLITE_MODELS, FOCUS_SUBDIRECTORY

LOGGER = "zyvratoolkit.STATE.algorithms.focus_next"
ATTRIBUTES = [
    "prediction_smooth", "prev_model_score", "_focus_score_history", "epoch_count",
    "_eeg_feature_buffer", "_imu_feature_buffer", "_feature_buffer", "_feature_buffer_no_imu",
    "energy_acc_theta_alpha", "energy_acc_beta_alpha", "energy_acc_gamma_alpha",
    "_last_eeg_timestamp", "_last_imu_timestamp", "focus_eeg_features_list",
    "focus_imu_features_list", "focus_ppg_features_list", "mean_betas", "distracted_imu_list",
    "LF_power", "RF_power", "session", "smoothing_window", "i_segment",
    "focus_score_easing_filter", "flgBegin", "focus_feature_maker", "model_handler_1",
    "model_handler_2", "model_handler_3"]
# Scores pass through a few dozen float64 operations and one IIR step per call, the same in
# both; 1e-9 relative leaves a wide margin over their rounding differences.
RTOL = 1e-9


@pytest.fixture
def calc(focus_next_family, focus_next):
    return focus_next.Focus_Calculator_v2()


def leftovers(folder):
    return sorted(os.listdir(folder))


# ---- construction -----------------------------------------------------------------------

def test_construction(calc, focus_next_family, focus_next, private_tmp, caplog):
    assert list(vars(calc)) == ATTRIBUTES
    assert (calc.prediction_smooth, calc.prev_model_score, calc.epoch_count, calc.session,
            calc.i_segment, calc.flgBegin) == (0, -1, 0, 0, 2, False)
    assert calc.distracted_imu_list == [False] and calc.smoothing_window == [40] * 5
    lists = [n for n in ATTRIBUTES if isinstance(getattr(calc, n), list)]
    assert len({id(getattr(calc, n)) for n in lists}) == len(lists)  # a list each
    f = calc.focus_score_easing_filter
    assert type(f).__module__.endswith("utils.SlidingFilters")
    assert (f.order, f.cut, f.fs) == (1, 0.01, 0.5)
    b, a = butter(1, 0.01, btype="low", fs=0.5)
    np.testing.assert_allclose(f.b, b, rtol=1e-13)
    assert not hasattr(calc, "focus_ref_theta_alpha_10s")
    for k, name in enumerate(FOCUS_TFLITE_MODELS, start=1):
        h = getattr(calc, f"model_handler_{k}")
        assert type(h) is focus_next.TensorFlowLiteModelHandler
        assert h.model_path.endswith(".tflite") and not os.path.exists(h.model_path)
        shape = FOCUS_TFLITE_MODELS[name][0]
        np.testing.assert_array_equal(h.get_input_shape(), shape)
    # Every decrypted copy is gone and off the loaders' lists.
    assert leftovers(private_tmp) == []
    assert focus_next.enc_loader.tmp_paths == []
    focus_next.enc_loader.clean_tmp()


def test_constructions_load_in_order(focus_next_family, focus_next, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    calc = focus_next.Focus_Calculator_v2()
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    paths = [getattr(calc, f"model_handler_{k}").model_path for k in (1, 2, 3)]
    assert lines == [f"Successfully loaded TFLite model from {p}" for p in paths]


@pytest.mark.parametrize("model", list(FOCUS_TFLITE_MODELS))
def test_a_model_that_does_not_load_fails_the_construction(focus_next_family, focus_next, model,
                                                           private_tmp, caplog, tmp_path):
    from fixtures.model_resources import ModelResources, installed

    broken = ModelResources(tmp_path / "broken", key=focus_next_family.resources.key)
    broken.add(model, b"decrypts, but is no model" * 8, FOCUS_SUBDIRECTORY)
    with installed(broken):
        with pytest.raises(RuntimeError, match=model.replace(".", r"\.")):
            focus_next.Focus_Calculator_v2()
    failed = [r for r in caplog.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert len(failed) == 1
    assert failed[0].getMessage().startswith("Failed to load TFLite model: ")
    assert leftovers(private_tmp) == [] and focus_next.enc_loader.tmp_paths == []


def test_a_missing_model_fails_the_construction(focus_next_family, focus_next, private_tmp):
    from fixtures.model_resources import package_model_folder, stored_name

    name = list(FOCUS_TFLITE_MODELS)[1]
    target = package_model_folder() / FOCUS_SUBDIRECTORY / stored_name(name)
    target.unlink()
    with pytest.raises(FileNotFoundError):
        focus_next.Focus_Calculator_v2()
    # The first model was read and its copy removed; nothing else was decrypted.
    assert leftovers(private_tmp) == [] and focus_next.enc_loader.tmp_paths == []


# ---- calibration --------------------------------------------------------------------------

def test_sig_and_calculate_score(calc):
    # logistic values to 1e-12: well-conditioned exponentials
    cases = [(0, 0.5), (1, 0.9820137900379085), (-1, 0.01798620996209156)]
    for x, want in cases:
        assert calc.sig(x) == pytest.approx(want, rel=1e-12)
    assert calc.sig(1000.0) == 1.0
    with pytest.warns(RuntimeWarning, match="overflow encountered in exp"):
        assert calc.sig(-1000.0) == 0.0
    x = np.linspace(-3, 3, 13)
    np.testing.assert_allclose(calc.sig(x), 1 / (1 + np.exp(-4 * x)), rtol=1e-15)
    assert calc.calculate_score(2.0, 1.0, 100) == pytest.approx(98.20137900379085, rel=1e-12)
    for v in (0.3, 7.0, -2.5):
        assert calc.calculate_score(v, v, 64) == 32.0
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        assert calc.calculate_score(np.float64(1.0), np.float64(0.0), 100) == 100.0
    with pytest.warns(RuntimeWarning, match="invalid value"):
        assert math.isnan(calc.calculate_score(np.float64(0.0), np.float64(0.0), 100))


def test_calibration_follows_the_first_seven_calls(calc):
    assert calc.test(60, 1.0, 0.5, 0.2) == 47.5
    assert calc.i_segment == 4
    assert calc.test(score=60, mean_theta_alpha=3.0, mean_beta_alpha=0.5,
                     mean_gamma_alpha=0.2) == pytest.approx(51.9426, abs=5e-5)
    assert (calc.focus_ref_theta_alpha_10s, calc.focus_ref_beta_alpha_10s,
            calc.focus_ref_gamma_alpha_10s) == (2.0, 0.5, 0.2)
    assert type(calc.focus_ref_theta_alpha_10s) is np.float64
    for k in range(5):  # calls 3 to 7 still calibrate
        assert calc.i_segment == 6 + 2 * k
        calc.test(40, 2.0, 0.5, 0.2)
    assert calc.i_segment == 16 and len(calc.energy_acc_theta_alpha) == 7
    refs = (calc.focus_ref_theta_alpha_10s, calc.focus_ref_beta_alpha_10s,
            calc.focus_ref_gamma_alpha_10s)
    np.testing.assert_allclose(refs, [np.mean([1, 3, 2, 2, 2, 2, 2]), 0.5, 0.2], rtol=1e-15)
    # Eighth call: out of 100, references fixed.
    assert calc.test(30, *refs) == pytest.approx(0.5 * 30 + 25, rel=1e-15)
    assert calc.i_segment == 16 and len(calc.energy_acc_theta_alpha) == 7


def test_fixed_references_score_out_of_100(calc):
    calc.i_segment = 16
    calc.focus_ref_theta_alpha_10s, calc.focus_ref_beta_alpha_10s = 1.0, 0.5
    calc.focus_ref_gamma_alpha_10s = 0.2
    assert calc.test(60, 2.0, 0.5, 0.2) == pytest.approx(63.0336, abs=5e-5)
    assert calc.energy_acc_theta_alpha == []


def test_a_nan_ratio_costs_one_result(calc):
    calc.test(60, 1.0, 0.5, 0.2)
    calc.test(60, 2.0, 0.5, 0.2)
    assert math.isnan(calc.test(60, float("nan"), 0.5, 0.2))
    assert math.isnan(calc.energy_acc_theta_alpha[2])
    calc.test(60, 4.0, 0.5, 0.2)
    assert calc.focus_ref_theta_alpha_10s == pytest.approx(7.0 / 3, rel=1e-15)


def test_a_ratio_without_arithmetic_is_a_type_error_after_the_append(calc):
    with pytest.raises(TypeError):
        calc.test(60, "1.0", 0.5, 0.2)
    assert calc.i_segment == 4 and calc.energy_acc_theta_alpha == ["1.0"]


# ---- the score of a window ---------------------------------------------------------------

def logit(p):
    return math.log(p / (1 - p))


def beta_table():
    from zyvratoolkit.utils import params
    return params.BETA_PERCENTILE_VALUES


class Scripted:
    """A feature calculator that answers from a script: per call (EEG column, ratios, low
    beta, IMU column, flag), or an exception to raise from feature_calc."""

    def __init__(self, script):
        self.script = list(script)
        self.k = 0
        self.imu_k = 0

    def feature_calc(self, eeg):
        item = self.script[self.k]
        self.k += 1
        if isinstance(item, Exception):
            self.failed = True
            raise item
        self.failed = False
        return item[0], item[1], item[2]

    def imu_feature_calc(self, imu):
        item = self.script[self.k - 1]
        return item[3], item[4]


def window(r1, r2, r3, beta, ratios=(1.0, 0.5, 0.2), moving=False, seed=0):
    """One script entry whose stand-in answers are r1 (model 1 reads the newest row's
    column 2), r2 (model 2: column 17 of the oldest row) and r3 (model 3: IMU column 2 of the
    middle row) once it sits at those rows: the row carries all three positions."""
    rng = np.random.default_rng(seed)
    col = rng.normal(0.0, 1.0, (18, 1))
    imu = rng.normal(0.0, 1.0, (6, 1))
    col[2, 0], col[17, 0], imu[2, 0] = logit(r1), logit(r2), logit(r3)
    return col, np.array(ratios, dtype=float), np.float64(beta), imu, np.bool_(moving)


def script_for(table):
    """Warm-up, a rise with high predictions (weight 0.80, first boost), then low r1 (second
    boost), then low predictions (weight 0.70), movement, percentile edges and a NaN beta."""
    t = table
    script = []
    for k in range(30):
        script.append(window(0.9, 0.7, 0.95, (t[80] + t[81]) / 2, seed=k,
                             ratios=(1.0 + 0.1 * k, 0.5, 0.2)))
    for k in range(8):
        script.append(window(0.2, 0.6, 0.9, t[50], seed=100 + k))
    for k in range(8):
        script.append(window(0.5, 0.3, 0.3, t[0] - 1e-3, moving=k % 2 == 0, seed=200 + k))
    betas = [t[0] - 1e-3, t[0], t[17], t[99], t[100], t[100] + 1, float("nan")]
    for k, beta in enumerate(betas):
        script.append(window(0.6, 0.5, 0.85, beta, seed=300 + k, ratios=(0.9, 0.6, 0.25)))
    return script


def test_scores_equal_the_reference(calc, focus_next_standins):
    table = beta_table()
    script = script_for(table)
    calc.focus_feature_maker = Scripted(script)
    models = [drive(focus_next_standins.plain[n]) for n in FOCUS_TFLITE_MODELS]
    ref = ModelFocusReference(models, Scripted(script), table)
    eeg, imu = np.zeros((6, 250)), np.zeros((100, 3))
    for k in range(len(script)):
        got, want = calc.calculate_focus_score(eeg, imu), ref.score(eeg, imu)
        if k < 4:
            assert got == 40 and type(got) is int
        else:
            assert isinstance(got, float)
            np.testing.assert_allclose(got, want, rtol=RTOL, err_msg=f"call {k + 1}")
    for branch in ("weight 0.80", "weight 0.70", "boost 1", "boost 2", "moving", "base 0",
                   "base 1", "base 18", "base 100", "base 81", "base 51"):
        assert ref.branches[branch] > 0, branch
    assert ref.branches["base 100"] >= 3  # at, above the last entry and NaN
    assert calc.epoch_count == len(script) and len(calc._focus_score_history) == 5
    assert calc.session == 6 and calc.prev_model_score == pytest.approx(ref.prev, rel=RTOL)
    assert len(calc.mean_betas) == len(script) and len(calc.distracted_imu_list) == len(script) + 1


class Stub:
    """A handler whose answer [1 - r, r] is fixed; counts its calls."""

    def __init__(self, r):
        self.r, self.calls = r, 0

    def predict(self, features):
        self.calls += 1
        assert features.shape in ((5, 18), (5, 24))
        return np.array([[1 - self.r, self.r]])  # float64, so edges like 0.80 stay exact


class Easing:
    """An easing filter that hands back a scripted value (or its input when None)."""

    def __init__(self, value=None):
        self.value, self.primed, self.inputs = value, [], []

    def initialize_filter_params(self, scale=1):
        self.primed.append(scale)

    def filter_data(self, x):
        self.inputs.append(list(x))
        return np.array([x[0] if self.value is None else self.value])


def stubbed(calc, r1, r2, r3, s, easing=None, moving=False):
    calc.focus_feature_maker = Scripted([window(0.5, 0.5, 0.5, 0.1, moving=moving)] * 7)
    calc.model_handler_1, calc.model_handler_2, calc.model_handler_3 = Stub(r1), Stub(r2), Stub(r3)
    calc.test = lambda **kw: s
    calc.focus_score_easing_filter = easing or Easing()
    eeg, imu = np.zeros((6, 250)), np.zeros((100, 3))
    return [calc.calculate_focus_score(eeg, imu) for _ in range(7)]


def boosted(f, r1, r2, r3):
    x = f / 100
    if x <= 0.55:
        return f
    q = 0.75 + (x + r2 + r3) / 12 if (r1 > 0.4 and r3 > 0.75) else 0.55 + (x + r2 + r3) / 15
    return (0.85 * x + 0.15 * q) * 100


@pytest.mark.parametrize("r1,r2,r3,s,moving,blend", [
    (0.5, 0.6, 0.9, 60.0, False, 60 * (1 - 0.80) + 90 * 0.80),  # 84.0
    (0.5, 0.6, 0.5, 60.0, False, 60 * (1 - 0.70) + 50 * 0.70),  # 53.0
    (0.5, 0.6, 0.80, 60.0, False, 60 * (1 - 0.80) + 80 * 0.80),  # exactly 0.80
    (0.5, 0.6, np.nextafter(0.8, 0), 60.0, False,
     60 * (1 - 0.70) + np.nextafter(0.8, 0) * 100 * 0.70),
    (0.4, 0.6, 0.9, 70.0, False, 70 * (1 - 0.80) + 90 * 0.80),  # r1 0.4: second boost
    (0.6, 0.6, 0.75, 90.0, False, 90 * (1 - 0.70) + 75 * 0.70),  # r3 0.75: second boost
    (0.5, 0.6, 0.9, 60.0, True, (60 * (1 - 0.80) + 90 * 0.80) * 0.9),  # movement
    (0.5, 0.6, 0.9, 1e6, False, 100),  # clamped above
    (0.5, 0.6, 0.1, -1e6, False, 0),  # clamped below
])
def test_blend_and_boost_at_their_edges(calc, r1, r2, r3, s, moving, blend):
    out = stubbed(calc, r1, r2, r3, s, moving=moving)
    assert out[:4] == [40] * 4 and all(type(v) is int for v in out[:4])
    assert out[4:6] == [40.0, 40.0] and all(type(v) is not int for v in out[4:6])
    want = boosted(blend, r1, r2, r3)
    # the identity easing hands the blend through; the boost is a few float64 operations
    assert calc._focus_score_history[-1] == pytest.approx(want, rel=1e-14)
    assert out[6] == pytest.approx((40 + 40 + want) / 3, rel=1e-14)
    assert calc.prediction_smooth == r3 and calc.smoothing_window[-1] == s


def test_the_boost_needs_more_than_55(calc):
    stubbed(calc, 0.9, 0.9, 0.9, 60.0, easing=Easing(55.0))
    # The sixth call is the first the filter serves; both hand back exactly 55.
    assert calc._focus_score_history == [40, 55.0, 55.0]


@pytest.mark.parametrize("examples", [
    # f, r1, r2, r3, expected
    (80.0, 0.5, 0.6, 0.9, 82.125),
    (70.0, 0.3, 0.5, 0.6, 69.55),
])
def test_boost_examples(calc, examples):
    f, r1, r2, r3, want = examples
    stubbed(calc, r1, r2, r3, 60.0, easing=Easing(f))
    # smoothing over three calls of the same r3 leaves r3 (0.5 r + 0.5 r)
    assert calc._focus_score_history[-1] == pytest.approx(want, rel=1e-12)


def test_warm_up_calls_neither_models_nor_test_nor_filter(calc):
    calls = []
    calc.focus_feature_maker = Scripted([window(0.5, 0.5, 0.5, 0.1)] * 6)
    stubs = Stub(0.5), Stub(0.5), Stub(0.5)
    calc.model_handler_1, calc.model_handler_2, calc.model_handler_3 = stubs
    calc.test = lambda **kw: calls.append(kw) or 50.0
    easing = Easing()
    calc.focus_score_easing_filter = easing
    eeg, imu = np.zeros((6, 250)), np.zeros((100, 3))
    for _ in range(4):
        assert calc.calculate_focus_score(eeg, imu) == 40
    assert [s.calls for s in stubs] == [0, 0, 0] and calls == [] and easing.primed == []
    assert calc.prediction_smooth == 0 and calc.prev_model_score == -1 and not calc.flgBegin
    assert calc.calculate_focus_score(eeg, imu) == 40.0
    assert [s.calls for s in stubs] == [1, 1, 1] and len(calls) == 1
    assert easing.primed == [40] and type(easing.primed[0]) is int and calc.flgBegin is True
    assert calc.session == 1
    calc.calculate_focus_score(eeg, imu)
    assert easing.inputs == [[40]] and calc.session == 2
    assert set(calls[0]) == {"score", "mean_theta_alpha", "mean_beta_alpha", "mean_gamma_alpha"}


@pytest.mark.parametrize("error", [IndexError("index 5 is out of bounds"),
                                   ValueError("3-D EEG")])
def test_a_failing_window_counts_but_adds_no_row(calc, focus_next_standins, error):
    table = beta_table()
    script = script_for(table)[:12]
    script.insert(3, error)
    calc.focus_feature_maker = Scripted(script)
    models = [drive(focus_next_standins.plain[n]) for n in FOCUS_TFLITE_MODELS]
    ref = ModelFocusReference(models, Scripted(script), table)
    eeg, imu = np.zeros((6, 250)), np.zeros((100, 3))
    for k in range(len(script)):
        if isinstance(script[k], Exception):
            with pytest.raises(type(error), match=str(error)):
                calc.calculate_focus_score(eeg, imu)
            with pytest.raises(type(error)):
                ref.score(eeg, imu)
            assert calc.epoch_count == k + 1 and len(calc.mean_betas) == k
            continue
        got, want = calc.calculate_focus_score(eeg, imu), ref.score(eeg, imu)
        np.testing.assert_allclose(got, want, rtol=RTOL, err_msg=f"call {k + 1}")
    # The sixth call scored as the fifth: only one call held at 40 by the warm-up.
    assert calc.epoch_count == len(script)


def test_get_features_stacks_the_last_five_rows(calc):
    rng = np.random.default_rng(5)
    eeg = [rng.normal(size=(18, 1)) for _ in range(7)]
    imu = [rng.normal(size=(6, 1)) for _ in range(7)]
    calc.focus_eeg_features_list[:] = eeg
    calc.focus_imu_features_list[:] = imu
    calc.mean_betas[:] = [0.1, 0.2]
    both, alone, beta = calc.get_features()
    want = np.array([np.concatenate((e, i)) for e, i in zip(eeg[-5:], imu[-5:])])[..., 0]
    np.testing.assert_array_equal(both, want)
    np.testing.assert_array_equal(alone, np.array(eeg[-5:])[..., 0])
    assert both.shape == (5, 24) and alone.shape == (5, 18) and beta == 0.2
    # Other columns (float32, fewer rows) take numpy's own stacking.
    calc.focus_eeg_features_list[:] = [e.astype(np.float32) for e in eeg[:3]]
    calc.focus_imu_features_list[:] = imu[:3]
    both, alone, _ = calc.get_features()
    assert both.shape == (3, 24) and alone.dtype == np.float32
    calc.focus_eeg_features_list[:] = []
    calc.focus_imu_features_list[:] = []
    calc.mean_betas[:] = []
    with pytest.raises(IndexError):
        calc.get_features()


def test_the_members_in_order(focus_next):
    # (Their signature lines are in the surface table.)
    cls = focus_next.Focus_Calculator_v2
    assert list(k for k in vars(cls) if not k.startswith("__") or k == "__init__") == [
        "__init__", "sig", "calculate_score", "test", "epochs", "buffer_features",
        "get_features", "calculate_focus_score"]


@pytest.mark.parametrize("missing", ["WindowButterLowpassFilter", "FocusFeatureCalc",
                                     "enc_loader", "TensorFlowLiteModelHandler"])
def test_a_name_taken_out_of_the_module_raises_name_error(focus_next_family, focus_next,
                                                          missing):
    from fixtures.namespaces import without

    with without(focus_next, missing), pytest.raises(NameError) as raised:
        focus_next.Focus_Calculator_v2()
    assert str(raised.value) == f"name '{missing}' is not defined"


@pytest.mark.parametrize("bad", ["all None", "one None", "numbers as text"])
def test_an_imu_window_that_is_no_numbers_leaves_the_imu_chains_untouched(calc, bad):
    """The IMU features refuse None and text with numpy's TypeError before the IMU chains move;
    the call still counts (its EEG window was taken first) and buffers nothing, and the IMU
    features of later windows are numbers."""
    rng = np.random.default_rng(4)
    eeg, imu = rng.standard_normal((6, 250)), rng.standard_normal((100, 3))
    calc.calculate_focus_score(eeg, imu)
    maker = calc.focus_feature_maker
    chains = [np.array(f.z, copy=True) for c in maker.imu_filters for f in c.filters]
    wrong = {"all None": np.full(imu.shape, None), "one None": imu.astype(object),
             "numbers as text": imu.astype(str)}[bad]
    if bad == "one None":
        wrong[50, 2] = None
    with pytest.raises(TypeError):
        calc.calculate_focus_score(eeg, wrong)
    assert calc.epoch_count == 2 and len(calc.focus_imu_features_list) == 1
    assert all(np.array_equal(np.array(f.z), z)
               for f, z in zip((f for c in maker.imu_filters for f in c.filters), chains))
    calc.calculate_focus_score(eeg, imu)
    assert np.isfinite(calc.focus_imu_features_list[-1]).all()
