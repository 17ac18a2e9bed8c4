"""The sleep onset analysis against Python editions of the same steps, in one run:

- SleepKOVA.process_sleep_kova's own work (the staging and the four models give fixed
  results, so only the fitting, the model inputs and the fusion are timed) beside the Python
  edition of those steps, with 36-item series (target 3x) and 5,000-item series (target 2x);
- a night of 960 epochs through KOVa_Calculator.get_kova_and_sleepstage, every network a
  TensorFlow Lite stand-in of the tests, beside the staging as a numpy/scipy user writes it
  for speed (bench/staging_reference.py: the four channels at once, the interpreters driven
  directly through their native calls), the Python edition of the onset analysis and its
  models' interpreters driven directly (bench_model_wrappers.Direct), in interleaved blocks
  of epochs (target 0.9x); the literal steps (tests/reference/staging.py one channel at a
  time, each model run through its Python steps) timed on the first epochs and shown beside.

Time per call in interleaved rounds, judged on the median of the per-round ratios
(bench/compare.py); epochs per second printed.
Exits with status 1 when a path is below its target. --quick: every path once on small
inputs (a 4-epoch night), with the checks that both sides agree; no time is judged."""
import os
import pathlib
import random
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parents[0] / "tests"))
sys.path.insert(0, str(here))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import numpy as np  # noqa: E402
from compare import QUICK, finish, interleaved, judge, pick, report, round_ratio  # noqa: E402
from reference import onset as ref  # noqa: E402

POSTURES = ["movement", "head dropped", "upright", "prone", "supine", "left", "right"]
WRAPPERS = ["PPG_IMU_MODEL", "PPG_IMU_KOVA_MODEL", "IMU_SLEEP_SCORING_MODEL", "IMU_MODEL"]
# Measured under load (builds and test runs on all 8 cores): the own work 8.7-9.3x (36 items)
# and 4.5-6.3x (5,000 items), each target a third or more under the lowest; the night 1.40-1.44x
# the strong reference. Most of a night's epoch is the staging, where ours and the strong
# reference do the same kind of work, so parity is what the night can promise; 0.9x keeps over
# a third under the lowest. (Against the literal steps the night runs 9-10x, shown beside.)
NIGHT_TARGET = 0.9


class FixedModel:
    def __init__(self, row):
        self.out = np.array([row], np.float32)

    def predict(self, input_data_list):
        return self.out


class FixedBundle:
    def __init__(self, kova, probs):
        self.result = ([0, 0, 0, 0], kova, np.array(probs))

    def get_prediction(self, data, time_step, sqc_scores):
        return self.result


def night_states(n, seed=0):
    rng = np.random.default_rng(seed)
    r = [rng.uniform(0, 5, (13, 5)) for _ in range(n)]
    ir = [rng.uniform(0, 5, (13, 5)) for _ in range(n)]
    for k in range(0, n, 7):
        r[k] = ir[k] = np.zeros((0, 125))
    return {
        "sqc_scores_lf_otel_rf_oter": [0.9, 0.8, 0.7, 0.95],
        "array__spo2": [int(v) for v in rng.integers(90, 100, n)],
        "array__hr": [float(v) for v in rng.uniform(50, 80, n)],
        "array__posture": [POSTURES[k] for k in rng.integers(0, 7, n)],
        "array__movement": [float(v) for v in rng.uniform(0, 2, n)],
        "array__r_spec": r, "array__ir_spec": ir,
        "array__x_spec": [rng.uniform(0, 3, (26, 5)) for _ in range(n)],
        "array__y_spec": [rng.uniform(0, 3, (26, 5)) for _ in range(n)],
        "array__z_spec": [rng.uniform(0, 3, (26, 5)) for _ in range(n)],
        "array__breath_rate": [float(v) for v in rng.uniform(10, 20, n)],
    }


# ---- resources --------------------------------------------------------------------------------

def install_standins(root):
    """The staging network and reference, the four wrapper stand-ins and the quality model in
    a folder of their own under a fresh key (private_models); the staging module loaded on
    them. Returns (resources, staging resources, the context manager to leave)."""
    from fixtures.staging import MODULE, SUBDIRECTORY, add_quality_model, load_resources
    from models.standins import FAMILY, build_family_model
    from private_models import served

    staging = load_resources(root)
    res = staging.resources
    for seed, name in enumerate(WRAPPERS, start=201):
        res.add(FAMILY[name][0], build_family_model(name, seed)[0], SUBDIRECTORY)
    add_quality_model(res)
    ctx = served(res)
    ctx.__enter__()
    __import__(MODULE)
    return res, staging, ctx


