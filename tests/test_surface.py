"""What each module binds when it loads: its public names in binding order, what a star
import passes on, the library objects it re-exports, the first line of each documentation
string (the call signature), and the documentation strings compared whole."""
import importlib
from dataclasses import dataclass, field

import pytest


@dataclass
class Surface:
    module: str
    names: list
    libraries: dict = field(default_factory=dict)  # name -> dotted path of the real object
    first_lines: dict = field(default_factory=dict)  # attribute path -> first doc line
    # Checks run once the module has loaded (as `a`) and run its initialisation a second time
    # (as `b`), in one child interpreter for the whole table (see AGAIN).
    again: str = ""
    # attribute path ("" for the module) -> the whole documentation string, None where the
    # object has none
    docs: dict = field(default_factory=dict)


def real(dotted):
    """The object a dotted path names: a module, or an attribute of one."""
    mod, _, attr = dotted.rpartition(".")
    if mod:
        owner = importlib.import_module(mod)
        if hasattr(owner, attr):
            return getattr(owner, attr)
    return importlib.import_module(dotted)


def attribute(obj, path):
    for part in path.split(".") if path else ():
        obj = getattr(obj, part)
    return obj


WINDOW_FILTERS = ["WindowIIRNotchFilter", "WindowButterLowpassFilter",
                  "WindowButterLowpassFltFilter", "WindowButterHighpassFilter",
                  "WindowButterBandpassFilter", "DCBlockingFilter", "WindowFilter"]
# The windowed filter classes' documentation, whole (both editions).
WINDOW_FILTER_DOCS = {
    "WindowIIRNotchFilter": "Class for real time IIR notch filtering.",
    "WindowButterLowpassFilter": "Class for real time Butterworth Lowpass filtering.",
    "WindowButterLowpassFltFilter": "Class for real time Butterworth Lowpass filtering.",
    "WindowButterHighpassFilter": "Class for real time Butterworth Highpass filtering.",
    "WindowButterBandpassFilter": "Class for real time Butterworth Bandpass filtering.",
    "DCBlockingFilter": "Class for window-based time DC Blocking filtering.",
    "WindowFilter": "Sliding window filtering class for de-noising slow wave data in deep "
                    "sleep epochs.",
}

PARAM_NAMES = ["max_dur_to_wake_up", "visualization_timescale", "data_save_frequency",
               "eeg_display_amplitudes", "VISUALIZATION_ON", "max_streaming_time_s",
               "sleep_epoch_length", "rnn_seq_len", "event_ids", "event_key_bindings",
               "event_colors", "num_eeg_channels", "eeg_sampling_rate", "eeg_channel_names",
               "num_imu_channels", "imu_sampling_rate", "imu_channel_names", "num_ppg_channels",
               "ppg_sampling_rate", "num_hr_channels", "hr_sampling_rate", "num_spo2_channels",
               "spo2_sampling_rate", "window_movement", "window_rr", "window_ppg_spec",
               "window_imu_spec", "step_rr", "all_params", "BETA_PERCENTILE_VALUES"]

# signal_tools' names after its library names, as star imports bring them.
SIGNAL_TOOLS_OWN = ["butter", "EPOCH_LENGTH", "STAGE_LABEL_MAP", "STAGE_LABEL_MAP_4_STAGE",
                    "notch_filter_fc", "notch_filter_q", "notch_filter", "butter_bandpass_filter",
                    "iir_bandpass_filter", "butter_bandpass_lfilter", "butter_lowpass_filter",
                    "butter_highpass_filter", "clip_signal", "clip_input_data_model",
                    "base_filter", "preprocess_sqc_data", "preprocess_eeg", "preprocess_eog",
                    "preprocess_eog_gaze_data", "preprocess_emg", "preprocess_alpha",
                    "compute_band_powers"]

# feature_calc's functions in binding order; its compute_band_powers keeps the place the
# star import of signal_tools gave the name.
FEATURE_CALC_FUNCTIONS = [
    "extract_spectrogram", "compute_band_power_ratios", "compute_band_power_ratios1",
    "compute_psd_windows", "compute_z_ratio", "compute_fft", "compute_sleep_scoring_eeg_features",
    "get_emg_epoch_features", "get_saccade_features", "compute_eog_features", "rmssd",
    "get_hr_peak_indices", "power_calculation"]

FEATURE_CALC_SIGNATURES = {
    "extract_spectrogram": "extract_spectrogram(datum, fs, window_len=1.28, overlapping_len=0.28, "
                           "return_f_t=False, truncate_to_50hz=True)",
    "compute_band_powers": "compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True)",
    "compute_band_power_ratios": "compute_band_power_ratios(datum, fs)",
    "compute_band_power_ratios1": "compute_band_power_ratios1(datum, fs, inverse=0)",
    "compute_psd_windows": "compute_psd_windows(datum, fs, window_length=10, window_stride=5, "
                           "bands=[0.5, 4, 8, 13], normalize=True)",
    "compute_z_ratio": "compute_z_ratio(datum, fs)",
    "compute_fft": "compute_fft(signal, fs, padding_duration=0)",
    "compute_sleep_scoring_eeg_features": "compute_sleep_scoring_eeg_features(datum, fs)",
    "get_emg_epoch_features":
        "get_emg_epoch_features(emg_epoch_data, windowed_emg_data, bp_prev, fs)",
    "get_saccade_features": "get_saccade_features(eog_data, fs)",
    "compute_eog_features": "compute_eog_features(eog_datum, fs)",
    "rmssd": "rmssd(hr_intervals)",
    "get_hr_peak_indices": "get_hr_peak_indices(signal)",
    "power_calculation": "power_calculation(datum, fs)",
}

# channel_pick's own library names, signal_tools' names, the feature_calc names and the
# quality tests.
CHANNEL_PICK_NAMES = (
    ["np", "scipy", "fft", "fftfreq", "simps", "signal"] + SIGNAL_TOOLS_OWN +
    ["get_hr_peak_indices", "rmssd", "compute_band_power_information",
     "compute_signal_quality_features", "is_signal_noisy", "get_signal_status",
     "is_epoch_signal_bad", "is_ppg_segment_valid_hr"])

# The two smoothing modules' Viterbi documentation, whole.
VITERBI_DOC = ("viterbi_score(model_scores)\n\n"
               "    Apply HMM assisted smoothing to raw auto sleep scoring algorithm scores.\n"
               "    input:\n"
               "        model_scores: Epoch-by-epoch sleep scoring from auto sleep scoring "
               "algorithm.\n"
               "    output:\n"
               "        model_scores_smoothed: HMM assisted smoothing of auto sleep scoring "
               "algorithm scores.\n"
               "    ")
VITERBI_MODIFIED_DOC = VITERBI_DOC.replace(
    "viterbi_score(model_scores)", "viterbi_score_modified(model_scores, confidents)").replace(
    "algorithm.\n    output:",
    "algorithm.\n        confidents: confident scores corresponding to model_scores\n"
    "    output:")
VITERBI_DOCS = {"viterbi_score": VITERBI_DOC, "viterbi_score_modified": VITERBI_MODIFIED_DOC}

