"""What loading feature_calc and feature_calc_kova gives their users beyond the name table of
tests/test_surface.py: the decibel edition of compute_band_powers wherever the name is relayed,
one default edge list per function and argument handling (a second initialisation: the
second-initialisation column of tests/test_surface.py)."""
import inspect

import numpy as np
import pytest

from reference.signals import eeg_like
from zyvratoolkit.utils import feature_calc as fc
from zyvratoolkit.utils import feature_calc_kova as fk
from zyvratoolkit.utils import signal_tools as st

X = eeg_like(seconds=30, fs=125, seed=31)


def test_compute_band_powers_is_this_modules_edition_everywhere_it_is_relayed():
    assert fc.compute_band_powers is not st.compute_band_powers
    assert fk.compute_band_powers is fc.compute_band_powers
    ns = {}
    exec("from zyvratoolkit.utils.feature_calc import *", ns)
    assert ns["compute_band_powers"] is fc.compute_band_powers
    # The decibel floor shows the edition: signal_tools returns the plain integral 0.
    edges = [10 + 1 / 60, 10 + 1 / 20]
    assert ns["compute_band_powers"](X, 125, edges, False) == [-70.0]
    assert st.compute_band_powers(X, 125, edges, False) == [0.0]


def test_min_fft_mag_and_library_names():
    import scipy.integrate
    assert fc.MIN_FFT_MAG == 1e-7 and type(fc.MIN_FFT_MAG) is float
    assert fk.simps is scipy.integrate.simpson is fc.simps


def test_default_edge_lists_are_left_as_they_are():
    # The defaults are created once; a caller's list is never changed either.
    bands = [0.5, 4, 8, 13]
    first = fc.compute_band_powers(X, 125)
    fc.compute_psd_windows(X, 125, bands=bands)
    fc.compute_band_powers(X, 125, bands)
    assert bands == [0.5, 4, 8, 13]
    assert fc.compute_band_powers(X, 125) == first
    assert fc.compute_psd_windows(X, 125).shape == (5, 3)


@pytest.mark.parametrize("call", [
    lambda: fc.extract_spectrogram(X),
    lambda: fc.extract_spectrogram(X, 125, 1.28, 0.28, False, True, 1),
    lambda: fc.compute_psd_windows(X, 125, window=10),
    lambda: fc.compute_band_power_ratios(X),
    lambda: fc.compute_band_power_ratios1(X, 125, 0, 1),
    lambda: fc.compute_z_ratio(datum=X),
    lambda: fc.compute_fft(X),
    lambda: fc.compute_sleep_scoring_eeg_features(X, 125, 1),
    lambda: fc.get_emg_epoch_features(X, X, None),
    lambda: fc.get_saccade_features(X),
    lambda: fc.compute_eog_features(X, fs=125, extra=1),
    lambda: fc.power_calculation(X, 125, 1),
    lambda: fk.get_kova_emg_epoch_features(X),
], ids=lambda c: None)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_are_accepted():
    np.testing.assert_array_equal(
        fc.compute_sleep_scoring_eeg_features(datum=X, fs=125),
        fc.compute_sleep_scoring_eeg_features(X, 125))
    np.testing.assert_array_equal(fk.get_kova_emg_epoch_features(emg_epoch_data=X, fs=125),
                                  fk.get_kova_emg_epoch_features(X, 125))
    np.testing.assert_array_equal(
        fc.get_emg_epoch_features(emg_epoch_data=None, windowed_emg_data=X, bp_prev=None,
                                  fs=125)[0],
        fc.get_emg_epoch_features(None, X, None, 125)[0])


def test_warnings_point_at_the_callers_line():
    # As numpy's and scipy's own warnings do, so "once per location" filters work.
    with pytest.warns((RuntimeWarning, UserWarning)) as caught:
        line = inspect.currentframe().f_lineno + 1
        fc.compute_band_powers(np.zeros(250), 125)
        fc.extract_spectrogram(X[:100], 125)
    assert [(w.filename, w.lineno) for w in caught] == (
        [(__file__, line)] * 3 + [(__file__, line + 1)])