# ---- the analyser's own work ------------------------------------------------------------------

def analysers(sk):
    """The package's analyser and the Python edition, on the same fixed staging and models."""
    ours = sk.SleepKOVA.__new__(sk.SleepKOVA)
    fixed = dict(sleep_bundle=FixedBundle(0.8, [0.1, 0.7, 0.1, 0.1]),
                 imu_model=FixedModel([0.3, 0.7]),
                 imu_sleep_scoring_model=FixedModel([0.1, 0.5, 0.2, 0.2]),
                 ppg_imu_kova_model=FixedModel([0.2, 0.8]),
                 ppg_imu_model=FixedModel([0.1, 0.6, 0.2, 0.1]))
    # The constructor's state without its model loading.
    for name in ["list_kova", "list_sleep_stage", "list_probability", "list_kova_with_imu",
                 "list_sleep_stage_with_imu", "list_probability_with_imu", "r_spec_list",
                 "ir_spec_list", "x_spec_list", "y_spec_list", "z_spec_list"]:
        setattr(ours, name, [])
    ours.epoch, ours.prev_probs = 0, [0.6, 0.2, 0.1, 0.1]
    ours.is_onset, ours.consecutive_sleep_count = False, 0
    for name, obj in fixed.items():
        setattr(ours, name, obj)
    theirs = ref.OnsetTranscription(**fixed)
    return ours, theirs


LISTS = ["list_kova", "list_sleep_stage", "list_kova_with_imu", "list_sleep_stage_with_imu"]


def agree(ours, theirs, atol):
    for name in LISTS:
        assert np.allclose(getattr(ours, name), getattr(theirs, name), rtol=0, atol=atol), name
    for p, q in zip(ours.list_probability, theirs.list_probability):
        assert np.allclose(p, q, rtol=0, atol=atol)


def own_work_cases(sk):
    cases = []
    eeg = np.zeros((6, 3750))
    for n, target in [(36, 3.0), (5000, 2.0)]:
        n_used = pick(n, min(n, 200))
        st = night_states(n_used)
        ours, theirs = analysers(sk)
        for _ in range(12):
            ours.process_sleep_kova(eeg, st)
            theirs.process(eeg, st)
        # The same operations in the same order on values of order 1: within 1e-14.
        agree(ours, theirs, 1e-14)
        print(f"agree after 12 epochs with {n_used}-item series", flush=True)
        cases.append((f"process_sleep_kova {n} items", target,
                      lambda a=ours, s=st: a.process_sleep_kova(eeg, s),
                      lambda t=theirs, s=st: t.process(eeg, s)))
    return cases


# ---- a night through the calculator -----------------------------------------------------------

class DirectWrapper:
    """A body-signal model's steps in Python on its own interpreter (bench_model_wrappers)."""

    def __init__(self, wrapper, name):
        self.w, self.name = wrapper, name

    def predict(self, input_data_list):
        from bench_model_wrappers import python_predict
        return python_predict(self.w, self.name, input_data_list)


class DirectModel:
    """A body-signal model's interpreter driven directly (bench_model_wrappers.Direct)."""

    def __init__(self, wrapper, name):
        from bench_model_wrappers import direct_for_family
        self.direct = direct_for_family(wrapper, name)

    def predict(self, input_data_list):
        return self.direct.run(input_data_list)[0]


class DirectNetwork:
    """The stage network's interpreter called directly: (stage probabilities, onset)."""

    def __init__(self, net):
        self.net = net

    def predict(self, spectrogram, features):
        from bench_model_wrappers import python_stage_predict
        return python_stage_predict(self.net, spectrogram, features)


def night_inputs(n_epochs, seed=3):
    """EEG epochs of a simulated night (one epoch with every channel hit by movement) and the
    all_states the states calculator holds at each: 30 heart-rate and SpO2 values, one
    posture, movement and breathing rate, and six spectrograms per signal per epoch."""
    from reference.staging import simulated_night
    hypnogram = [[0, 0, 1, 1, 2, 2, 2, 1, 3, 3, 1, 0][k % 12] for k in range(n_epochs)]
    x = simulated_night(hypnogram, seed=seed, all_bad_epochs=(min(5, n_epochs - 1),))
    rng = np.random.default_rng(seed)
    full = night_states(6 * n_epochs, seed)
    full["array__spo2"] = [int(v) for v in rng.integers(92, 99, 30 * n_epochs)]
    full["array__hr"] = [float(v) for v in rng.uniform(50, 70, 30 * n_epochs)]
    per_epoch = {"array__spo2": 30, "array__hr": 30, "array__posture": 1,
                 "array__movement": 1, "array__breath_rate": 1}
    states = []
    for k in range(n_epochs):
        st = {"sqc_scores_lf_otel_rf_oter": [0.9, 0.9, 0.9, 0.9]}
        for key, series in full.items():
            if key.startswith("array__"):
                st[key] = series[:per_epoch.get(key, 6) * (k + 1)]
        states.append(st)
    return [x[:, k * 3750:(k + 1) * 3750] for k in range(n_epochs)], states


