"""The model-based focus score of a recorded session: about 20 s recorded from the simulated
headband by a user's script in a process of its own, read back with load_experiment, and its
consecutive two-second EEG and IMU windows scored by a calculator built from the encrypted
stand-ins, beside the numpy/scipy reference fed by a second FocusFeatureCalc and the
interpreters driven directly, window by window."""
import numpy as np

from fixtures.focus_next_models import (focus_next, focus_next_family,  # noqa: F401
                                        focus_next_standins, private_tmp)
from models.standins import FOCUS_TFLITE_MODELS
from reference.focus_models import ModelFocusReference, make_interpreter, run_interpreter
from test_live_session import finish, session_folder, start

WINDOWS = 10  # 20 s: four warm-up windows, two held at 40, four scored from the models
EEG_WINDOW, IMU_WINDOW = 250, 100  # two seconds at 125 Hz and at 50 Hz

# The script stops once the session holds the samples of the windows, however long the
# machine takes to get there (the deadline only bounds a hang), so the count never depends on
# the load.
SCRIPT = f"""
deadline = time.monotonic() + 240
while time.monotonic() < deadline:
    raw = streamer.DATA["RAW"]
    eeg, imu = raw["EEG"], raw["IMU"]
    if (eeg is not None and imu is not None and len(eeg) >= {WINDOWS * EEG_WINDOW}
            and len(imu) >= {WINDOWS * IMU_WINDOW}):
        break
    time.sleep(0.25)
streamer.stop()
"""

# Both sides compute the features with the package's own extractor on the same windows and
# hand the models the same float32 sequences, so only the score's few dozen float64
# operations and one first-order filter step per window can round differently: 1e-9 relative
# leaves a wide margin.
RTOL = 1e-9


def drive(path):
    interpreter = make_interpreter(path)
    return lambda x: run_interpreter(interpreter, x)


def test_a_recorded_session_scored_window_by_window(sim_headband, focus_next_family, focus_next,
                                                    tmp_path):
    from zyvratoolkit import reader
    from zyvratoolkit.utils.feature_calc_focus import FocusFeatureCalc
    from zyvratoolkit.utils.params import BETA_PERCENTILE_VALUES

    proc = start(SCRIPT, sim_headband.name, tmp_path / "data", focus_next_family.resources.key)
    status, lines, err = finish(proc, timeout=400)
    assert status == 0, err
    record = reader.load_experiment(session_folder(lines))
    eeg, imu = record["DATA"]["RAW"]["EEG"], record["DATA"]["RAW"]["IMU"]
    assert eeg.shape[1] == 6 and imu.shape[1] == 3
    assert len(eeg) >= WINDOWS * EEG_WINDOW and len(imu) >= WINDOWS * IMU_WINDOW

    calc = focus_next.Focus_Calculator_v2()
    ref = ModelFocusReference([drive(focus_next_family.plain[n]) for n in FOCUS_TFLITE_MODELS],
                              FocusFeatureCalc(), BETA_PERCENTILE_VALUES)
    scores = []
    for k in range(WINDOWS):
        # Channels by samples, as the states calculator hands the EEG over; the IMU window as
        # the session holds it, samples by axes.
        e = eeg[EEG_WINDOW * k:EEG_WINDOW * (k + 1)].T
        i = imu[IMU_WINDOW * k:IMU_WINDOW * (k + 1)]
        got, want = calc.calculate_focus_score(e, i), ref.score(e, i)
        np.testing.assert_allclose(got, want, rtol=RTOL, err_msg=f"window {k + 1}")
        scores.append(got)

    assert scores[:4] == [40] * 4 and all(type(s) is int for s in scores[:4])
    assert all(isinstance(s, float) and 0 <= s <= 100 for s in scores[4:])
    assert calc.epoch_count == WINDOWS and calc.session == WINDOWS - 4
    # The models ran on every scored window: the smoothed prediction of both sides agrees.
    np.testing.assert_allclose(calc.prev_model_score, ref.prev, rtol=RTOL)
    assert 0 < calc.prev_model_score < 1
    # The same extractor on the same windows: the buffered rows are the same numbers.
    assert len(calc.focus_eeg_features_list) == len(ref.eeg)
    for ours, theirs in zip(calc.focus_eeg_features_list, ref.eeg):
        np.testing.assert_array_equal(ours, theirs)
    assert len(calc.focus_imu_features_list) == len(ref.imu)
    for ours, theirs in zip(calc.focus_imu_features_list, ref.imu):
        np.testing.assert_array_equal(ours, theirs)
    assert [bool(f) for f in calc.distracted_imu_list] == [bool(f) for f in ref.flags]
    np.testing.assert_array_equal(calc.mean_betas, ref.betas)
    assert calc.i_segment == ref.calibration.i_segment == 2 + 2 * (WINDOWS - 4)
