"""A Python edition of the sleep onset analyser's per-epoch work (the epoch inputs, the model
runs, the fusion of their results and the onset latch), written from its description, for the
tests and the benchmarks. It drives whatever staging object and model wrappers it is given,
so it can run beside the package on the same scripted or stand-in models."""
import math

import numpy as np

from reference.onset_inputs import (compute_hr_features, compute_imu_features,
                                    compute_spo2_features)

POSTURE_IDS = {"movement": -3, "head dropped": -2, "upright": -1, "prone": 0, "supine": 1,
               "left": 2, "right": 3}
PPG_IMU_ORDER = (1, 6, 10, 12, 4, 8, 7, 3, 2, 9, 11, 5)


def posture_mapping(labels):
    ids = [POSTURE_IDS[p] for p in labels]
    return [1] * (90 - len(ids)) + ids if len(ids) < 90 else ids[-90:]


def fit(series, pad, n=36):
    series = list(series)
    return [pad] * (n - len(series)) + series if len(series) < n else series[-n:]


def fit_repeating(series, n=36):
    series = list(series)
    return [series[0]] * (n - len(series)) + series if len(series) < n else series[-n:]


def embedding(e):
    return [e / 1200] + [math.cos((e * math.pi) / p) for p in (30, 60, 90, 120, 150)]


def top(p):
    return p.index(max(p))


def first_row(result):
    """The first row as floats; None for no result and for a row with a value not finite."""
    if result is None:
        return None
    row = [float(v) for v in np.asarray(result[0]).tolist()]
    return row if all(math.isfinite(v) for v in row) else None


def renormalise(p):
    total = sum(p)
    return [x / total for x in p]


