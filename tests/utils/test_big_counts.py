"""Counts and rates beyond a C integer (window strides of 10**30 samples, rates of 2**63, a
column count of 2**63) give what the numpy/scipy steps give for the same Python numbers:
their result, or their error with its type and message, and the same warnings."""
import warnings

import numpy as np
import pytest

from reference import focus as focus_ref
from reference import sleep_spectra as spectra_ref
from reference.signals import eeg_like
from reference.spectra import band_powers as signal_tools_band_powers
from zyvratoolkit import reader
from zyvratoolkit.utils import feature_calc as fc
from zyvratoolkit.utils import feature_calc_focus as fcf
from zyvratoolkit.utils import signal_tools as st

FS = 125
EPOCH = eeg_like(seconds=30, fs=FS, seed=3)

# (name, our call, the numpy/scipy steps of the same call)
CASES = [
    ("psd windows, stride 10**30", lambda: fc.compute_psd_windows(EPOCH, FS, 30, 10**30),
     lambda: spectra_ref.compute_psd_windows(EPOCH, FS, 30, 10**30)),
    ("psd windows, 10-s windows, stride 10**30",
     lambda: fc.compute_psd_windows(EPOCH, FS, 10, 10**30),
     lambda: spectra_ref.compute_psd_windows(EPOCH, FS, 10, 10**30)),
    ("psd windows, window 10**30", lambda: fc.compute_psd_windows(EPOCH, FS, 10**30, 5),
     lambda: spectra_ref.compute_psd_windows(EPOCH, FS, 10**30, 5)),
    ("psd windows, window -10**30", lambda: fc.compute_psd_windows(EPOCH, FS, -10**30, 5),
     lambda: spectra_ref.compute_psd_windows(EPOCH, FS, -10**30, 5)),
    ("psd windows, stride -10**30", lambda: fc.compute_psd_windows(EPOCH, FS, 10, -10**30),
     lambda: spectra_ref.compute_psd_windows(EPOCH, FS, 10, -10**30)),
    ("spectrogram, window 2**63 s", lambda: fc.extract_spectrogram(EPOCH, FS, 2**63),
     lambda: spectra_ref.extract_spectrogram(EPOCH, FS, 2**63)),
    ("spectrogram, rate 2**63", lambda: fc.extract_spectrogram(EPOCH, 2**63),
     lambda: spectra_ref.extract_spectrogram(EPOCH, 2**63)),
    ("spectrogram, overlap 2**63 s", lambda: fc.extract_spectrogram(EPOCH, FS, 1.28, 2**63),
     lambda: spectra_ref.extract_spectrogram(EPOCH, FS, 1.28, 2**63)),
    ("feature_calc band powers, rate 2**63", lambda: fc.compute_band_powers(EPOCH, 2**63),
     lambda: spectra_ref.compute_band_powers(EPOCH, 2**63)),
    ("signal_tools band powers, rate 2**63", lambda: st.compute_band_powers(EPOCH, 2**63),
     lambda: signal_tools_band_powers(EPOCH, 2**63)),
    ("signal_tools band powers, rate -2**70", lambda: st.compute_band_powers(EPOCH, -2**70),
     lambda: signal_tools_band_powers(EPOCH, -2**70)),
    ("focus EOG values, rate 2**63", lambda: fcf.compute_eog_features(EPOCH[:250], 2**63),
     lambda: focus_ref.eog_features(EPOCH[:250], 2**63)),
    ("focus EMG values, rate 2**63", lambda: fcf.get_emg_epoch_features(EPOCH[:250], 2**63),
     lambda: focus_ref.emg_features(EPOCH[:250], 2**63)),
]


def outcome(call):
    """('returns', value) or ('raises', type, message), with the user warnings issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returns", call())
        except Exception as e:  # noqa: BLE001 - whatever is raised is compared
            result = ("raises", type(e), str(e))
    shown = [str(w.message) for w in caught if w.category is UserWarning]
    return result, shown


@pytest.mark.parametrize("name,ours,steps", CASES, ids=[c[0] for c in CASES])
def test_counts_beyond_a_c_integer_behave_as_the_numpy_steps(name, ours, steps):
    (got, got_warnings), (want, want_warnings) = outcome(ours), outcome(steps)
    assert got_warnings == want_warnings
    assert got[0] == want[0], (got, want)
    if want[0] == "raises":
        assert got == want
    else:
        # Spectra of the same samples: sums of a few thousand terms in another order.
        np.testing.assert_allclose(np.asarray(got[1], dtype=float),
                                   np.asarray(want[1], dtype=float), rtol=1e-9, atol=1e-12)
        assert np.shape(got[1]) == np.shape(want[1])


@pytest.mark.parametrize("channel", [2**62, 2**63, 2**64, 10**30])
def test_create_mm_with_more_columns_than_an_array_may_have(tmp_path, channel):
    path = tmp_path / "eeg.dat"
    np.arange(12.0).tofile(path)
    # create_mm's steps: every value as float64, no whole row, reshaped to (0, channel).
    with pytest.raises(ValueError) as numpy_error:
        np.fromfile(path)[:0].reshape(0, channel)
    with pytest.raises(ValueError) as error:
        reader.create_mm(str(path), channel)
    assert str(error.value) == str(numpy_error.value)