SURFACES = [
    Surface(
        "zyvratoolkit.utils.params",
        PARAM_NAMES,
    ),
    Surface(
        "zyvratoolkit.utils.signal_tools",
        ["np", "scipy", "signal", "butter", "fft", "fftfreq", "simps", "EPOCH_LENGTH",
         "STAGE_LABEL_MAP", "STAGE_LABEL_MAP_4_STAGE", "notch_filter_fc", "notch_filter_q",
         "notch_filter", "butter_bandpass_filter", "iir_bandpass_filter",
         "butter_bandpass_lfilter", "butter_lowpass_filter", "butter_highpass_filter",
         "clip_signal", "clip_input_data_model", "base_filter", "preprocess_sqc_data",
         "preprocess_eeg", "preprocess_eog", "preprocess_eog_gaze_data", "preprocess_emg",
         "preprocess_alpha", "compute_band_powers"],
        {"np": "numpy", "scipy": "scipy", "signal": "scipy.signal",
         "butter": "scipy.signal.butter", "fft": "scipy.fft.fft",
         "fftfreq": "scipy.fft.fftfreq", "simps": "scipy.integrate.simpson"},
        {"iir_bandpass_filter": "iir_bandpass_filter(data, fs, frequency_band=[1, 20], order=4)"},
        docs={
            "notch_filter": "notch_filter(data, fs, stop_fs=notch_filter_fc, Q=notch_filter_q)",
            "butter_bandpass_filter": "butter_bandpass_filter(data, lowcut, highcut, fs, order=1)",
            "butter_bandpass_lfilter":
                "butter_bandpass_lfilter(data, lowcut, highcut, fs, order=5)",
            "butter_lowpass_filter": "butter_lowpass_filter(data, cutoff_fs, fs, order=1)",
            "butter_highpass_filter": "butter_highpass_filter(data, cutoff_fs, fs, order=1)",
            "clip_signal": "clip_signal(data, clipping_amplitude=500)",
            "clip_input_data_model": "clip_input_data_model(data)",
            "base_filter": "base_filter(data, fs)",
            "preprocess_sqc_data": "preprocess_sqc_data(data, fs)",
            "preprocess_eeg": "preprocess_eeg(data, fs)",
            "preprocess_eog": "preprocess_eog(data, fs)",
            "preprocess_eog_gaze_data": "preprocess_eog_gaze_data(data, fs)",
            **{f"preprocess_{kind}": f"preprocess_{kind}(data, fs)\n\n"
               "    Filter mixed signal data to include primiarily EMG data.\n    \n    input:\n"
               "        data: Mixed signal data\n        fs: sampling rate of signal data\n"
               "    output:\n        data: Filtered data\n"
               for kind in ("emg", "alpha")},
            "compute_band_powers":
                "compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True)\n\n"
                "    Computes PSD for frequency bands for a given signal segment.\n    \n"
                "    inputs:\n        signal - a single channel of signal data\n"
                "        fs - sampling frequency of signal data\n"
                "        bands - array of frequency band boundaries\n"
                "        normalize - if true, PSDs will be scaled by total signal power.\n"
                "        \n    outputs:\n"
                "        bp - list of normalized bandpower for each frequency band\n    "},
    ),
    Surface(
        "zyvratoolkit.utils.SlidingFilters",
        ["np", "scipy"] + WINDOW_FILTERS,
        {"np": "numpy", "scipy": "scipy"},
        docs=WINDOW_FILTER_DOCS,
    ),
    Surface(
        "zyvratoolkit.utils.SlidingFilters_focus",
        ["np", "scipy"] + [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"],
        {"np": "numpy", "scipy": "scipy"},
        docs={n: d for n, d in WINDOW_FILTER_DOCS.items() if n != "WindowButterLowpassFltFilter"},
    ),
    Surface(
        "zyvratoolkit.utils.model_store",
        ["key", "get_model_path", "get_encrypted_path", "EncryptedLoader",
         "list_available_models", "decrypt_directory", "decrypt_file"],
        docs={
            "get_model_path": "get_model_path(model_name, subdirectory=None)\n\n"
                              "Get the full path to a model file.\n\n"
                              "Args:\n"
                              "    model_name (str): Name of the model file (e.g., "
                              "'eyes_condition.h5')\n"
                              "    subdirectory (str, optional): Subdirectory within "
                              "model_files\n\n"
                              "Returns:\n"
                              "    str: Full path to the encrypted model file\n",
            "get_encrypted_path":
                "get_encrypted_path(input_path)\nGet the path for the encrypted file",
            "list_available_models": "list_available_models(subdirectory=None)\n\n"
                                     "List all available model files in the model_files "
                                     "directory.\n\n"
                                     "Args:\n"
                                     "    subdirectory (str, optional): Subdirectory within "
                                     "model_files\n\n"
                                     "Returns:\n"
                                     "    list: List of model file names (without .encrypted "
                                     "extension)\n",
            "decrypt_directory":
                "decrypt_directory(source_dir, key)\nDecrypt all files in a directory recursively",
            "decrypt_file":
                "decrypt_file(input_path, key)\nDecrypt a single file and return the decrypted data",
            "EncryptedLoader": None,
            "EncryptedLoader.__init__": "EncryptedLoader.__init__(self) -> None",
            "EncryptedLoader.load_encrypted_file":
                "EncryptedLoader.load_encrypted_file(self, model_name, subdirectory)",
            "EncryptedLoader.clean_tmp": "EncryptedLoader.clean_tmp(self)"},
    ),
    Surface(
        "zyvratoolkit.utils.misc_utils",
        ["re", "json", "np", "NumpyEncoder", "extract_comp_stms", "compute_expression",
         "computational_values_from_text", "fill_comp_stms"],
        {"re": "re", "json": "json", "np": "numpy"},
        {"extract_comp_stms": "extract_comp_stms(text)",
         "compute_expression": "compute_expression(expr, param_dict)",
         "computational_values_from_text":
             "computational_values_from_text(input_text, param_dict)"},
        docs={"fill_comp_stms": "fill_comp_stms(input_text, val_list)",
              "NumpyEncoder.default": "NumpyEncoder.default(self, obj)"},
    ),
    Surface(
        "zyvratoolkit.RawStream.band_radio",
        ["time", "binascii", "asyncio", "np", "discover", "BleakClient", "starttime",
         "counter", "get_ble_device_address", "BLE_device_instance"],
        {"time": "time", "binascii": "binascii", "asyncio": "asyncio", "np": "numpy",
         "BleakClient": "bleak.BleakClient"},
        docs={
            "get_ble_device_address": "get_ble_device_address(device_name)\nScan to find devices",
            "BLE_device_instance.main":
                "BLE_device_instance.main(self, address)\n"
                "Streaming data from the device to the BLE (as binary data)",
            "BLE_device_instance.get_data_from_eeg_binary_packet":
                "BLE_device_instance.get_data_from_eeg_binary_packet(self, packet_data, "
                "n_channels=6)",
            "BLE_device_instance.get_data_from_imu_binary_packet":
                "BLE_device_instance.get_data_from_imu_binary_packet(self, packet_data, "
                "n_channels=3, scaling_factor=9.8 / 256)",
            "BLE_device_instance.get_data_from_hr_binary_packet":
                "BLE_device_instance.get_data_from_hr_binary_packet(self, packet_data)"},
    ),
    Surface(
        "zyvratoolkit.scanner",
        ["asyncio", "BleakScanner", "Scanner"],
        {"asyncio": "asyncio", "BleakScanner": "bleak.BleakScanner"},
        {"Scanner": "Lists the Bluetooth Low Energy devices in range."},
        docs={"Scanner.scan": "Scanner.scan(self)"},
    ),
    Surface(
        "zyvratoolkit.RawStream.Experiment",
        ["os", "sys", "time", "np", "Experiment"],
        {"os": "os", "sys": "sys", "time": "time", "np": "numpy"},
    ),
    Surface(
        "zyvratoolkit.utils.edf_writer",
        ["os", "sys", "datetime", "np", "highlevel", "clip_signal", "get_study_data",
         "convert_to_edf", "eeg_channel_names", "imu_channel_names", "ppg_channel_names"],
        {"os": "os", "sys": "sys", "np": "numpy", "highlevel": "pyedflib.highlevel",
         "clip_signal": "zyvratoolkit.utils.signal_tools.clip_signal"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.posture",
        ["EPOCH_LENGTH", "G", "posture_id_mapping", "compute_acc_magnitude", "remove_outliers",
         "compute_pitch_angle", "compute_yaw_angle", "infer_posture", "is_device_inverted",
         "get_posture"],
        first_lines={
            "compute_acc_magnitude": "compute_acc_magnitude(imu_x, imu_y, imu_z)",
            "remove_outliers": "remove_outliers(imu_x, imu_y, imu_z, max_acc_mag=G, epsilon=0.5)",
            "compute_pitch_angle": "compute_pitch_angle(imu_y)",
            "compute_yaw_angle": "compute_yaw_angle(imu_x)",
            "infer_posture": "infer_posture(imu_x, imu_y, imu_z)",
            "is_device_inverted": "is_device_inverted(imu_x, imu_y, imu_z, fs, window_len_s=5, "
                                  "duration_threshold=10)",
            "get_posture": "get_posture(data, imu_fs, window_size=None)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.posture_old",
        ["np", "sys", "imu_sampling_rate", "plt", "G", "imu_fs", "posture_id_mapping",
         "compute_acc_magnitude", "remove_outliers", "compute_pitch_angle", "compute_yaw_angle",
         "infer_posture", "is_device_inverted", "get_posture"],
        {"np": "numpy", "sys": "sys", "plt": "matplotlib.pyplot",
         "imu_sampling_rate": "zyvratoolkit.utils.params.imu_sampling_rate"},
        {"get_posture": "get_posture(imu_data)",
         "remove_outliers": "remove_outliers(imu_x, imu_y, imu_z, max_acc_mag=G, epsilon=0.5)",
         "infer_posture": "infer_posture(imu_x, imu_y, imu_z)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.breath_rate",
        ["np", "hilbert", "find_peaks", "fft", "fftfreq", "antropy", "pyedflib",
         "butter_bandpass_filter", "window_len_s", "window_stride_s", "rr_fs_low", "rr_fs_high",
         "ppg_fs", "imu_fs", "calculate_breath_rate", "rr_estimation", "estimation", "norm",
         "read_edf", "compute_imu_rr_features", "is_imu_signal_noisy_rr"],
        {"np": "numpy", "hilbert": "scipy.signal.hilbert", "find_peaks": "scipy.signal.find_peaks",
         "fft": "scipy.fft.fft", "fftfreq": "scipy.fft.fftfreq", "antropy": "antropy",
         "pyedflib": "pyedflib",
         "butter_bandpass_filter": "zyvratoolkit.utils.signal_tools.butter_bandpass_filter"},
        {"calculate_breath_rate": "calculate_breath_rate(imu_segment, ppg_segment)",
         "rr_estimation": "rr_estimation(data, fs)", "estimation": "estimation(x, low, high)",
         "norm": "norm(x, /)", "read_edf": "read_edf(input_fpath, /)",
         "compute_imu_rr_features": "compute_imu_rr_features(imu_data, filtered_imu_data, fs)",
         "is_imu_signal_noisy_rr":
             "is_imu_signal_noisy_rr(imu_segment, filtered_imu_segment, fs)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.emg_events",
        ["np", "scipy", "signal", "butter", "fft", "fftfreq", "simps", "EPOCH_LENGTH",
         "STAGE_LABEL_MAP", "STAGE_LABEL_MAP_4_STAGE", "notch_filter_fc", "notch_filter_q",
         "notch_filter", "butter_bandpass_filter", "iir_bandpass_filter",
         "butter_bandpass_lfilter", "butter_lowpass_filter", "butter_highpass_filter",
         "clip_signal", "clip_input_data_model", "base_filter", "preprocess_sqc_data",
         "preprocess_eeg", "preprocess_eog", "preprocess_eog_gaze_data", "preprocess_emg",
         "preprocess_alpha", "compute_band_powers", "emg_window_len_s", "emg_window_stride_s",
         "BP_EVENT_SIG_THRESHOLD", "BP_COMPARE", "BP_REF_LEN", "REF_DECAY_TIME",
         "BP_EVENT_NOISE", "num_emg_channels", "bandpower_trends", "reference_bps",
         "reference_scaled_trends", "reference_decays", "emg_event_exists"],
        {"np": "numpy", "scipy": "scipy", "signal": "scipy.signal",
         "preprocess_emg": "zyvratoolkit.utils.signal_tools.preprocess_emg",
         "compute_band_powers": "zyvratoolkit.utils.signal_tools.compute_band_powers"},
        {"emg_event_exists": "emg_event_exists(multichannel_data, fs)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.smooth_hypnogram",
        ["np", "List", "convolve1d", "scipy"] +
        [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"] +
        ["get_posture", "EPOCH_LENGTH", "STAGE_LABEL_MAP", "STAGE_LABEL_MAP_4_STAGE",
         "HMM_TRANSITION_MATRIX", "HMM_PI", "AVERAGE_STAGE_EPOCHS", "HMM_EMISSION_PROBS",
         "get_contiguous_segments", "score_unknown_epochs", "viterbi_score",
         "viterbi_score_modified", "post_process_model_scores", "post_process_model_scores_V01",
         "post_process_model_scores_v02", "normalize_suspicious_transitions", "rolling_average",
         "smooth_hypnogram_values"],
        {"np": "numpy", "List": "typing.List", "convolve1d": "scipy.ndimage.convolve1d",
         "scipy": "scipy",
         "WindowFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowFilter",
         "WindowButterLowpassFilter":
             "zyvratoolkit.utils.SlidingFilters_focus.WindowButterLowpassFilter",
         "get_posture": "zyvratoolkit.STATE.algorithms.posture.get_posture"},
        {"get_contiguous_segments": "get_contiguous_segments(segment_indices)",
         "score_unknown_epochs": "score_unknown_epochs(model_scores, max_single_score_event=300)",
         "post_process_model_scores": "post_process_model_scores(model_scores, "
                                      "max_single_score_event=300, max_unknown_duration=720, "
                                      "includes_alignment_data=False)",
         "post_process_model_scores_V01": "post_process_model_scores_V01(model_scores, "
                                          "confidents, max_single_score_event=300, "
                                          "max_unknown_duration=720, "
                                          "includes_alignment_data=False)",
         "post_process_model_scores_v02": "post_process_model_scores_v02(model_scores, probs, "
                                          "max_single_score_event=300, "
                                          "max_unknown_duration=720, "
                                          "includes_alignment_data=False, "
                                          "confidence_transition=0.2, duration_transition=10)",
         "normalize_suspicious_transitions": "normalize_suspicious_transitions("
                                             "post_process_model_scores, max_window_steps)",
         "rolling_average": "rolling_average(arr, window_size)",
         "smooth_hypnogram_values": "smooth_hypnogram_values(confidences, stages, imu_data)"},
        docs=VITERBI_DOCS,
    ),
    Surface(
        "zyvratoolkit.utils.post_processing.score_easing.score_easing",
        ["np", "EPOCH_LENGTH", "STAGE_LABEL_MAP_4_STAGE", "os", "current_dir",
         "HMM_TRANSITION_MATRIX", "HMM_PI", "AVERAGE_STAGE_EPOCHS", "HMM_EMISSION_PROBS",
         "get_contiguous_segments", "score_unknown_epochs", "viterbi_score",
         "viterbi_score_modified", "post_process_model_scores", "post_process_model_scores_V01"],
        {"np": "numpy", "os": "os",
         "EPOCH_LENGTH": "zyvratoolkit.utils.signal_tools.EPOCH_LENGTH",
         "STAGE_LABEL_MAP_4_STAGE": "zyvratoolkit.utils.signal_tools.STAGE_LABEL_MAP_4_STAGE"},
        {"score_unknown_epochs": "score_unknown_epochs(model_scores, max_single_score_event=300)",
         "post_process_model_scores_V01": "post_process_model_scores_V01(model_scores, "
                                          "confidents, max_single_score_event=300, "
                                          "max_unknown_duration=720, "
                                          "includes_alignment_data=False)"},
        docs=VITERBI_DOCS,
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.sleep_helpers",
        ["np", "get_posture", "posture_id_mapping", "preprocess_data_online",
         "detect_movement_arr", "posture_mapping"],
        {"np": "numpy", "get_posture": "zyvratoolkit.STATE.algorithms.posture.get_posture",
         "posture_id_mapping": "zyvratoolkit.STATE.algorithms.posture.posture_id_mapping"},
        {"preprocess_data_online": "preprocess_data_online(data, fs, channels=None, "
                                   "filters=None, asr=None, asr_window_len_s=2)",
         "detect_movement_arr": "detect_movement_arr(imu_xyz_w)",
         "posture_mapping": "posture_mapping(text_posture)"},
    ),
    Surface(
        "zyvratoolkit.utils.asr_reduced",
        ["np", "ASR", "asr_calibrate", "asr_process"],
        {"np": "numpy"},
        {"ASR": "ASR(fs, window_len_s, cutoff=5.0)", "ASR.fit": "fit(self, X)",
         "ASR.transform": "transform(self, B)", "asr_calibrate": "asr_calibrate(X, fs, cutoff=5.0)",
         "asr_process": "asr_process(data, fs, asr)"},
    ),
    Surface(
        "zyvratoolkit.utils.LiveFilter",
        ["np", "LiveLFilter"],
        {"np": "numpy"},
        {"LiveLFilter": "LiveLFilter(b, a)", "LiveLFilter.process": "process(self, x)"},
    ),
    Surface(
        "zyvratoolkit.utils.feature_calc_focus",
        ["np", "requests", "copy", "butter", "hilbert", "max_dur_to_wake_up",
         "visualization_timescale", "data_save_frequency", "eeg_display_amplitudes",
         "VISUALIZATION_ON", "max_streaming_time_s", "sleep_epoch_length", "rnn_seq_len",
         "event_ids", "event_key_bindings", "event_colors", "num_eeg_channels",
         "eeg_sampling_rate", "eeg_channel_names", "num_imu_channels", "imu_sampling_rate",
         "imu_channel_names", "num_ppg_channels", "ppg_sampling_rate", "num_hr_channels",
         "hr_sampling_rate", "num_spo2_channels", "spo2_sampling_rate", "window_movement",
         "window_rr", "window_ppg_spec", "window_imu_spec", "step_rr", "all_params",
         "BETA_PERCENTILE_VALUES", "scipy"] + WINDOW_FILTERS +
        ["ASR", "signal", "fft", "fftfreq", "simps", "EPOCH_LENGTH", "STAGE_LABEL_MAP",
         "STAGE_LABEL_MAP_4_STAGE", "notch_filter_fc", "notch_filter_q", "notch_filter",
         "butter_bandpass_filter", "iir_bandpass_filter", "butter_bandpass_lfilter",
         "butter_lowpass_filter", "butter_highpass_filter", "clip_signal",
         "clip_input_data_model", "base_filter", "preprocess_sqc_data", "preprocess_eeg",
         "preprocess_eog", "preprocess_eog_gaze_data", "preprocess_emg", "preprocess_alpha",
         "compute_band_powers", "EncryptedLoader", "preprocess_data_online", "enc_loader",
         "FILTER_PADDING_S", "MIN_FFT_MAG", "power_calculation", "get_saccade_features",
         "compute_eog_features", "get_emg_epoch_features", "compute_pac", "FocusFeatureCalc"],
        {"np": "numpy", "requests": "requests", "copy": "copy",
         "butter": "scipy.signal.butter", "hilbert": "scipy.signal.hilbert", "scipy": "scipy",
         "signal": "scipy.signal", "fft": "scipy.fft.fft", "fftfreq": "scipy.fft.fftfreq",
         "simps": "scipy.integrate.simpson", "ASR": "zyvratoolkit.utils.asr_reduced.ASR",
         "butter_bandpass_filter": "zyvratoolkit.utils.signal_tools.butter_bandpass_filter",
         "notch_filter": "zyvratoolkit.utils.signal_tools.notch_filter",
         "butter_highpass_filter": "zyvratoolkit.utils.signal_tools.butter_highpass_filter",
         "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader",
         "preprocess_data_online":
             "zyvratoolkit.STATE.algorithms.sleep_helpers.preprocess_data_online"},
        {"compute_band_powers": "compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], "
                                "normalize=True, use_butter_filter=False)",
         "power_calculation": "power_calculation(datum, fs)",
         "compute_pac": "compute_pac(datum, fs, f_pha=[2, 4], f_amp=[20, 30])",
         "FocusFeatureCalc.feature_calc": "FocusFeatureCalc.feature_calc(self, eeg_data, "
                                          "ASRrun=True, use_eog=False, use_emg=False, "
                                          "use_pac=True)",
         "FocusFeatureCalc.imu_feature_calc":
             "FocusFeatureCalc.imu_feature_calc(self, imu_data, normalized=True)"},
    ),
    Surface(
        "zyvratoolkit.RawStream.rawstream",
        ["sys", "os", "time", "copy", "threading", "asyncio", "np", "BLE_device_instance",
         "get_ble_device_address", "Experiment"] + PARAM_NAMES + ["scipy"] +
        [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"] +
        ["ASR", "EncryptedLoader", "preprocess_data_online", "compute_band_powers", "OfflineData",
         "enc_loader", "StreamingFLow", "GetRawBrainComponents"],
        {"sys": "sys", "os": "os", "time": "time", "copy": "copy", "threading": "threading",
         "asyncio": "asyncio", "np": "numpy", "scipy": "scipy",
         "BLE_device_instance": "zyvratoolkit.RawStream.band_radio.BLE_device_instance",
         "get_ble_device_address": "zyvratoolkit.RawStream.band_radio.get_ble_device_address",
         "Experiment": "zyvratoolkit.RawStream.Experiment.Experiment",
         "eeg_sampling_rate": "zyvratoolkit.utils.params.eeg_sampling_rate",
         "WindowFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowFilter",
         "ASR": "zyvratoolkit.utils.asr_reduced.ASR",
         "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader",
         "preprocess_data_online":
             "zyvratoolkit.STATE.algorithms.sleep_helpers.preprocess_data_online",
         "compute_band_powers": "zyvratoolkit.utils.feature_calc_focus.compute_band_powers",
         "OfflineData": "zyvratoolkit.RawStream.ReplaySource.OfflineData"},
        {"StreamingFLow.get_last_window":
             "StreamingFLow.get_last_window(self, window_in_seconds=1)",
         "StreamingFLow.exit_signal_handler": "StreamingFLow.exit_signal_handler(self)",
         "GetRawBrainComponents.filter": "GetRawBrainComponents.filter(self, data)",
         "GetRawBrainComponents.frequency_wave_filter":
             "GetRawBrainComponents.frequency_wave_filter(self, data)",
         "GetRawBrainComponents.init_filters": "GetRawBrainComponents.init_filters(self)"},
    ),
    Surface(
        "zyvratoolkit.RawStream.ReplaySource",
        ["eeg_sampling_rate", "imu_sampling_rate", "ppg_sampling_rate", "OfflineData"],
        {},
        {"OfflineData.__init__": "OfflineData.__init__(self, data_folder=None, source='S3', "
                                 "s3_prefix=None, cache_folder='cache')",
         "OfflineData.load_s3_data": "OfflineData.load_s3_data(self)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.feature_maker",
        ["np", "view_as_windows", "spectrogram", "calculate_breath_rate", "get_posture",
         "detect_movement_arr"] + PARAM_NAMES +
        ["get_enough_data", "imu_feature_maker", "imu_ppg_feature_maker", "rmssd",
         "compute_hr_features", "compute_spo2_features", "compute_imu_features",
         "compute_spectrogram", "get_ft_from_raw_imu_ppg"],
        {"np": "numpy", "view_as_windows": "skimage.util.view_as_windows",
         "spectrogram": "scipy.signal.spectrogram",
         "calculate_breath_rate":
             "zyvratoolkit.STATE.algorithms.breath_rate.calculate_breath_rate",
         "get_posture": "zyvratoolkit.STATE.algorithms.posture.get_posture",
         "detect_movement_arr": "zyvratoolkit.STATE.algorithms.sleep_helpers.detect_movement_arr",
         "imu_channel_names": "zyvratoolkit.utils.params.imu_channel_names",
         "all_params": "zyvratoolkit.utils.params.all_params"},
        {"get_enough_data": "get_enough_data(data, step_size, numEnough)",
         "imu_feature_maker":
             "imu_feature_maker(time_embedding, posture, movement_score, breath_rate)",
         "imu_ppg_feature_maker": "imu_ppg_feature_maker(time_embedding, posture, hr, spo2)",
         "rmssd": "rmssd(hr_intervals)", "compute_hr_features": "compute_hr_features(hr_estimates)",
         "compute_spo2_features": "compute_spo2_features(spo2_estimates)",
         "compute_imu_features": "compute_imu_features(imu_mag)",
         "compute_spectrogram": "compute_spectrogram(signals, sampling_rate=25, window_size=5)",
         "get_ft_from_raw_imu_ppg":
             "get_ft_from_raw_imu_ppg(allchnl_data_30s_imu, allchnl_data_30s_ppg)"},
    ),
    Surface(
        "zyvratoolkit.utils.feature_calc",
        ["np", "pd", "scipy", "signal", "fft", "fftfreq", "simps"] + SIGNAL_TOOLS_OWN +
        ["MIN_FFT_MAG"] + FEATURE_CALC_FUNCTIONS,
        {"np": "numpy", "pd": "pandas", "scipy": "scipy", "signal": "scipy.signal",
         "fft": "scipy.fft.fft", "fftfreq": "scipy.fft.fftfreq",
         "simps": "scipy.integrate.simpson", "butter": "scipy.signal.butter",
         "butter_bandpass_filter": "zyvratoolkit.utils.signal_tools.butter_bandpass_filter",
         "clip_input_data_model": "zyvratoolkit.utils.signal_tools.clip_input_data_model"},
        FEATURE_CALC_SIGNATURES,
    ),
    Surface(
        "zyvratoolkit.utils.feature_calc_kova",
        ["np", "scipy", "signal", "fft", "fftfreq", "simps"] + SIGNAL_TOOLS_OWN +
        ["pd", "MIN_FFT_MAG"] + [n for n in FEATURE_CALC_FUNCTIONS if n != "compute_band_powers"]
        + ["get_kova_emg_epoch_features"],
        {"np": "numpy", "scipy": "scipy", "signal": "scipy.signal", "pd": "pandas",
         "simps": "scipy.integrate.simpson",
         "compute_band_powers": "zyvratoolkit.utils.feature_calc.compute_band_powers",
         **{name: f"zyvratoolkit.utils.feature_calc.{name}" for name in FEATURE_CALC_FUNCTIONS}},
        {"get_kova_emg_epoch_features": "get_kova_emg_epoch_features(emg_epoch_data, fs)"},
    ),
    Surface(
        "zyvratoolkit.utils.channel_pick",
        CHANNEL_PICK_NAMES,
        {"np": "numpy", "scipy": "scipy", "fft": "scipy.fft.fft", "fftfreq": "scipy.fft.fftfreq",
         "simps": "scipy.integrate.simpson", "signal": "scipy.signal",
         "butter": "scipy.signal.butter",
         "clip_signal": "zyvratoolkit.utils.signal_tools.clip_signal",
         "preprocess_emg": "zyvratoolkit.utils.signal_tools.preprocess_emg",
         "clip_input_data_model": "zyvratoolkit.utils.signal_tools.clip_input_data_model",
         "compute_band_powers": "zyvratoolkit.utils.feature_calc.compute_band_powers",
         "get_hr_peak_indices": "zyvratoolkit.utils.feature_calc.get_hr_peak_indices",
         "rmssd": "zyvratoolkit.utils.feature_calc.rmssd"},
        {"compute_band_power_information": "compute_band_power_information(datum, fs)",
         "compute_signal_quality_features": "compute_signal_quality_features(signal_segment, fs)",
         "is_signal_noisy": "is_signal_noisy(filtered_segment, fs)",
         "get_signal_status": "get_signal_status(filtered_segment, fs, bad_signal_counter=0)",
         "is_epoch_signal_bad":
             "is_epoch_signal_bad(epoch_signal, fs, filter, bad_segment_threshold=1)",
         "is_ppg_segment_valid_hr":
             "is_ppg_segment_valid_hr(signal_segment, filtered_signal_segment, fs, max_hrv=.2, "
             "max_peak_std=0.7, max_noise_bp=0.4, fs_noise_cutoff=3.2)"},
    ),
    Surface(
        "zyvratoolkit.utils.quality_check",
        ["copy", "np", "pd", "tf", "os", "scipy"] + WINDOW_FILTERS +
        [n for n in CHANNEL_PICK_NAMES if n not in ("np", "scipy")] +
        ["eeg_fs", "extract_time_domain_features", "extract_frequency_domain_features",
         "extract_features", "get_sqc", "get_sqc_epoch_5s", "get_sqc_epoch"],
        {"copy": "copy", "np": "numpy", "pd": "pandas", "tf": "tensorflow", "os": "os",
         "scipy": "scipy", "simps": "scipy.integrate.simpson",
         "WindowFilter": "zyvratoolkit.utils.SlidingFilters.WindowFilter",
         "clip_input_data_model": "zyvratoolkit.utils.signal_tools.clip_input_data_model",
         "compute_band_powers": "zyvratoolkit.utils.feature_calc.compute_band_powers",
         "compute_band_power_information":
             "zyvratoolkit.utils.channel_pick.compute_band_power_information",
         "is_signal_noisy": "zyvratoolkit.utils.channel_pick.is_signal_noisy",
         "is_ppg_segment_valid_hr": "zyvratoolkit.utils.channel_pick.is_ppg_segment_valid_hr"},
        {"extract_time_domain_features": "extract_time_domain_features(data)",
         "extract_frequency_domain_features": "extract_frequency_domain_features(data, fs)",
         "extract_features": "extract_features(data, fs)",
         "get_sqc": "get_sqc(sqc_model, epoch_signal, fs, check_filters, threshold_bad=1)",
         "get_sqc_epoch_5s":
             "get_sqc_epoch_5s(sqc_model, epoch_signal, check_filters, threshold_bad=1)",
         "get_sqc_epoch": "get_sqc_epoch(sqc_model, epoch_signal, fs, check_filters)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.model_runner",
        ["np", "tf", "os", "clip_input_data_model", "EncryptedLoader", "enc_loader",
         "PPG_IMU_MODEL", "PPG_IMU_KOVA_MODEL", "IMU_SLEEP_SCORING_MODEL", "IMU_MODEL",
         "SQC_MODEL"],
        {"np": "numpy", "tf": "tensorflow", "os": "os",
         "clip_input_data_model": "zyvratoolkit.utils.quality_check.clip_input_data_model",
         "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader"},
        {"PPG_IMU_MODEL.predict": "PPG_IMU_MODEL.predict(self, input_data_list)",
         "SQC_MODEL.__init__": "SQC_MODEL.__init__(self)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.Sleep_Stage_Nets",
        ["np", "load_model", "tf", "Sleep_Stage_Model", "IMU_Sleep_Stage_Model",
         "IMU_PPG_Sleep_Stage_Model", "Sleep_Stage_Model_TFLite",
         "Sleep_Stage_KoVa_Model_TFLite", "Sleep_Stage_TFLite_Self_Norm"],
        {"np": "numpy", "load_model": "tensorflow.keras.models.load_model",
         "tf": "tensorflow"},
        {"Sleep_Stage_TFLite_Self_Norm.predict":
             "Sleep_Stage_TFLite_Self_Norm.predict(self, spectrogram, concat_feature_vector)",
         "IMU_PPG_Sleep_Stage_Model.predict":
             "IMU_PPG_Sleep_Stage_Model.predict(self, imu_ppg_features_vector)"},
        docs={
            "Sleep_Stage_Model": "\n    PC Sleep Staging Model Class.\n    ",
            "IMU_Sleep_Stage_Model": "\n    IMU Sleep Staging Model Class.\n    ",
            "IMU_PPG_Sleep_Stage_Model": "\n    IMU and PPG Sleep Staging Model Class.\n    ",
            "Sleep_Stage_Model_TFLite": "\n    Mock Sleep Staging Model Class for testing.\n    ",
            "Sleep_Stage_KoVa_Model_TFLite": None,
            "Sleep_Stage_TFLite_Self_Norm":
                "\n    Sleep scoring model wwith self-normalized using BatchNorm => no need to "
                "load mean and std file as sperated file\n    "},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.focus_next",
        ["np", "logging", "Any", "tf", "view_as_windows", "EncryptedLoader",
         "WindowButterLowpassFilter", "FocusFeatureCalc"] + PARAM_NAMES
        + ["enc_loader", "logger", "ModelHandler", "TensorFlowLiteModelHandler",
           "Focus_Calculator_v2"],
        {"np": "numpy", "logging": "logging", "Any": "typing.Any", "tf": "tensorflow",
         "view_as_windows": "skimage.util.view_as_windows",
         "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader",
         "WindowButterLowpassFilter": "zyvratoolkit.utils.SlidingFilters.WindowButterLowpassFilter",
         "FocusFeatureCalc": "zyvratoolkit.utils.feature_calc_focus.FocusFeatureCalc",
         "BETA_PERCENTILE_VALUES": "zyvratoolkit.utils.params.BETA_PERCENTILE_VALUES"},
        {"Focus_Calculator_v2.__init__": "Focus_Calculator_v2.__init__(self)",
         "Focus_Calculator_v2.sig": "Focus_Calculator_v2.sig(self, x)",
         "Focus_Calculator_v2.calculate_score":
             "Focus_Calculator_v2.calculate_score(self, value, reference, percent)",
         "Focus_Calculator_v2.test": "Focus_Calculator_v2.test(self, score, mean_theta_alpha, "
                                     "mean_beta_alpha, mean_gamma_alpha)",
         "Focus_Calculator_v2.buffer_features":
             "Focus_Calculator_v2.buffer_features(self, data_2s_eeg, data_2s_imu)",
         "Focus_Calculator_v2.get_features": "Focus_Calculator_v2.get_features(self)",
         "Focus_Calculator_v2.calculate_focus_score":
             "Focus_Calculator_v2.calculate_focus_score(self, data_2s_eeg, data_2s_imu)",
         "Focus_Calculator_v2":
             "The model-based focus score of a stream of two-second windows, from 0 to 100."},
        docs={
            "ModelHandler": "Base class for handling different types of ML models.",
            "TensorFlowLiteModelHandler": "Handler for TensorFlow Lite models.",
            "TensorFlowLiteModelHandler.load":
                "TensorFlowLiteModelHandler.load(self) -> bool\n\nLoad a TensorFlow Lite model.",
            "TensorFlowLiteModelHandler.predict":
                "TensorFlowLiteModelHandler.predict(self, features) -> Any\n\n"
                "Run prediction with TensorFlow Lite model.",
            "TensorFlowLiteModelHandler.get_input_shape":
                "TensorFlowLiteModelHandler.get_input_shape(self) -> Any\n\n"
                "Get the expected input shape for the TFLite model."},
    ),
    Surface(
        "zyvratoolkit.utils.service_link",
        ["os", "requests", "threading", "version", "datetime", "check_latest_version",
         "create_log_file", "generate_s3_presigned_url", "upload_file_to_s3",
         "upload_log_file_in_thread"],
        {"os": "os", "requests": "requests", "threading": "threading",
         "version": "packaging.version", "datetime": "datetime.datetime"},
        {"check_latest_version": "check_latest_version()",
         "upload_file_to_s3": "upload_file_to_s3(presigned_url, file_path)"},
    ),
    Surface(
        "zyvratoolkit.STATE.algorithms.focus",
        ["sys", "copy", "os", "np", "pd", "ASR", "asr_process", "asr_calibrate", "scipy",
         "signal", "butter", "fft", "fftfreq", "simps"] + SIGNAL_TOOLS_OWN[1:] +
        ["is_signal_noisy", "is_ppg_segment_valid_hr", "compute_band_power_ratios1",
         "get_hr_peak_indices", "rmssd"] +
        [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"] +
        ["EncryptedLoader", "plt", "sns", "tf", "LiveLFilter", "time", "loader",
         "Focus_Calculator"],
        {"sys": "sys", "copy": "copy", "os": "os", "np": "numpy", "pd": "pandas",
         "scipy": "scipy", "fft": "scipy.fft.fft", "fftfreq": "scipy.fft.fftfreq",
         "simps": "scipy.integrate.simpson", "plt": "matplotlib.pyplot", "sns": "seaborn",
         "tf": "tensorflow", "time": "time",
         **{n: f"zyvratoolkit.utils.asr_reduced.{n}"
            for n in ("ASR", "asr_process", "asr_calibrate")},
         "butter_bandpass_filter": "zyvratoolkit.utils.signal_tools.butter_bandpass_filter",
         **{n: f"zyvratoolkit.utils.channel_pick.{n}"
            for n in ("is_signal_noisy", "is_ppg_segment_valid_hr")},
         **{n: f"zyvratoolkit.utils.feature_calc.{n}"
            for n in ("compute_band_powers", "compute_band_power_ratios1",
                      "get_hr_peak_indices", "rmssd")},
         **{n: f"zyvratoolkit.utils.SlidingFilters_focus.{n}"
            for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"},
         "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader",
         "LiveLFilter": "zyvratoolkit.utils.LiveFilter.LiveLFilter"},
        {"Focus_Calculator":
             "The band-power focus score of a stream of two-second EEG windows, from 0 to 1."},
        docs={
            "Focus_Calculator.__init__": "Focus_Calculator.__init__(self) -> None",
            "Focus_Calculator.sig": "Focus_Calculator.sig(self, x)",
            "Focus_Calculator.norm": "Focus_Calculator.norm(self, x, max)",
            "Focus_Calculator.calculate_score":
                "Focus_Calculator.calculate_score(self, value, reference, percent)",
            "Focus_Calculator.power_calculation":
                "Focus_Calculator.power_calculation(datum, fs)\n\n"
                "        Computes ratios of the common EEG bands.\n"
                "        input:\n"
                "            datum - 1-dimentional array\n"
                "            fs - sampling rate in Hz\n"
                "        output:\n"
                "            ratios: an array of EEG bandpower ratios\n"
                "        ",
            "Focus_Calculator.preprocess_data_online":
                "Focus_Calculator.preprocess_data_online(self, data, channels, fs, "
                "filters=None, asr=None, asr_window_len_s=2)",
            "Focus_Calculator.preprocess_focus_data_online":
                "Focus_Calculator.preprocess_focus_data_online(self, data, fs, "
                "focus_filters=None, asr=None, asr_window_len_s=2)",
            "Focus_Calculator.is_focus_signal_noisy":
                "Focus_Calculator.is_focus_signal_noisy(self, processed_data, fs, "
                "channel_std_dev=15)",
            "Focus_Calculator.get_eyeStage": "Focus_Calculator.get_eyeStage(self)",
            "Focus_Calculator.get_focus": "Focus_Calculator.get_focus(self, allchnl_data_2s)"},
    ),
]
# The reader takes the export's names first; the parameter table's EEG and IMU names then
# replace two of them in place.
SURFACES.append(Surface(
    "zyvratoolkit.reader",
    ["os", "json", "np", "convert_to_edf", "eeg_channel_names", "imu_channel_names",
     "ppg_channel_names", "get_study_data"]
    + [n for n in SURFACES[0].names if n not in ("eeg_channel_names", "imu_channel_names")]
    + ["check_latest_version", "create_mm", "load_experiment", "create_edf_data"],
    {"os": "os", "json": "json", "np": "numpy",
     "convert_to_edf": "zyvratoolkit.utils.edf_writer.convert_to_edf",
     "get_study_data": "zyvratoolkit.utils.edf_writer.get_study_data",
     "ppg_channel_names": "zyvratoolkit.utils.edf_writer.ppg_channel_names",
     "eeg_channel_names": "zyvratoolkit.utils.params.eeg_channel_names",
     "imu_channel_names": "zyvratoolkit.utils.params.imu_channel_names",
     "all_params": "zyvratoolkit.utils.params.all_params",
     "check_latest_version": "zyvratoolkit.utils.service_link.check_latest_version"},
    {"create_mm": "create_mm(f_path, channel)", "load_experiment": "load_experiment(d_path)",
     "create_edf_data": "create_edf_data(d_path)"},
))
SURFACES.append(Surface(
    "zyvratoolkit.streamer",
    ["os", "time", "json", "threading", "np", "StreamingFLow", "StatesCalculator",
     "check_latest_version", "upload_log_file_in_thread", "NumpyEncoder", "Streamer",
     "Scheduler"],
    {"os": "os", "time": "time", "json": "json", "threading": "threading", "np": "numpy",
     "StreamingFLow": "zyvratoolkit.RawStream.rawstream.StreamingFLow",
     "StatesCalculator": "zyvratoolkit.STATE.StatesCalculator",
     "check_latest_version": "zyvratoolkit.utils.service_link.check_latest_version",
     "upload_log_file_in_thread": "zyvratoolkit.utils.service_link.upload_log_file_in_thread",
     "NumpyEncoder": "zyvratoolkit.utils.misc_utils.NumpyEncoder"},
    {"Streamer.__init__":
         "Streamer.__init__(self, device_id=None, data_folder=None, turn_off_light=True)",
     "Streamer.keyboard_handler": "Streamer.keyboard_handler(self, event)",
     "Scheduler.update_STATE": "Scheduler.update_STATE(self)"},
))
SURFACES.append(Surface(
    "zyvratoolkit.utils.gaze_sqc_model.gaze_sqc_feature_calc",
    ["sqc_window_len_s", "sqc_window_stride_s", "extract_sqc_features"],
    first_lines={"extract_sqc_features": "extract_sqc_features(window, fs)"},
))
SURFACES.append(Surface(
    "zyvratoolkit.utils.gaze_sqc_model.GazeSQCModelTFLite",
    ["GazeSQCModelTFLite"],
    first_lines={
        "GazeSQCModelTFLite.__init__":
            "GazeSQCModelTFLite.__init__(self, model_path, means_path, stds_path)",
        "GazeSQCModelTFLite.predict": "GazeSQCModelTFLite.predict(self, features)"},
))


def _names_of(module):
    return next(s.names for s in SURFACES if s.module == module)


def _in_binding_order(*groups):
    """Names bound group after group; a name bound again keeps its first place."""
    out = []
    for group in groups:
        out.extend(n for n in group if n not in out)
    return out


ONSET_MODELS = ["PPG_IMU_MODEL", "PPG_IMU_KOVA_MODEL", "IMU_SLEEP_SCORING_MODEL", "IMU_MODEL",
                "SQC_MODEL"]
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.sleep_kova",
    ["math", "np", "tf", "signal"] + PARAM_NAMES
    + ["SleepBundle", "calculate_breath_rate", "compute_hr_features", "compute_spo2_features",
       "compute_imu_features", "detect_movement_arr", "posture_mapping"] + ONSET_MODELS
    + ["sigmoid", "time_decay_inverted", "SleepKOVA"],
    {"math": "math", "np": "numpy", "tf": "tensorflow", "signal": "scipy.signal",
     "eeg_sampling_rate": "zyvratoolkit.utils.params.eeg_sampling_rate",
     "all_params": "zyvratoolkit.utils.params.all_params",
     "SleepBundle": "zyvratoolkit.STATE.algorithms.sleep_bundle.SleepBundle",
     "calculate_breath_rate": "zyvratoolkit.STATE.algorithms.breath_rate.calculate_breath_rate",
     **{n: f"zyvratoolkit.STATE.algorithms.feature_maker.{n}" for n in
        ["compute_hr_features", "compute_spo2_features", "compute_imu_features"]},
     **{n: f"zyvratoolkit.STATE.algorithms.sleep_helpers.{n}" for n in
        ["detect_movement_arr", "posture_mapping"]},
     **{n: "zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring.model_runner." + n
        for n in ONSET_MODELS}},
    {"sigmoid": "sigmoid(x)", "time_decay_inverted": "time_decay_inverted(idx, decay_rate)",
     "SleepKOVA": "SleepKOVA()",
     "SleepKOVA.__init__": "SleepKOVA.__init__(self)",
     "SleepKOVA._check_sleep_onset": "SleepKOVA._check_sleep_onset(self, sleep_stage)",
     "SleepKOVA.compute_rem_features": "SleepKOVA.compute_rem_features(self, eog_signal, fs)",
     "SleepKOVA._compute_dominant_frequency":
         "SleepKOVA._compute_dominant_frequency(self, signal, fs)",
     "SleepKOVA._compute_burst_duration": "SleepKOVA._compute_burst_duration(self, signal, fs)",
     "SleepKOVA._compute_burst_frequency":
         "SleepKOVA._compute_burst_frequency(self, signal, fs)",
     "SleepKOVA.process_sleep_kova":
         "SleepKOVA.process_sleep_kova(self, allchnl_data_30s_eeg, all_states)",
     "SleepKOVA.get_sleep_kova": "SleepKOVA.get_sleep_kova(self)"},
))
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.kova",
    _in_binding_order(
        ["np", "pd", "time", "sys", "os"], _names_of("zyvratoolkit.utils.feature_calc"),
        _names_of("zyvratoolkit.utils.channel_pick"),
        ["post_process_model_scores", "post_process_model_scores_V01"],
        _names_of("zyvratoolkit.utils.SlidingFilters_focus"),
        ["ASR", "asr_process", "asr_calibrate", "EncryptedLoader", "SleepKOVA", "copy",
         "KOVa_Calculator"]),
    {"np": "numpy", "pd": "pandas", "time": "time", "sys": "sys", "os": "os", "copy": "copy",
     "signal": "scipy.signal", "scipy": "scipy",
     "extract_spectrogram": "zyvratoolkit.utils.feature_calc.extract_spectrogram",
     "is_epoch_signal_bad": "zyvratoolkit.utils.channel_pick.is_epoch_signal_bad",
     "post_process_model_scores":
         "zyvratoolkit.utils.post_processing.score_easing.score_easing.post_process_model_scores",
     "post_process_model_scores_V01": "zyvratoolkit.utils.post_processing.score_easing."
                                      "score_easing.post_process_model_scores_V01",
     "WindowFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowFilter",
     **{n: f"zyvratoolkit.utils.asr_reduced.{n}" for n in ["ASR", "asr_process", "asr_calibrate"]},
     "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader",
     "SleepKOVA": "zyvratoolkit.STATE.algorithms.sleep_kova.SleepKOVA"},
    {"KOVa_Calculator": "KOVa_Calculator()",
     "KOVa_Calculator.__init__": "KOVa_Calculator.__init__(self)",
     "KOVa_Calculator.preprocess_data_online":
         "KOVa_Calculator.preprocess_data_online(data, fs, filters=None, asr=None, "
         "asr_window_len_s=2)",
     "KOVa_Calculator.get_kova_and_sleepstage":
         "KOVa_Calculator.get_kova_and_sleepstage(self, allchnl_data_30s_eeg, all_states)"},
))

STAGING = "zyvratoolkit.STATE.algorithms.sleep_bundle"
STAGE_NETS = ["load_model", "tf", "Sleep_Stage_Model", "IMU_Sleep_Stage_Model",
              "IMU_PPG_Sleep_Stage_Model", "Sleep_Stage_Model_TFLite",
              "Sleep_Stage_KoVa_Model_TFLite", "Sleep_Stage_TFLite_Self_Norm"]
# Star imports rebind names already bound (np, scipy) where they first were.
SURFACES.append(Surface(
    STAGING,
    ["copy", "tqdm", "logging", "scipy", "random", "np"] + WINDOW_FILTERS + ["ASR"]
    + PARAM_NAMES
    + ["is_epoch_signal_bad", "clip_signal", "preprocess_emg",
       "compute_sleep_scoring_eeg_features", "compute_eog_features", "get_emg_epoch_features",
       "extract_spectrogram", "get_sqc_epoch", "get_sqc"] + STAGE_NETS
    + ["get_posture", "posture_id_mapping", "preprocess_data_online", "detect_movement_arr",
       "posture_mapping", "EncryptedLoader", "enc_loader", "NUM_CHANNELS", "SleepBundle"],
    {"copy": "copy", "tqdm": "tqdm.notebook.tqdm", "logging": "logging", "scipy": "scipy",
     "random": "random", "np": "numpy", "ASR": "zyvratoolkit.utils.asr_reduced.ASR",
     "get_sqc": "zyvratoolkit.utils.quality_check.get_sqc",
     "clip_signal": "zyvratoolkit.utils.channel_pick.clip_signal",
     "extract_spectrogram": "zyvratoolkit.utils.feature_calc.extract_spectrogram",
     "preprocess_data_online":
         "zyvratoolkit.STATE.algorithms.sleep_helpers.preprocess_data_online",
     "Sleep_Stage_TFLite_Self_Norm": "zyvratoolkit.STATE.algorithms.model_files."
                                     "auto_sleep_scoring.Sleep_Stage_Nets."
                                     "Sleep_Stage_TFLite_Self_Norm",
     "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader"},
    {"SleepBundle.get_prediction": "SleepBundle.get_prediction(self, data, time_step, "
                                   "sqc_scores)",
     "SleepBundle._compute_rem_features":
         "SleepBundle._compute_rem_features(self, eog_signal, fs)",
     "SleepBundle": "EEG sleep staging of a stream of 30-second epochs."},
))
# The gaze library's own names, after the star imports of signal_tools and the windowed
# filters; the gesture edition has the six thresholds of its parameter table besides.
GAZE_SETTINGS = ["gaze_window_len_s", "gaze_window_stride_s", "lf5_rf6_gaze_params"]
GAZE_THRESHOLDS = ["min_dist_from_prev", "min_duration", "max_duration", "min_threshold_amp",
                   "max_threshold_amp", "soft_zc_threshold"]
GAZE_FUNCTIONS = ["EYE_GAZE_MAPPING", "REVERSE_EYE_GAZE_MAPPING", "get_lateral_gaze_direction",
                  "get_candidate_eye_movements", "base_filter_eog", "eogl_filter",
                  "eogr_filter", "detect_gaze"]
GAZE_SIGNATURES = {
    "get_lateral_gaze_direction": "get_lateral_gaze_direction(eogl, eogr)",
    "get_candidate_eye_movements": "get_candidate_eye_movements(eogl_seg, eogr_seg, fs, "
                                   "window_start=0, min_duration=0.25, max_duration=3.0, "
                                   "min_threshold_amp=50, max_threshold_amp=250, "
                                   "soft_zc_threshold=0)"}
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.gaze_finder",
    ["np", "scipy", "signal", "butter", "fft", "fftfreq", "simps"] + SIGNAL_TOOLS_OWN[1:] +
    [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"] + GAZE_SETTINGS +
    GAZE_FUNCTIONS,
    {"np": "numpy", "scipy": "scipy", "signal": "scipy.signal",
     "base_filter": "zyvratoolkit.utils.signal_tools.base_filter",
     "WindowFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowFilter",
     "WindowIIRNotchFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowIIRNotchFilter",
     "WindowButterBandpassFilter":
         "zyvratoolkit.utils.SlidingFilters_focus.WindowButterBandpassFilter"},
    dict(GAZE_SIGNATURES, detect_gaze="detect_gaze(eogl, eogr, fs, group_endpoints, groupings, "
                                      "prev_endpoint_timestamp, window_time_offset=0, "
                                      "min_dist_from_prev=0.75, min_duration=0.25, "
                                      "max_duration=3.0, min_threshold_amp=100, "
                                      "max_threshold_amp=250, soft_zc_threshold=0)"),
))
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.gesture",
    ["np"] + PARAM_NAMES + ["scipy", "signal", "butter", "fft", "fftfreq", "simps"] +
    SIGNAL_TOOLS_OWN[1:] + [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"] +
    GAZE_SETTINGS + GAZE_THRESHOLDS + GAZE_FUNCTIONS + ["GestureDetector"],
    {"np": "numpy", "scipy": "scipy",
     "eeg_sampling_rate": "zyvratoolkit.utils.params.eeg_sampling_rate",
     "WindowFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowFilter",
     "DCBlockingFilter": "zyvratoolkit.utils.SlidingFilters_focus.DCBlockingFilter",
     "WindowButterLowpassFilter":
         "zyvratoolkit.utils.SlidingFilters_focus.WindowButterLowpassFilter"},
    dict(GAZE_SIGNATURES,
         detect_gaze="detect_gaze(eogl, eogr, fs, group_endpoints=[], groupings=[], "
                     "prev_endpoint_timestamp=0, window_time_offset=0, min_dist_from_prev=0.75, "
                     "min_duration=0.25, max_duration=3.0, min_threshold_amp=100, "
                     "max_threshold_amp=250, soft_zc_threshold=0)",
         **{"GestureDetector.get_gesture":
                "GestureDetector.get_gesture(self, lf5_window, rf6_window)"}),
))
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.gaze_tracker",
    ["sys", "np", "pd", "tf", "signal", "hilbert", "base_filter", "preprocess_sqc_data",
     "is_signal_noisy", "extract_sqc_features", "sqc_window_len_s", "sqc_window_stride_s",
     "GazeSQCModelTFLite", "lf5_rf6_gaze_params", "detect_gaze", "gaze_window_len_s",
     "gaze_window_stride_s", "REVERSE_EYE_GAZE_MAPPING", "fs", "EYE_GAZE_MAPPING", "GazeFinder"],
    {"sys": "sys", "np": "numpy", "pd": "pandas", "tf": "tensorflow", "signal": "scipy.signal",
     "hilbert": "scipy.signal.hilbert",
     "base_filter": "zyvratoolkit.utils.signal_tools.base_filter",
     "preprocess_sqc_data": "zyvratoolkit.utils.signal_tools.preprocess_sqc_data",
     "is_signal_noisy": "zyvratoolkit.utils.channel_pick.is_signal_noisy",
     "extract_sqc_features":
         "zyvratoolkit.utils.gaze_sqc_model.gaze_sqc_feature_calc.extract_sqc_features",
     "GazeSQCModelTFLite":
         "zyvratoolkit.utils.gaze_sqc_model.GazeSQCModelTFLite.GazeSQCModelTFLite",
     "lf5_rf6_gaze_params": "zyvratoolkit.STATE.algorithms.gaze_finder.lf5_rf6_gaze_params",
     "detect_gaze": "zyvratoolkit.STATE.algorithms.gaze_finder.detect_gaze"},
    {"GazeFinder.__init__": "GazeFinder.__init__(self)",
     "GazeFinder.get_gaze": "GazeFinder.get_gaze(self, lf5_data, rf6_data)",
     "GazeFinder": "Peak-based lateral-gaze detector on the forehead pair (ch1_LF5, ch4_RF6)."},
))
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.blink_finder",
    ["np", "signal", "blink_window_len_s", "blink_window_stride_s", "blink_search_region_size",
     "candidate_blink_region", "get_consective_inds", "get_blink_peak_inds"],
    {"np": "numpy", "signal": "scipy.signal"},
    {"candidate_blink_region": "candidate_blink_region(eogl, eogr, amplitude_std_dev_thresh=50)",
     "get_consective_inds": "get_consective_inds(inds)",
     "get_blink_peak_inds": "get_blink_peak_inds(eogl_seg, eogr_seg, fs, start_idx=0, "
                            "min_blink_amp=100, max_blink_amp=400, min_blink_prominence=125, "
                            "lr_correlation_thresh=0.6)"},
))
SURFACES.append(Surface(
    "zyvratoolkit.STATE.algorithms.eye_gesture",
    ["sys", "np", "pd", "tf", "scipy"] +
    [n for n in WINDOW_FILTERS if n != "WindowButterLowpassFltFilter"] +
    ["base_filter", "preprocess_sqc_data", "is_signal_noisy", "blink_window_len_s",
     "blink_search_region_size", "candidate_blink_region", "get_blink_peak_inds",
     "blink_window_stride_s", "plt", "extract_sqc_features", "sqc_window_len_s",
     "sqc_window_stride_s", "GazeSQCModelTFLite", "lf5_rf6_gaze_params",
     "REVERSE_EYE_GAZE_MAPPING", "detect_gaze", "gaze_window_len_s", "gaze_window_stride_s",
     "EncryptedLoader", "fs", "BlinkFinder", "GazeFinder"],
    {"sys": "sys", "np": "numpy", "pd": "pandas", "tf": "tensorflow", "scipy": "scipy",
     "plt": "matplotlib.pyplot",
     "WindowFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowFilter",
     "WindowIIRNotchFilter": "zyvratoolkit.utils.SlidingFilters_focus.WindowIIRNotchFilter",
     "WindowButterBandpassFilter":
         "zyvratoolkit.utils.SlidingFilters_focus.WindowButterBandpassFilter",
     "base_filter": "zyvratoolkit.utils.signal_tools.base_filter",
     "preprocess_sqc_data": "zyvratoolkit.utils.signal_tools.preprocess_sqc_data",
     "is_signal_noisy": "zyvratoolkit.utils.channel_pick.is_signal_noisy",
     "candidate_blink_region":
         "zyvratoolkit.STATE.algorithms.blink_finder.candidate_blink_region",
     "get_blink_peak_inds": "zyvratoolkit.STATE.algorithms.blink_finder.get_blink_peak_inds",
     "extract_sqc_features":
         "zyvratoolkit.utils.gaze_sqc_model.gaze_sqc_feature_calc.extract_sqc_features",
     "GazeSQCModelTFLite":
         "zyvratoolkit.utils.gaze_sqc_model.GazeSQCModelTFLite.GazeSQCModelTFLite",
     "lf5_rf6_gaze_params": "zyvratoolkit.STATE.algorithms.gaze_finder.lf5_rf6_gaze_params",
     "REVERSE_EYE_GAZE_MAPPING":
         "zyvratoolkit.STATE.algorithms.gaze_finder.REVERSE_EYE_GAZE_MAPPING",
     "detect_gaze": "zyvratoolkit.STATE.algorithms.gaze_finder.detect_gaze",
     "EncryptedLoader": "zyvratoolkit.utils.model_store.EncryptedLoader"},
    {"BlinkFinder.__init__": "BlinkFinder.__init__(self)",
     "BlinkFinder.get_blink": "BlinkFinder.get_blink(self, otel_data, oter_data)",
     "GazeFinder.__init__": "GazeFinder.__init__(self)",
     "GazeFinder.get_gaze": "GazeFinder.get_gaze(self, lf5_data, rf6_data)"},
))
IDS = [s.module.rpartition(".")[2] for s in SURFACES]

_WAVE = "x = 30 * np.sin(2 * np.pi * 10 * np.arange(625) / 125)\n"
# The second-initialisation column: what each module's second initialisation must still do.
AGAIN = {
    "zyvratoolkit.utils.signal_tools": (
        "x = np.sin(np.arange(500) / 3.0)\n"
        "assert (b.base_filter(x, 125) == a.base_filter(x, 125)).all()\n"
        # every cached library object is used once, so interpreter exit releases them all
        "a.compute_band_powers(x, 125); a.clip_signal(x); a.notch_filter(x, 125.0)\n"),
    "zyvratoolkit.STATE.algorithms.posture": (
        "assert b.get_posture([[0] * 1500, [9.8] * 1500, [0] * 1500], 50) == 'upright'\n"),
    "zyvratoolkit.STATE.algorithms.posture_old": (
        "assert b.get_posture(a.np.zeros((3, 0))) == 'movement'\n"),
    "zyvratoolkit.RawStream.rawstream": (
        "bank = b.GetRawBrainComponents.__new__(b.GetRawBrainComponents)\n"
        "bank.fs = b.eeg_sampling_rate\n"
        "bank.reference_data = np.random.default_rng(0).standard_normal((4, 1000))\n"
        "bank.init_filters()\n"
        "eeg, eog, emg = bank.filter({'EEG': np.ones((125, 6))})\n"
        "assert eeg.shape == eog.shape == emg.shape == (4, 125)\n"
        "assert b.enc_loader.tmp_paths == []\n"),
    "zyvratoolkit.STATE.algorithms.feature_maker": (
        "for name in ('skimage.util', 'zyvratoolkit.STATE.algorithms.breath_rate',\n"
        "             'zyvratoolkit.STATE.algorithms.posture',\n"
        "             'zyvratoolkit.STATE.algorithms.sleep_helpers',\n"
        "             'zyvratoolkit.utils.params'):\n"
        "    assert name in sys.modules, name\n"
        "assert b.get_posture is a.get_posture\n"
        "assert b.compute_hr_features([60] * 6 + [72] * 6)[0] == 12\n"),
    "zyvratoolkit.utils.feature_calc": (
        "import zyvratoolkit.utils.feature_calc_kova as k\n"
        "x = np.sin(np.arange(3750) / 3.0)\n"
        "assert b.compute_band_powers(x, 125) == k.compute_band_powers(x, 125)\n"
        "assert (b.extract_spectrogram(x, 125) == k.extract_spectrogram(x, 125)).all()\n"
        "assert not {'feature_calc', 'signal_tools', 'utils'} & set(sys.modules)\n"),
    "zyvratoolkit.utils.channel_pick": _WAVE + (
        "assert a.compute_band_power_information(x, 125) == \\\n"
        "    b.compute_band_power_information(x, 125)\n"
        "assert a.is_signal_noisy(x, 125) is b.is_signal_noisy(x, 125) is False\n"
        # what the model wrappers, the sleep staging and the focus scoring take by name
        "from zyvratoolkit.utils.channel_pick import is_epoch_signal_bad, clip_signal, \\\n"
        "    preprocess_emg, is_signal_noisy, is_ppg_segment_valid_hr\n"
        "import zyvratoolkit.utils.signal_tools as st\n"
        "assert clip_signal is st.clip_signal and preprocess_emg is st.preprocess_emg\n"),
    "zyvratoolkit.utils.quality_check": _WAVE + (
        "class Chain:\n"
        "    def filter_data(self, w): return w\n"
        "class Model:\n"
        "    def predict(self, rows): return np.array([[0.9, 0.1]])\n"
        "assert a.get_sqc(Model(), x, 125, Chain(), 0) == 0\n"
        "assert b.get_sqc(Model(), x, 125, Chain(), 0) == 0\n"
        "from zyvratoolkit.utils.quality_check import clip_input_data_model, get_sqc, \\\n"
        "    get_sqc_epoch\n"
        "import zyvratoolkit.utils.signal_tools as st\n"
        "assert clip_input_data_model is st.clip_input_data_model\n"
        "assert clip_input_data_model(np.array([-1.0, 2.0, 3e9])).tolist() == \\\n"
        "    [0.0, 2.0, 1000000000.0]\n"),
}
for _s in SURFACES:
    _s.again = AGAIN.pop(_s.module, "")
assert not AGAIN, AGAIN  # every check belongs to a module of the table
# Modules whose loading prints nothing (their second initialisation included).
QUIET = {"zyvratoolkit.utils.signal_tools", "zyvratoolkit.utils.feature_calc"}


# The onset modules load the staging one as they load.
LOADS_STAGING = {STAGING, "zyvratoolkit.STATE.algorithms.sleep_kova",
                 "zyvratoolkit.STATE.algorithms.kova"}


def load(module, request):
    """The module; the staging one loads only on its resources (the `staging` fixture)."""
    if module in LOADS_STAGING:
        request.getfixturevalue("staging")
    return importlib.import_module(module)


@pytest.mark.parametrize("s", SURFACES, ids=IDS)
def test_public_names_in_binding_order(s, request):
    mod = load(s.module, request)
    assert [k for k in vars(mod) if not k.startswith("_")] == s.names
    assert not hasattr(mod, "__all__")


@pytest.mark.parametrize("s", SURFACES, ids=IDS)
def test_star_import_passes_every_public_name_on_in_order(s, request):
    load(s.module, request)
    ns = {}
    exec(f"from {s.module} import *", ns)
    ns.pop("__builtins__")
    assert list(ns) == s.names
    mod = importlib.import_module(s.module)
    assert all(ns[k] is getattr(mod, k) for k in s.names)


@pytest.mark.parametrize("s", SURFACES, ids=IDS)
def test_library_names_are_the_real_objects(s, request):
    mod = load(s.module, request)
    for name, dotted in s.libraries.items():
        assert getattr(mod, name) is real(dotted), name


@pytest.mark.parametrize(
    "module,path,line",
    [(s.module, p, line) for s in SURFACES for p, line in s.first_lines.items()],
    ids=lambda v: v if isinstance(v, str) and "(" not in v and "." not in v else None,
)
def test_documentation_starts_with_the_call_signature(module, path, line, request):
    doc = attribute(load(module, request), path).__doc__
    assert doc.splitlines()[0] == line


@pytest.mark.parametrize(
    "module,path,doc",
    [(s.module, p, doc) for s in SURFACES for p, doc in s.docs.items()],
    ids=lambda v: v if isinstance(v, str) and "(" not in v and "\n" not in v else None,
)
def test_documentation_strings_compared_whole(module, path, doc, request):
    assert attribute(load(module, request), path).__doc__ == doc


def test_band_radio_discover_is_bleaks_scanner_discover():
    # bleak 3 has no top-level discover; the name stands for the scanner's class method,
    # a new bound object on every access, so it is compared by equality.
    import bleak

    from zyvratoolkit.RawStream import band_radio
    assert band_radio.discover == bleak.BleakScanner.discover


SECOND_INITIALISATION = """
import contextlib, importlib, importlib.util, io, json, os, sys, threading
import numpy as np

def again(name):
    found = importlib.util.find_spec(name)
    m = importlib.util.module_from_spec(found)
    found.loader.exec_module(m)
    return m

for name, check, quiet in json.loads(sys.argv[1]):
    path, threads, files = list(sys.path), threading.active_count(), sorted(os.listdir("."))
    shown = io.StringIO()
    with contextlib.redirect_stdout(shown), contextlib.redirect_stderr(shown):
        a = importlib.import_module(name)
        b = again(name)
        exec(check, {"a": a, "b": b, "np": np, "sys": sys})
    # loading leaves the import path alone, starts no thread and writes no file
    assert sys.path == path, (name, sys.path)
    assert threading.active_count() == threads, name
    assert sorted(os.listdir(".")) == files, name
    assert not quiet or shown.getvalue() == "", (name, shown.getvalue())
    print("survived", name, flush=True)
"""


def test_modules_survive_a_second_initialisation(tmp_path):
    """The table's second-initialisation column, all of it in one child interpreter (some
    modules load TensorFlow), started in an empty folder."""
    import json
    import os
    import subprocess
    import sys

    cases = [(s.module, s.again, s.module in QUIET) for s in SURFACES if s.again]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.run([sys.executable, "-c", SECOND_INITIALISATION, json.dumps(cases)],
                          capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"survived {name}" for name, _, _ in cases]
    # nothing fails while the interpreter exits either
    assert "Traceback" not in proc.stderr and "Exception ignored" not in proc.stderr