class OnsetTranscription:
    """The analyser's state and its per-epoch method, on the given staging and models."""

    def __init__(self, sleep_bundle, imu_model, imu_sleep_scoring_model, ppg_imu_kova_model,
                 ppg_imu_model, features=None):
        self.sleep_bundle = sleep_bundle
        self.imu_model = imu_model
        self.imu_sleep_scoring_model = imu_sleep_scoring_model
        self.ppg_imu_kova_model = ppg_imu_kova_model
        self.ppg_imu_model = ppg_imu_model
        self.hr_features, self.spo2_features, self.imu_features = features or (
            compute_hr_features, compute_spo2_features, compute_imu_features)
        self.list_kova, self.list_sleep_stage, self.list_probability = [], [], []
        self.list_kova_with_imu, self.list_sleep_stage_with_imu = [], []
        self.list_probability_with_imu = []
        self.epoch = 0
        self.is_onset = False
        self.consecutive_sleep_count = 0
        self.inputs = None  # the last epoch's model inputs, by model

    def check_sleep_onset(self, sleep_stage):
        if self.is_onset:
            return True
        if sleep_stage > 0:
            self.consecutive_sleep_count += 1
            if self.consecutive_sleep_count >= 8:
                self.is_onset = True
                return True
            return False
        self.consecutive_sleep_count = 0
        return False

    # ---- epoch inputs and model runs ----------------------------------------------------------

    def model_inputs(self, all_states, e):
        w_spo2 = fit(all_states.get("array__spo2"), 95)
        w_hr = fit(all_states.get("array__hr"), 80)
        w_posture = posture_mapping(all_states.get("array__posture"))
        emb = embedding(e)
        movement = fit(all_states.get("array__movement"), 0.0)
        keep = [s for s in all_states.get("array__r_spec") if s.shape != (0, 125)]
        r_spec = fit_repeating(keep)
        keep = [s for s in all_states.get("array__ir_spec") if s.shape != (0, 125)]
        ir_spec = fit_repeating(keep)
        x_spec = fit_repeating(all_states.get("array__x_spec"))
        y_spec = fit_repeating(all_states.get("array__y_spec"))
        z_spec = fit_repeating(all_states.get("array__z_spec"))
        rr = fit(all_states.get("array__breath_rate"), 0.0)
        wrong_spo2 = sum(1 for v in w_spo2 if v < 50)
        spo2_array = np.expand_dims(np.stack([w_spo2]), -1)
        hr_array = np.expand_dims(np.stack([w_hr]), -1)
        posture_array = np.stack([w_posture])
        time_array = np.stack([emb])
        movement_array, rr_array = np.stack([movement]), np.stack([rr])
        spectra = [np.stack([s]) for s in (r_spec, ir_spec, x_spec, y_spec, z_spec)]
        r_a, ir_a, x_a, y_a, z_a = spectra
        epoch_feature = (self.hr_features(w_hr) + self.spo2_features(w_spo2)
                         + self.imu_features(movement) + self.imu_features(rr))
        feature_batch = np.stack([epoch_feature])
        imu_feature_batch = np.stack([self.imu_features(rr) + self.imu_features(movement)])
        by_number = [spo2_array, hr_array, posture_array, time_array, movement_array, r_a, ir_a,
                     x_a, y_a, z_a, rr_array, feature_batch]
        return wrong_spo2, {
            "imu": [posture_array, movement_array, rr_array, time_array],
            "imu_scoring": [z_a, y_a, x_a, imu_feature_batch, time_array, movement_array,
                            posture_array, rr_array],
            "ppg_wake": [time_array, movement_array, posture_array, hr_array, spo2_array,
                         rr_array],
            "ppg_scoring": [by_number[i - 1] for i in PPG_IMU_ORDER],
        }, (r_spec, ir_spec, x_spec, y_spec, z_spec)

    def process(self, eeg, all_states):
        sqc_scores = all_states.get("sqc_scores_lf_otel_rf_oter")
        _, eeg_kova, eeg_probability = self.sleep_bundle.get_prediction(eeg, self.epoch,
                                                                        sqc_scores)
        self.epoch += 1
        wrong_spo2, inputs, self.spec_lists = self.model_inputs(all_states, self.epoch)
        self.inputs = inputs
        rows = [first_row(self.imu_model.predict(inputs["imu"])),
                first_row(self.imu_sleep_scoring_model.predict(inputs["imu_scoring"])),
                first_row(self.ppg_imu_kova_model.predict(inputs["ppg_wake"])),
                first_row(self.ppg_imu_model.predict(inputs["ppg_scoring"]))]
        self.fuse(eeg_kova, eeg_probability, wrong_spo2, *rows)

    # ---- fusion -------------------------------------------------------------------------------

    def blend(self, w_now, now, w_last):
        if not self.list_kova:
            return now
        return w_now * now + w_last * self.list_kova[-1]

    def record(self, kova, stage, probs, kova_imu=None, stage_imu=None):
        self.list_kova.append(kova)
        self.list_kova_with_imu.append(kova if kova_imu is None else kova_imu)
        self.list_sleep_stage.append(stage)
        self.list_sleep_stage_with_imu.append(stage if stage_imu is None else stage_imu)
        self.list_probability.append(probs)
        self.list_probability_with_imu.append(probs)

    def fuse(self, eeg_kova, p, wrong_spo2, imu_wake, imu_scoring, ppg_wake, ppg_scoring):
        """Returns the branch taken."""
        if wrong_spo2 != 0:
            ppg_wake = ppg_scoring = None
        compare_kova = 0.4
        if imu_wake is not None:
            if eeg_kova != -1 and p is not None:
                if not isinstance(p, list):
                    p = p.tolist()
                index = top(p)
                if index > 0:
                    prob = p[index]
                    if prob > 0.85:
                        compare_kova = 0.01 if self.is_onset else 0.2
                    elif prob > 0.78:
                        compare_kova = 0.03 if self.is_onset else 0.3
                    elif prob > 0.7:
                        compare_kova = 0.05 if self.is_onset else 0.35
                    else:
                        compare_kova = 0.1 if self.is_onset else 0.4
            else:
                compare_kova = 0.1 if self.is_onset else 0.4
            if imu_wake[1] < compare_kova:
                w0, w1 = imu_wake[0], imu_wake[1]
                base = eeg_kova if eeg_kova != -1 else 0.01
                if self.list_kova:
                    current = 0.65 * w1 + 0.3 * self.list_kova[-1] + 0.05 * base
                else:
                    current = w1 + 0.05 * base
                self.check_sleep_onset(0)
                self.record(current, 0, [w0, w1, w1, w1])
                return "imu_wake"
        if eeg_kova != -1:
            current = self.blend(0.7, eeg_kova, 0.3)
            if not isinstance(p, list):
                p = p.tolist()
            stage = top(p)
            onset = self.check_sleep_onset(stage)
            if stage in (3, 2) and not onset:
                stage = 0
                p[0] = max(p[0], 0.6)
                p[3] = min(p[3], 0.2)
                p[2] = min(p[2], 0.2)
                p = renormalise(p)
                current = 0.5 * current
            elif stage == 1 and onset and p[3] > 0.1 and self.list_sleep_stage[-1] == 3:
                stage = 3
                p[0] = min(p[0], 0.2)
                p[3] = max(2 * p[3], 0.6)
                p[2] = min(p[2], 0.2)
                p = renormalise(p)
            elif stage == 1 and not onset and current < 0.55 and p[1] < 0.7:
                stage = 0
                p[0] = max(p[0], 0.6)
                p[3] = min(p[3], 0.2)
                p[1] = min(p[1], 0.2)
                p = renormalise(p)
            self.record(current, stage, p)
            return "eeg_staging"
        if ppg_wake is not None:
            q0, q1 = ppg_wake[0], ppg_wake[1]
            if q1 < (0.01 if self.is_onset else 0.3):
                current = self.blend(0.4, q1, 0.6)
                self.check_sleep_onset(0)
                self.record(current, 0, [q0, q1, q1, q1])
                return "ppg_wake"
        if ppg_scoring is not None and ppg_wake is not None:
            current = self.blend(0.6, ppg_wake[1], 0.4)
            s = ppg_scoring
            stage = top(s)
            onset = self.check_sleep_onset(stage)
            if stage in (3, 2) and not onset:
                stage = 0
                s[0] = max(s[0], 0.6)
                s[3] = min(s[3], 0.2)
                s[2] = min(s[2], 0.2)
                s = renormalise(s)
            self.record(current, stage, s)
            return "ppg_staging"
        fill = self.list_kova[-1] if self.list_kova else 0
        if imu_scoring is not None and imu_wake is not None:
            current = self.blend(0.6, imu_wake[1], 0.4)
            self.record(fill, -1, imu_scoring, current, top(imu_scoring))
            return "imu_staging"
        self.record(fill, -1, [0.6, 0.2, 0.1, 0.1])
        return "fill"
