import copy

import pytest

from zyvratoolkit.utils import params

RECORD_KEYS = [
    "visualization_timescale", "data_save_frequency", "eeg_display_amplitudes",
    "visualization_on", "max_streaming_time_s", "event_ids", "event_key_bindings",
    "event_colors", "num_eeg_channels", "eeg_sampling_rate", "num_imu_channels",
    "imu_sampling_rate", "num_ppg_channels", "ppg_sampling_rate", "num_hr_channels",
    "hr_sampling_rate", "num_spo2_channels", "spo2_sampling_rate",
]


@pytest.mark.parametrize(
    "name,value",
    [
        ("max_dur_to_wake_up", 100), ("visualization_timescale", 60),
        ("data_save_frequency", 30), ("eeg_display_amplitudes", [-200, 200]),
        ("max_streaming_time_s", 3600), ("sleep_epoch_length", 30), ("rnn_seq_len", 8),
        ("num_eeg_channels", 6), ("eeg_sampling_rate", 125), ("num_imu_channels", 3),
        ("imu_sampling_rate", 50), ("num_ppg_channels", 3), ("ppg_sampling_rate", 25),
        ("num_hr_channels", 1), ("hr_sampling_rate", 1), ("num_spo2_channels", 1),
        ("spo2_sampling_rate", 1), ("window_movement", 5), ("window_rr", 30),
        ("window_ppg_spec", 5), ("window_imu_spec", 5), ("step_rr", 5),
        ("eeg_channel_names", ["ch1_LF5", "ch2_OTEL", "ch3_BEL", "ch4_RF6", "ch5_OTER", "ch6_BER"]),
        ("imu_channel_names", ["imu_x", "imu_y", "imu_z"]),
    ],
)
def test_values_and_plain_int_types(name, value):
    got = getattr(params, name)
    assert got == value
    assert type(got) is type(value)
    if isinstance(value, list):
        assert all(type(a) is type(b) for a, b in zip(got, value))


def test_event_tables():
    assert list(params.event_ids.items()) == [
        ("generic_event", -1), ("left_eye_gaze", 0), ("right_eye_gaze", 1),
        ("blink", 2), ("jaw_clench", 3), ("movement", 4)]
    assert list(params.event_key_bindings) == ["space", "l", "r", "b", "j", "m"]
    assert params.event_colors[-1] == "red"
    assert list(params.event_colors.values()) == ["red", "green", "blue", "black", "grey", "purple"]
    assert params.event_key_bindings["space"] == params.event_ids["generic_event"]
    assert params.VISUALIZATION_ON is True


def test_all_params_record_shares_objects():
    ap = params.all_params
    assert list(ap) == RECORD_KEYS
    assert ap["visualization_on"] is True
    for key in ("event_ids", "event_key_bindings", "event_colors", "eeg_display_amplitudes"):
        assert ap[key] is getattr(params, key)
    for absent in ("VISUALIZATION_ON", "sleep_epoch_length", "rnn_seq_len",
                   "eeg_channel_names", "BETA_PERCENTILE_VALUES"):
        assert absent not in ap
    params.event_ids["__probe__"] = 99
    try:
        assert ap["event_ids"]["__probe__"] == 99
    finally:
        del params.event_ids["__probe__"]


def test_star_import_shares_objects_with_record():
    ns = {}
    exec("from zyvratoolkit.utils.params import *", ns)
    assert ns["all_params"]["event_colors"] is ns["event_colors"]
    assert ns["all_params"]["eeg_display_amplitudes"] is ns["eeg_display_amplitudes"]


def test_beta_percentiles():
    b = params.BETA_PERCENTILE_VALUES
    assert len(b) == 101
    assert all(type(v) is float for v in b)
    assert all(x < y for x, y in zip(b, b[1:]))
    assert b[0] == 0.023648550130385016
    assert b[50] == 0.10239694073416117
    assert b[100] == 0.28613007297366005
    assert b[9] == 0.069569587591434


def test_a_deep_copy_of_the_record_is_independent():
    clone = copy.deepcopy(params.all_params)
    assert clone == params.all_params
    clone["event_ids"]["generic_event"] = 1234
    clone["eeg_display_amplitudes"].append(0)
    assert params.event_ids["generic_event"] == -1
    assert params.eeg_display_amplitudes == [-200, 200]
