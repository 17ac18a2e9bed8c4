"""The focus score of a recorded session: about 20 s from the simulated headband, recorded by
a user's script in a process of its own, read back with load_experiment and scored window by
window by a calculator built from the stand-in resources, beside the numpy/scipy reference
driven with a twin cleaner fitted on the same reference."""
import numpy as np
import pytest

from fixtures.focus_models import focus, focus_resources, focus_standins, private_tmp  # noqa: F401
from reference.focus_score import FocusReference, sigmoid_model
from user_scripts import EEG_WINDOW, WINDOWS
from zyvratoolkit import reader


def test_a_recorded_session_scores_as_the_reference(live_recording, focus, focus_resources,
                                                    capsys):
    eeg = reader.load_experiment(live_recording)["DATA"]["RAW"]["EEG"]
    assert len(eeg) >= WINDOWS * EEG_WINDOW  # enough windows for the model to run

    standins, _ = focus_resources
    calc = focus.Focus_Calculator()
    capsys.readouterr()
    twin = focus.ASR(fs=125, window_len_s=0.5)
    twin.fit(standins.reference)
    ref = FocusReference(twin.transform, sigmoid_model(standins.params["lstm_model_v0.h5"]),
                         standins.table)
    for k in range(WINDOWS):
        window = eeg[EEG_WINDOW * k:EEG_WINDOW * (k + 1)].T
        assert window.shape == (6, EEG_WINDOW)
        # The model's output is float32 and enters the score times 30 or 40: 1e-6.
        assert calc.get_focus(window) == pytest.approx(ref.get_focus(window), rel=1e-6), k
    # Band vectors of the recorded rows: filtfilt, fft and simpson to rounding.
    np.testing.assert_allclose(np.array(calc.power_alls), np.array(ref.power_alls), rtol=1e-9)
    assert (calc.cntNAN, calc.i_segment) == (ref.cntNAN, ref.i_segment)
    assert np.shape(calc.focus_scores[-1]) == (1, 1)
    # The calibration lines, the percentile exactly and the mean sub-score to rounding.
    ours = [line.split("; score_update: ") for line in capsys.readouterr().out.splitlines()
            if line.startswith("score: ")]
    theirs = [line.split("; score_update: ") for line in ref.lines]
    assert [a for a, _ in ours] == [a for a, _ in theirs] and len(theirs) == 7
    np.testing.assert_allclose([float(b) for _, b in ours], [float(b) for _, b in theirs],
                               rtol=1e-9)