def night_case(staging, n_epochs):
    from zyvratoolkit.STATE.algorithms import kova
    from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import model_runner as mr
    from zyvratoolkit.utils.asr_reduced import ASR
    from reference.staging import StagingReference
    from staging_reference import StrongStaging, direct_network, direct_quality

    eegs, states = night_inputs(n_epochs)
    calc = kova.KOVa_Calculator()
    a = calc.sleep_kova_analyzer
    cleaner = ASR(fs=125, window_len_s=0.5)
    cleaner.fit(staging.reference)

    def wrappers(driver):
        return [driver(getattr(mr, name)(), name) for name in
                ("IMU_MODEL", "IMU_SLEEP_SCORING_MODEL", "PPG_IMU_KOVA_MODEL", "PPG_IMU_MODEL")]

    # Each side runs interpreters of its own, loaded from the same files.
    network = type(a.sleep_bundle)(mr.SQC_MODEL()).model.model_interpreter
    strong = ref.OnsetTranscription(
        StrongStaging(direct_network(network), cleaner, direct_quality(mr.SQC_MODEL().interpreter),
                      random.uniform), *wrappers(DirectModel))
    literal = ref.OnsetTranscription(
        StagingReference(DirectNetwork(type(a.sleep_bundle)(mr.SQC_MODEL()).model), cleaner,
                         mr.SQC_MODEL(), random.uniform), *wrappers(DirectWrapper))

    # Interleaved blocks of epochs, each side reseeded alike for the staging's draws.
    block = pick(48, 2)

    def blocks(run):
        start = [0]

        def next_block():
            first = start[0]
            random.seed(first)
            for k in range(first, min(first + block, n_epochs)):
                run(eegs[k], states[k])
            start[0] = first + block
        return next_block

    rounds = -(-n_epochs // block)
    t_ours, t_strong = interleaved([blocks(calc.get_kova_and_sleepstage),
                                    blocks(strong.process)], rounds=rounds, calls=1)
    # Float32 networks against float64 sums: ~1e-7, and the fusion does not amplify it.
    agree(a, strong, 1e-5)
    literal_epochs = min(n_epochs, pick(96, 4))
    (t_literal,) = interleaved([blocks(literal.process)], rounds=-(-literal_epochs // block),
                               calls=1)
    for name in LISTS:
        assert np.allclose(getattr(a, name)[:literal_epochs], getattr(literal, name), rtol=0,
                           atol=1e-5), name
    ratio = round_ratio(t_strong, t_ours)
    shown = judge("night through get_kova_and_sleepstage", ratio, NIGHT_TARGET)
    print(f"night of {n_epochs} epochs in {rounds} interleaved blocks: ours"
          f" {n_epochs / sum(t_ours):.0f} epochs/s, strong reference"
          f" {n_epochs / sum(t_strong):.0f} epochs/s, ratio {ratio:.2f}x (target {shown});"
          f" literal steps {literal_epochs / sum(t_literal):.0f} epochs/s over the first"
          f" {literal_epochs}, {sum(t_literal) / literal_epochs * n_epochs / sum(t_ours):.1f}x",
          flush=True)


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="bench_onset_"))
    _, staging, ctx = install_standins(root)
    try:
        from zyvratoolkit.STATE.algorithms import sleep_kova as sk
        report(own_work_cases(sk), rounds=15, calls=50)
        if not QUICK:
            ours, _ = analysers(sk)
            st = night_states(36)
            t0 = time.perf_counter()
            for _ in range(960):
                ours.process_sleep_kova(np.zeros((6, 3750)), st)
            print(f"{960 / (time.perf_counter() - t0):.0f} epochs per second (own work, "
                  "36 items)", flush=True)
        night_case(staging, pick(960, 4))
    finally:
        ctx.__exit__(None, None, None)


if __name__ == "__main__":
    main()
    finish()
