"""SleepBundle's module namespace and construction: names bound in load order, the cleaner
fitted on the reference and given its fixed starting state, and four lists of six independent
filter chains (scipy's designs and starting states) plus one DC prefilter per headband
channel."""
import copy
import logging
import random

import numpy as np
import pytest
import scipy
from scipy import signal

from reference.filter_accuracy import steady_state_rtol
from reference.quality import ScriptedModel
from reference.signals import eeg_like
from reference.staging import component_designs

FS = 125

ASR_STATE = np.array([
    [-13.6245641, -9.18920516, 11.3899176, -0.16528963, -2.54927488, -0.904361965,
     0.581489208, 2.78300542],
    [-7.30431963, -6.52025975, 7.02663079, -0.074312371, -1.61253092, -0.413185455, 0.1804679,
     1.84044027],
    [-54.1483588, 87.9026234, -37.0606815, -2.67553239, 21.8614727, -22.9284688, 16.8572296,
     -7.42046876],
    [-33.764248, 54.4984086, -26.2711689, 2.11929325, 17.9380147, -18.6804791, 9.94898538,
     -4.02848403],
])


@pytest.fixture
def bundle(sb):
    return sb.SleepBundle(ScriptedModel())


def test_namespace_binds_the_imported_names(sb):
    from tqdm.notebook import tqdm

    from zyvratoolkit.STATE.algorithms import sleep_helpers
    from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import Sleep_Stage_Nets
    from zyvratoolkit.utils import (asr_reduced, channel_pick, feature_calc, model_store,
                                    params, quality_check)
    assert sb.copy is copy and sb.logging is logging and sb.random is random
    assert sb.scipy is scipy and sb.scipy.signal is signal and sb.tqdm is tqdm
    assert sb.ASR is asr_reduced.ASR
    assert sb.WindowFilter is not None and sb.DCBlockingFilter is not None
    for name in ("is_epoch_signal_bad", "clip_signal", "preprocess_emg"):
        assert getattr(sb, name) is getattr(channel_pick, name)
    for name in ("compute_sleep_scoring_eeg_features", "compute_eog_features",
                 "get_emg_epoch_features", "extract_spectrogram"):
        assert getattr(sb, name) is getattr(feature_calc, name)
    assert sb.get_sqc is quality_check.get_sqc and sb.get_sqc_epoch is quality_check.get_sqc_epoch
    assert sb.Sleep_Stage_TFLite_Self_Norm is Sleep_Stage_Nets.Sleep_Stage_TFLite_Self_Norm
    assert sb.preprocess_data_online is sleep_helpers.preprocess_data_online
    assert sb.eeg_channel_names == params.eeg_channel_names
    assert sb.EncryptedLoader is model_store.EncryptedLoader
    assert isinstance(sb.enc_loader, model_store.EncryptedLoader)
    assert sb.NUM_CHANNELS == 6 and sb.np is np


def test_class_methods_in_order(sb):
    methods = [k for k in vars(sb.SleepBundle) if callable(vars(sb.SleepBundle)[k])]
    assert methods == ["__init__", "_initialize_filters", "get_prediction", "_process_channels",
                       "_process_channel_data", "_compute_rem_features",
                       "_compute_dominant_frequency", "_compute_burst_duration",
                       "_compute_burst_frequency", "_calculate_channel_weight",
                       "_calculate_snr", "_calculate_stability", "_apply_temporal_smoothing"]
    assert sb.SleepBundle.__bases__ == (object,)


def test_constructor_defaults_are_the_decrypted_resources(sb, staging):
    model_path, reference_path = sb.enc_loader.tmp_paths[-2:]
    assert model_path.endswith(".tflite") and reference_path.endswith(".npy")
    with open(model_path, "rb") as f:
        assert f.read() == staging.network_bytes
    np.testing.assert_array_equal(np.load(reference_path), staging.reference)


def test_attributes_in_order(bundle, staging):
    assert list(vars(bundle)) == ["sqc_model", "reference_data", "model", "hw_ver", "fs", "asr",
                                  "eeg_filters", "eog_filters", "emg_filters", "check_filters",
                                  "prefilters"]
    assert bundle.hw_ver == "x8" and bundle.fs == 125
    np.testing.assert_array_equal(bundle.reference_data, staging.reference)
    assert not hasattr(bundle, "prev_probs") and not hasattr(bundle, "rem_features")
    assert type(bundle.model).__name__ == "Sleep_Stage_TFLite_Self_Norm"


