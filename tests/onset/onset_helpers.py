"""Scripted stand-ins for the onset analyser's staging and models, and the all_states of a few
minutes of recording, imported by the onset tests under a name no other test folder uses."""
import copy

import numpy as np

POSTURES = ["movement", "head dropped", "upright", "prone", "supine", "left", "right"]


class ScriptedModel:
    """A model wrapper whose predict records a copy of its input list and returns the next
    scripted output (an array of shape (1, k), or None for a failed run); `output` when the
    script is empty."""

    def __init__(self, width, seed=0):
        self.calls, self.script = [], []
        self.output = np.random.default_rng(seed).uniform(0.05, 0.95, (1, width)).astype(
            np.float32)

    def predict(self, input_data_list):
        self.calls.append([np.array(a, copy=True) for a in input_data_list])
        self.inputs = list(input_data_list)  # the objects themselves
        return self.script.pop(0) if self.script else self.output


class ScriptedBundle:
    """The EEG staging: records (data, time_step, sqc_scores) and returns the next scripted
    (flags, kova, probabilities); an Exception instance in the script is raised."""

    def __init__(self, sqc_model, fs=125, **kw):
        self.sqc_model, self.fs, self.kw = sqc_model, fs, kw
        self.calls, self.script = [], []
        self.result = ([0, 0, 0, 0], -1, -1)

    def get_prediction(self, data, time_step, sqc_scores):
        self.calls.append((data, time_step, sqc_scores))
        r = self.script.pop(0) if self.script else self.result
        if isinstance(r, Exception):
            raise r
        return r


def scripted_classes(built):
    """Classes that record every instance in `built` (by class name)."""
    def model(name, width, seed):
        class Model(ScriptedModel):
            def __init__(self):
                super().__init__(width, seed)
                built[name] = self
        return Model

    class Bundle(ScriptedBundle):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            built["SleepBundle"] = self
            built["bundle_args"] = (a, kw)

    return {"PPG_IMU_MODEL": model("PPG_IMU_MODEL", 4, 1),
            "PPG_IMU_KOVA_MODEL": model("PPG_IMU_KOVA_MODEL", 2, 2),
            "IMU_SLEEP_SCORING_MODEL": model("IMU_SLEEP_SCORING_MODEL", 4, 3),
            "IMU_MODEL": model("IMU_MODEL", 2, 4),
            "SQC_MODEL": model("SQC_MODEL", 3, 5),
            "SleepBundle": Bundle}


def states(n=40, seed=0, spo2=None, ppg_missing=(), posture_n=None):
    """all_states of n entries per series (spectrograms 13x5 and 26x5, float64); PPG items at
    the positions `ppg_missing` are (0, 125) placeholders."""
    rng = np.random.default_rng(seed)
    ppg = [rng.uniform(0, 5, (13, 5)) for _ in range(n)]
    ir = [rng.uniform(0, 5, (13, 5)) for _ in range(n)]
    for k in ppg_missing:
        ppg[k] = np.zeros((0, 125))
        ir[k] = np.zeros((0, 125))
    return {
        "sqc_scores_lf_otel_rf_oter": [0.9, 0.8, 0.7, 0.95],
        "array__spo2": list(rng.integers(90, 100, n)) if spo2 is None else list(spo2),
        "array__hr": [float(v) for v in rng.uniform(50, 80, n)],
        "array__posture": [POSTURES[k] for k in rng.integers(0, 7, posture_n or n)],
        "array__movement": [float(v) for v in rng.uniform(0, 2, n)],
        "array__r_spec": ppg,
        "array__ir_spec": ir,
        "array__x_spec": [rng.uniform(0, 3, (26, 5)) for _ in range(n)],
        "array__y_spec": [rng.uniform(0, 3, (26, 5)) for _ in range(n)],
        "array__z_spec": [rng.uniform(0, 3, (26, 5)) for _ in range(n)],
        "array__breath_rate": [float(v) for v in rng.uniform(10, 20, n)],
    }


def deep(x):
    return copy.deepcopy(x)


def same(x, y):
    """Whether two results of the onset arithmetic agree: lists item by item, the same type
    (int, float or numpy float64, as the operands make it), ints exactly."""
    if isinstance(x, list):
        return isinstance(y, list) and len(x) == len(y) and all(same(a, b) for a, b in zip(x, y))
    if type(x) is not type(y):
        return False
    # Products before sums, sums left to right, on values of order 1: within 1e-14.
    return x == y if type(x) is int else abs(x - y) <= 1e-14
