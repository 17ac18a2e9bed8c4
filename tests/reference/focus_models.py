"""The model-based focus score in numpy/scipy, shared by the tests and the benchmark: three
TensorFlow Lite interpreters driven directly (input reshaped to the model's shape and cast to
float32), the ratio calibration with numpy.nanmean, the percentile rank of the low-beta
value, the blend, the easing low-pass as scipy.signal.lfilter carrying its state, the boost
and the mean of the last five scores. `branches` counts which way each decision went, so a
test can show that its data reached every branch."""
import collections

import numpy as np
from scipy.signal import butter, lfilter, lfilter_zi

from reference.focus_score import calculate_score


def make_interpreter(model_path):
    try:
        from ai_edge_litert.interpreter import Interpreter
    except ImportError:  # pragma: no cover - LiteRT is a runtime dependency
        import tensorflow as tf
        Interpreter = tf.lite.Interpreter
    interp = Interpreter(model_path=str(model_path))
    interp.allocate_tensors()
    return interp


def run_interpreter(interp, x):
    """The interpreter's first output for x reshaped to its first input's shape."""
    detail = interp.get_input_details()[0]
    interp.set_tensor(detail["index"], np.asarray(x).reshape(detail["shape"]).astype(np.float32))
    interp.invoke()
    return interp.get_tensor(interp.get_output_details()[0]["index"])


def drive(model_path):
    """A function of one input running the model at model_path, as a calculator's model."""
    interp = make_interpreter(model_path)
    return lambda x: run_interpreter(interp, x)


class RatioCalibration:
    """The three band-ratio references over the first seven windows, and the blended score."""

    def __init__(self):
        self.i_segment = 2
        self.acc = ([], [], [])
        self.refs = None

    def test(self, score, ratios):
        if 2 <= self.i_segment <= 14:
            self.i_segment += 2
            for lst, r in zip(self.acc, ratios):
                lst.append(r)
            self.refs = [np.nanmean(lst) for lst in self.acc]
            percent = 70
        else:
            percent = 100
        subs = [calculate_score(r, ref, percent) for r, ref in zip(ratios, self.refs)]
        return 0.5 * score + 0.5 * ((subs[0] + subs[1] + subs[2]) / 3)


class ModelFocusReference:
    """Focus_Calculator_v2.calculate_focus_score from the feature maker's outputs on:
    `models` are three callables (sequence -> output array), `feature_maker` offers
    feature_calc and imu_feature_calc, `table` is the percentile table."""

    def __init__(self, models, feature_maker, table):
        self.models = models
        self.maker = feature_maker
        self.table = list(table)
        self.eeg, self.imu, self.betas, self.flags = [], [], [], [False]
        self.ratios = None
        self.calibration = RatioCalibration()
        self.epoch_count = 0
        self.prev = -1
        self.history = []
        self.b, self.a = butter(1, 0.01, btype="low", fs=0.5)
        self.zi = None
        self.branches = collections.Counter()

    def buffer(self, eeg, imu):
        col, ratios, beta = self.maker.feature_calc(eeg)
        imu_col, flag = self.maker.imu_feature_calc(imu)
        self.flags.append(flag)
        self.eeg.append(col)
        self.imu.append(imu_col)
        self.betas.append(beta)
        self.ratios = ratios

    def sequences(self):
        both = np.array([np.concatenate((e, i), axis=0)
                         for e, i in zip(self.eeg[-5:], self.imu[-5:])])
        eeg = np.array(self.eeg[-5:])
        return both[..., 0], eeg[..., 0]

    def rank(self, beta):
        for i in range(101):
            if self.table[i] > beta:
                return i
        return 100

    def score(self, eeg, imu):
        self.epoch_count += 1
        self.buffer(eeg, imu)
        if len(self.eeg) < 5:
            return 40
        both, eeg_only = self.sequences()
        r1 = float(self.models[0](eeg_only)[0][1])
        r2 = float(self.models[1](eeg_only)[0][1])
        r3 = float(self.models[2](both)[0][1])
        p = r3 if self.prev == -1 else 0.5 * r3 + 0.5 * self.prev
        self.prev = p
        base = self.rank(self.betas[-1])
        self.branches[f"base {base}"] += 1
        s = self.calibration.test(base, self.ratios)
        if p >= 0.80:
            self.branches["weight 0.80"] += 1
            s = s * (1 - 0.80) + (p * 100) * 0.80
        else:
            self.branches["weight 0.70"] += 1
            s = s * (1 - 0.70) + (p * 100) * 0.70
        if self.flags[-1]:
            self.branches["moving"] += 1
            s = s * 0.9
        s = min(max(s, 0), 100) if s == s else s
        if self.epoch_count <= 6:
            s = 40
        if self.zi is None:
            self.zi = lfilter_zi(self.b, self.a) * s
            f = s
        else:
            y, self.zi = lfilter(self.b, self.a, [s], zi=self.zi)
            f = y[0]
        f = min(max(f, 0), 100) if f == f else f
        x = f / 100
        if x > 0.55:
            if r1 > 0.4 and r3 > 0.75:
                self.branches["boost 1"] += 1
                q = 0.75 + (x + r2 + r3) / 12
            else:
                self.branches["boost 2"] += 1
                q = 0.55 + (x + r2 + r3) / 15
            f = (0.85 * x + 0.15 * q) * 100
        self.history.append(f)
        if len(self.history) > 5:
            self.history.pop(0)
        return np.mean(self.history)