def test_cleaner_is_fitted_then_given_the_fixed_state(bundle, staging):
    from zyvratoolkit.utils.asr_reduced import ASR
    assert isinstance(bundle.asr, ASR)
    assert bundle.asr.zi.dtype == np.float64
    np.testing.assert_array_equal(bundle.asr.zi, ASR_STATE)
    # Fitted on the reference: a block cleans as a cleaner fitted on the same reference.
    twin = ASR(fs=FS, window_len_s=0.5).fit(staging.reference)
    block = eeg_like(seconds=1, fs=FS, channels=4, seed=5, gain=30.0)
    np.testing.assert_array_equal(bundle.asr.transform(block), twin.transform(block))


KINDS = ["DCBlockingFilter", "WindowIIRNotchFilter", "WindowIIRNotchFilter",
         "WindowIIRNotchFilter"]


@pytest.mark.parametrize("attribute,purpose,last,alpha", [
    ("eeg_filters", "eeg", "WindowButterBandpassFilter", 0.99),
    ("eog_filters", "eog", "WindowButterBandpassFilter", 0.9),
    ("emg_filters", "emg", "WindowButterHighpassFilter", 0.9),
    ("check_filters", "check", "WindowButterBandpassFilter", 0.9),
])
def test_component_chains(bundle, attribute, purpose, last, alpha):
    chains = getattr(bundle, attribute)
    assert len(chains) == 6 and len({id(c) for c in chains}) == 6
    members = [f for c in chains for f in c.filters]
    assert len({id(f) for f in members}) == 30
    designs = component_designs(FS)[purpose]
    for chain in chains:
        assert [type(f).__name__ for f in chain.filters] == KINDS + [last]
        assert chain.filters[0].alpha == alpha
        for f, (b, a) in zip(chain.filters, designs):
            # Designs agree with scipy's within a few ulps (README).
            np.testing.assert_allclose(f.b, b, rtol=1e-13, atol=1e-15)
            np.testing.assert_allclose(f.a, a, rtol=1e-13, atol=1e-15)
            zi = signal.lfilter_zi(b, a)
            # lfilter_zi solves a system whose condition grows as the poles near z = 1.
            rtol = max(steady_state_rtol(a), 1e-13)
            np.testing.assert_allclose(f.z, zi, rtol=rtol, atol=rtol * np.abs(zi).max())


def test_chains_are_shared_by_no_list(bundle):
    lists = [bundle.eeg_filters, bundle.eog_filters, bundle.emg_filters, bundle.check_filters,
             bundle.prefilters]
    ids = [id(f) for chains in lists for c in chains for f in c.filters]
    assert len(ids) == len(set(ids))


def test_prefilters_one_dc_blocker_per_headband_channel(bundle):
    assert len(bundle.prefilters) == 6 and len({id(c) for c in bundle.prefilters}) == 6
    for chain in bundle.prefilters:
        (dc,) = chain.filters
        assert type(dc).__name__ == "DCBlockingFilter" and dc.alpha == 0.99


def test_filtering_one_chain_leaves_the_others(bundle):
    x = eeg_like(seconds=4, fs=FS, seed=2)
    others = [bundle.eeg_filters[1], bundle.eog_filters[0], bundle.check_filters[0]]
    before = [copy.deepcopy(c).filter_data(x) for c in others]
    first = bundle.eeg_filters[0].filter_data(x)
    for chain, want in zip(others, before):
        np.testing.assert_array_equal(chain.filter_data(x), want)
    # Same design and state: a twin chain gives the same output.
    np.testing.assert_array_equal(first, bundle.eeg_filters[2].filter_data(x))


def test_any_object_is_a_quality_model_and_fs_100_fails_the_notch(sb):
    assert sb.SleepBundle(object()).sqc_model is not None
    assert sb.SleepBundle(None, hw_ver="x7").hw_ver == "x7"
    with pytest.raises(ValueError):
        sb.SleepBundle(None, fs=100)


def test_arguments_by_position_and_keyword(sb, staging):
    model_path, reference_path = sb.enc_loader.tmp_paths[-2:]
    a = sb.SleepBundle(1, model_path, reference_path, 125, "x9")
    b = sb.SleepBundle(sqc_model=1, model_path=model_path, reference_data_fpath=reference_path,
                       fs=125, hw_ver="x9")
    assert a.hw_ver == b.hw_ver == "x9"
    with pytest.raises(TypeError):
        sb.SleepBundle()
    with pytest.raises(TypeError):
        sb.SleepBundle(1, model_path, reference_path, 125, "x8", 0)


@pytest.mark.parametrize("missing", ["np", "ASR", "WindowFilter", "copy"])
def test_a_name_taken_out_of_the_module_raises_name_error_at_construction(sb, missing):
    from fixtures.namespaces import without

    with without(sb, missing), pytest.raises(NameError) as raised:
        sb.SleepBundle(ScriptedModel())
    assert str(raised.value) == f"name '{missing}' is not defined"
