"""The focus module's load and its band powers (relative and in dB, with and without the
band-pass) against numpy/scipy: scipy.fft, fftfreq, scipy.integrate.simpson and filtfilt
of butter(1, ...)."""
import warnings

import numpy as np
import pytest
from scipy.signal import butter

from reference.signals import eeg_like
from reference.focus import band_powers as reference
from reference.focus import power_calculation as reference_power_calculation
from zyvratoolkit.STATE.algorithms import sleep_helpers
from zyvratoolkit.utils import SlidingFilters, asr_reduced, model_store, params, signal_tools
from zyvratoolkit.utils import feature_calc_focus as fcf

FS = 125
FOCUS_EDGES = [2, 4, 8, 12, 20, 30, 45]
# The FFT and the order-1 IIR passes differ from scipy's by rounding only; a relative power
# is a ratio of well-conditioned sums (all terms positive), so 1e-8 leaves ample margin.
RTOL = 1e-8


@pytest.fixture(scope="module")
def recording():
    return eeg_like(seconds=40, fs=FS, seed=11)


def public(mod):
    return [n for n in vars(mod) if not n.startswith("_")]


def test_load_binds_names_in_order_and_keeps_signal_tools_filters():
    expected = ["np", "requests", "copy", "butter", "hilbert"]
    expected += public(params) + public(SlidingFilters) + ["ASR"] + public(signal_tools)
    expected += ["EncryptedLoader", "preprocess_data_online", "enc_loader", "FILTER_PADDING_S",
                 "MIN_FFT_MAG", "compute_band_powers", "power_calculation",
                 "get_saccade_features", "compute_eog_features", "preprocess_emg",
                 "get_emg_epoch_features", "compute_pac"]
    # A rebound name keeps the place of its first binding, as in a module dictionary.
    ordered = list(dict.fromkeys(expected))
    names = public(fcf)
    assert names[:len(ordered)] == ordered
    for name in ("butter_bandpass_filter", "notch_filter", "butter_highpass_filter"):
        assert getattr(fcf, name) is getattr(signal_tools, name)
    assert fcf.compute_band_powers is not signal_tools.compute_band_powers
    assert fcf.preprocess_emg is not signal_tools.preprocess_emg
    assert fcf.ASR is asr_reduced.ASR
    assert fcf.EncryptedLoader is model_store.EncryptedLoader
    assert fcf.preprocess_data_online is sleep_helpers.preprocess_data_online
    assert isinstance(fcf.enc_loader, model_store.EncryptedLoader)
    assert fcf.enc_loader.tmp_paths == []
    assert fcf.MIN_FFT_MAG == 1e-7 and type(fcf.MIN_FFT_MAG) is float
    assert fcf.FILTER_PADDING_S == 0 and type(fcf.FILTER_PADDING_S) is int
    import requests
    from scipy.signal import hilbert
    assert fcf.requests is requests and fcf.hilbert is hilbert and fcf.butter is butter


# The band-pass needs its upper edge below fs/2, so the muscle band up to 62.5 Hz goes
# without it.
BAND_CASES = [(bands, use_butter_filter)
              for bands in ([0.5, 4, 8, 13], FOCUS_EDGES, [12, 20]) for use_butter_filter in
              (False, True)] + [([10, 62.5], False)]


@pytest.mark.parametrize("n", [125, 250, 251, 3750])
@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("bands,use_butter_filter", BAND_CASES)
def test_band_powers_match_reference(recording, n, normalize, use_butter_filter, bands):
    datum = recording[1000:1000 + n].copy()
    before = datum.copy()
    ours = fcf.compute_band_powers(datum, FS, bands, normalize, use_butter_filter)
    assert isinstance(ours, list) and all(isinstance(v, np.float64) for v in ours)
    np.testing.assert_allclose(ours, reference(datum, FS, bands, normalize, use_butter_filter),
                               rtol=RTOL)
    np.testing.assert_array_equal(datum, before)


def test_defaults_and_keywords(recording):
    datum = recording[:250]
    np.testing.assert_allclose(fcf.compute_band_powers(datum, FS), reference(datum, FS),
                               rtol=RTOL)
    by_keyword = fcf.compute_band_powers(datum=datum, fs=FS, bands=[12, 20], normalize=False,
                                         use_butter_filter=True)
    np.testing.assert_allclose(by_keyword, reference(datum, FS, [12, 20], False, True),
                               rtol=RTOL)
    assert fcf.compute_band_powers.__doc__.startswith(
        "compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True, "
        "use_butter_filter=False)")


@pytest.mark.parametrize("n", [125, 250, 251, 3750])
def test_power_calculation_matches_reference(recording, n):
    datum = recording[2000:2000 + n]
    bands, ratios = fcf.power_calculation(datum, FS)
    ref_bands, ref_ratios = reference_power_calculation(datum, FS)
    assert bands.dtype == np.float64 and bands.shape == (13,)
    assert ratios.dtype == np.float64 and ratios.shape == (3,)
    np.testing.assert_allclose(bands, ref_bands, rtol=RTOL)
    np.testing.assert_allclose(ratios, ref_ratios, rtol=RTOL)
    assert bands[8] == ratios[0]


def test_zeros_give_nan_relative_and_floor_in_db():
    zeros = np.zeros(250)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        relative = fcf.compute_band_powers(zeros, FS)
        bands, ratios = fcf.power_calculation(zeros, FS)
    assert np.isnan(relative).all() and len(relative) == 3
    assert fcf.compute_band_powers(zeros, FS, normalize=False) == [-70.0, -70.0, -70.0]
    assert np.isnan(bands).all() and np.isnan(ratios).all()


def test_nan_stays_nan_in_db(recording):
    datum = recording[:250].copy()
    datum[7] = np.nan
    assert np.isnan(fcf.compute_band_powers(datum, FS, normalize=False)).all()


def test_edge_cases(recording):
    datum = recording[:250]
    assert fcf.compute_band_powers(datum, FS, [10]) == []
    # One bin (8 Hz on the 0.5 Hz grid): its integral is 0.
    assert fcf.compute_band_powers(datum, FS, [7.9, 8.1]) == [0.0]
    assert fcf.compute_band_powers(datum, FS, [7.9, 8.1], normalize=False) == [-70.0]
    with pytest.raises(IndexError):
        fcf.compute_band_powers(datum, FS, [])
    with pytest.raises(IndexError):
        fcf.compute_band_powers(datum, FS, [], use_butter_filter=True)
    # The kept bins stop below fs/2: the bin at 62.5 Hz of an even length is never kept, so a
    # band from 62.2 Hz holds no bin.
    with pytest.raises(ValueError):
        fcf.compute_band_powers(datum, FS, [62.2, 62.5])


def test_band_pass_is_looked_up_in_the_module(recording, monkeypatch):
    seen = []

    def spy(data, low, high, fs):
        seen.append((low, high, fs))
        return signal_tools.butter_bandpass_filter(data, low, high, fs)

    monkeypatch.setattr(fcf, "butter_bandpass_filter", spy)
    fcf.power_calculation(recording[:250], FS)
    assert seen == [(2, 45, FS)]
