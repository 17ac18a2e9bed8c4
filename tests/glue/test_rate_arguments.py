"""Every public function that takes a sampling rate answers an int zero, a float zero, numpy's
float64 zero and a rate given as text as its Python arithmetic does: what the package does
with each value is compared with what the numpy/scipy steps it stands for do with the same
value on the same realistic input (Python's division raises ZeroDivisionError for the int and
float zeros and TypeError for text; numpy's zero divides to inf with a RuntimeWarning; scipy's
designs read the rate through float(), so they take "125" and fail on a zero with their own
ValueError). Rows whose rate goes straight to a filter design also get None and a list, which
the design's reading of fs tells apart. A row passes when both raise the same built-in
exception type, or both return and both or neither issued a RuntimeWarning. A last test finds
every public callable with a rate parameter and requires its row."""
import decimal
import importlib

import numpy as np
import pytest
from scipy import signal
from scipy.fft import fftfreq

from call_outcomes import builtin_type, outcome
from public_callables import public_callables_taking

from reference import eye as eye_ref
from reference import eye_events
from reference import focus as focus_ref
from reference import breathing, focus_score, sleep_features, sleep_spectra, staging
from reference import quality as quality_ref
from reference import spectra as spectra_ref
from reference.signals import eeg_like

RATES = {"int zero": 0, "float zero": 0.0, "numpy zero": np.float64(0), "text": "125"}
# Rates that only a filter design's reading of fs tells apart (None is no rate to butter and
# refused by iirnotch; a list is no single scalar): tried on the rows of DESIGN_ROWS.
DESIGN_RATES = {"none": None, "list": [125]}
RATE_NAMES = {"fs", "sampling_rate", "sfreq", "srate", "rate", "eeg_fs", "imu_fs", "ppg_fs"}

EEG = eeg_like(seconds=4, channels=1, seed=7)[0]
LEFT, RIGHT = eye_ref.eog_pair(4, [(1.0, 1, 150.0, 0.8), (2.6, -1, 120.0, 0.6)], seed=7)


# Modules that decrypt their models as they load: they load on the stand-in resources of the
# session's `staging` fixture.
LOADS_STAGING = {"STATE.algorithms.sleep_bundle", "STATE.algorithms.sleep_kova",
                 "STATE.algorithms.kova"}


def module(name, request):
    if name in LOADS_STAGING:
        request.getfixturevalue("staging")
    return importlib.import_module("zyvratoolkit." + name)




# ---- the numpy/scipy steps, as the functions' own Python takes them --------------------------

def iirnotch_filtfilt(x, w0, q, fs):
    b, a = signal.iirnotch(w0, q, fs)
    return signal.filtfilt(b, a, x)


def butter_filtfilt(x, order, wn, btype, fs):
    b, a = signal.butter(order, wn, btype=btype, fs=fs)
    return signal.filtfilt(b, a, x)


def butter_bandpass_lfilter(x, lowcut, highcut, fs, order=5):
    nyq = 0.5 * fs
    b, a = signal.butter(order, [lowcut / nyq, highcut / nyq], btype="band")
    return signal.lfilter(b, a, x)


def iir_bandpass_filter(x, fs, frequency_band=(1, 20), order=4):
    b, a = signal.iirfilter(order, [f * 2.0 / fs for f in frequency_band], btype="bandpass",
                            ftype="butter")
    return signal.lfilter(b, a, x)


def base_filter(x, fs):
    for w0, q in ((60, 12), (50, 10), (25, 5)):
        x = iirnotch_filtfilt(x, w0, q, fs)
    return x


SIGNAL_TOOLS_REFERENCES = {
    "notch_filter": (lambda m, fs: m.notch_filter(EEG, fs),
                     lambda fs: iirnotch_filtfilt(EEG, 50, 10, fs)),
    "butter_bandpass_filter": (lambda m, fs: m.butter_bandpass_filter(EEG, 1, 20, fs),
                               lambda fs: butter_filtfilt(EEG, 1, [1, 20], "band", fs)),
    "iir_bandpass_filter": (lambda m, fs: m.iir_bandpass_filter(EEG, fs),
                            lambda fs: iir_bandpass_filter(EEG, fs)),
    "butter_bandpass_lfilter": (lambda m, fs: m.butter_bandpass_lfilter(EEG, 1, 20, fs),
                                lambda fs: butter_bandpass_lfilter(EEG, 1, 20, fs)),
    "butter_lowpass_filter": (lambda m, fs: m.butter_lowpass_filter(EEG, 20, fs),
                              lambda fs: butter_filtfilt(EEG, 1, 20, "low", fs)),
    "butter_highpass_filter": (lambda m, fs: m.butter_highpass_filter(EEG, 20, fs),
                               lambda fs: butter_filtfilt(EEG, 1, 20, "high", fs)),
    "base_filter": (lambda m, fs: m.base_filter(EEG, fs), lambda fs: base_filter(EEG, fs)),
    "preprocess_sqc_data": (lambda m, fs: m.preprocess_sqc_data(EEG, fs),
                            lambda fs: butter_bandpass_lfilter(EEG, 0.5, 35, fs, order=1)),
    "preprocess_eeg": (lambda m, fs: m.preprocess_eeg(EEG, fs),
                       lambda fs: iir_bandpass_filter(base_filter(EEG, fs), fs, (1, 20), 2)),
    "preprocess_eog": (lambda m, fs: m.preprocess_eog(EEG, fs),
                       lambda fs: iir_bandpass_filter(base_filter(EEG, fs), fs, (0.3, 10), 2)),
    "preprocess_eog_gaze_data": (
        lambda m, fs: m.preprocess_eog_gaze_data(EEG, fs),
        lambda fs: butter_bandpass_lfilter(base_filter(EEG, fs), 0.5, 10, fs, order=2)),
    "preprocess_emg": (
        lambda m, fs: m.preprocess_emg(EEG, fs),
        lambda fs: butter_filtfilt(iirnotch_filtfilt(EEG, 60, 12, fs), 2, 20, "high", fs)),
    "preprocess_alpha": (
        lambda m, fs: m.preprocess_alpha(EEG, fs),
        lambda fs: butter_filtfilt(iirnotch_filtfilt(EEG, 60, 12, fs), 2, 5, "high", fs)),
    "compute_band_powers": (lambda m, fs: m.compute_band_powers(EEG, fs),
                            lambda fs: spectra_ref.band_powers(EEG, fs)),
}

ROWS = {("utils.signal_tools", name): pair for name, pair in SIGNAL_TOOLS_REFERENCES.items()}


def candidates_reference(fs, window_start=0, **bounds):
    return eye_ref.candidate_eye_movements(
        gaze_band(LEFT), gaze_band(RIGHT), fs, window_start, **bounds)


def gaze_band(x):
    b, a = signal.butter(2, [0.3, 10], btype="band", fs=125)
    return signal.lfilter(b, a, x - np.mean(x))


def detect_gaze_reference(fs):
    # window_start = window_time_offset - n / fs, with n the window's length (a Python int),
    # then the candidates of the band-passed pair at that rate.
    window_start = 4.0 - len(LEFT) / fs
    return candidates_reference(fs, window_start, min_threshold_amp=30, max_threshold_amp=250)


def fresh_gaze_chains(m):
    for name in ("base_filter_eog", "eogl_filter", "eogr_filter"):
        getattr(m, name).initialize_filter_params()


def detect_gaze(name):
    """A call from the module-wide chains' initial state, which it leaves as it found it."""
    def call(m, fs):
        fresh_gaze_chains(m)
        try:
            if name == "gesture":
                return m.detect_gaze(LEFT, RIGHT, fs, min_threshold_amp=30)
            return m.detect_gaze(LEFT, RIGHT, fs, [], [], -0.75, 4.0, min_threshold_amp=30)
        finally:
            fresh_gaze_chains(m)
    return call


ROWS.update({
    ("STATE.algorithms.gaze_finder", "detect_gaze"): (detect_gaze("gaze_finder"),
                                                     detect_gaze_reference),
    # gesture's edition keeps its window start at 0 and divides only numpy's crossing indices.
    ("STATE.algorithms.gesture", "detect_gaze"): (
        detect_gaze("gesture"), lambda fs: candidates_reference(fs, 0, min_threshold_amp=30)),
    ("STATE.algorithms.gaze_finder", "get_candidate_eye_movements"): (
        lambda m, fs: m.get_candidate_eye_movements(gaze_band(LEFT), gaze_band(RIGHT), fs),
        lambda fs: candidates_reference(fs)),
    ("STATE.algorithms.gesture", "get_candidate_eye_movements"): (
        lambda m, fs: m.get_candidate_eye_movements(gaze_band(LEFT), gaze_band(RIGHT), fs),
        lambda fs: candidates_reference(fs)),
    ("STATE.algorithms.blink_finder", "get_blink_peak_inds"): (
        # The rate is part of the signature only: nothing reads it.
        lambda m, fs: m.get_blink_peak_inds(LEFT, RIGHT, fs), lambda fs: None),
    ("utils.feature_calc_focus", "power_calculation"): (
        lambda m, fs: m.power_calculation(EEG, fs), lambda fs: focus_ref.power_calculation(EEG, fs)),
    ("utils.feature_calc_focus", "compute_band_powers"): (
        lambda m, fs: m.compute_band_powers(EEG, fs), lambda fs: focus_ref.band_powers(EEG, fs)),
    ("utils.channel_pick", "compute_band_power_information"): (
        lambda m, fs: m.compute_band_power_information(EEG, fs),
        lambda fs: quality_ref.band_power_information(EEG, fs)),
})



def on(data, reference, *rest):
    """A row for a function called as f(data, fs, *rest), its reference likewise."""
    def ours(m, fs, name):
        return getattr(m, name)(data, fs, *rest)
    return ours, lambda fs: reference(data, fs, *rest)


def rows_of(module_name, table):
    for name, (ours, reference) in table.items():
        ROWS[(module_name, name)] = ((lambda o, n: lambda m, fs: o(m, fs, n))(ours, name),
                                     reference)


EPOCH = eeg_like(seconds=30, channels=1, seed=11)[0]

rows_of("utils.feature_calc", {
    "extract_spectrogram": on(EPOCH, sleep_spectra.extract_spectrogram),
    "compute_band_powers": on(EEG, sleep_spectra.compute_band_powers),
    "compute_band_power_ratios": on(EEG, sleep_spectra.compute_band_power_ratios),
    "compute_band_power_ratios1": on(EEG, sleep_features.compute_band_power_ratios1),
    "compute_psd_windows": on(EPOCH, sleep_spectra.compute_psd_windows),
    "compute_z_ratio": on(EEG, sleep_spectra.compute_z_ratio),
    "compute_fft": on(EEG, sleep_spectra.compute_fft),
    "compute_sleep_scoring_eeg_features": on(EPOCH,
                                             sleep_spectra.compute_sleep_scoring_eeg_features),
    "get_saccade_features": on(EPOCH, sleep_features.get_saccade_features),
    "compute_eog_features": on(EPOCH, sleep_features.compute_eog_features),
    "power_calculation": on(EEG, sleep_features.power_calculation),
})
ROWS[("utils.feature_calc", "get_emg_epoch_features")] = (
    lambda m, fs: m.get_emg_epoch_features(EPOCH, EPOCH, None, fs),
    lambda fs: sleep_features.get_emg_epoch_features(EPOCH, EPOCH, None, fs))
ROWS[("STATE.algorithms.focus", "Focus_Calculator.power_calculation")] = (
    lambda m, fs: m.Focus_Calculator.power_calculation(EEG, fs),
    lambda fs: focus_score.band_vector(EEG, fs))
ROWS[("STATE.algorithms.sleep_kova", "SleepKOVA.compute_rem_features")] = (
    # The measure reads nothing of its object.
    lambda m, fs: m.SleepKOVA.compute_rem_features(object.__new__(m.SleepKOVA), EPOCH, fs),
    lambda fs: staging.rem_features(EPOCH, fs))

# The staging bundle's own (private) edition of the same measure.
ROWS[("STATE.algorithms.sleep_bundle", "SleepBundle._compute_rem_features")] = (
    lambda m, fs: m.SleepBundle._compute_rem_features(object.__new__(m.SleepBundle), EPOCH, fs),
    lambda fs: staging.rem_features(EPOCH, fs))

NOISY = 40 * EEG / np.std(EEG)  # a filtered EEG window of 40 uV spread

rows_of("utils.channel_pick", {
    "compute_signal_quality_features": on(NOISY, quality_ref.quality_features),
    "is_signal_noisy": on(NOISY, quality_ref.is_signal_noisy),
    "get_signal_status": on(NOISY, quality_ref.signal_status),
})
rows_of("utils.quality_check", {
    "extract_frequency_domain_features": on(NOISY, quality_ref.quality_features),
})
rows_of("utils.feature_calc_focus", {
    "compute_eog_features": on(EEG, focus_ref.eog_features),
    "preprocess_emg": on(EEG, focus_ref.preprocess_emg),
    "get_emg_epoch_features": on(EEG, focus_ref.emg_features),
    "compute_pac": on(EEG, focus_ref.pac),
    "get_saccade_features": on(EEG, sleep_features.get_saccade_features),
})

# The windowed filters design in their constructors, scipy's designs with fs as they take it.
for filters in ("utils.SlidingFilters", "utils.SlidingFilters_focus"):
    ROWS.update({
        (filters, "WindowIIRNotchFilter.__init__"): (
            lambda m, fs: m.WindowIIRNotchFilter(50, 10, fs),
            lambda fs: signal.iirnotch(50, 10, fs)),
        (filters, "WindowButterLowpassFilter.__init__"): (
            lambda m, fs: m.WindowButterLowpassFilter(2, 20, fs),
            lambda fs: signal.lfilter_zi(*signal.butter(2, 20, btype="low", fs=fs))),
        (filters, "WindowButterHighpassFilter.__init__"): (
            lambda m, fs: m.WindowButterHighpassFilter(2, 20, fs),
            lambda fs: signal.lfilter_zi(*signal.butter(2, 20, btype="high", fs=fs))),
        (filters, "WindowButterBandpassFilter.__init__"): (
            lambda m, fs: m.WindowButterBandpassFilter(2, 1, 20, fs),
            lambda fs: signal.lfilter_zi(*signal.butter(2, [1, 20], btype="band", fs=fs))),
    })
ROWS[("utils.SlidingFilters", "WindowButterLowpassFltFilter.__init__")] = (
    lambda m, fs: m.WindowButterLowpassFltFilter(2, 20, fs),
    lambda fs: signal.butter(2, 20, btype="low", fs=fs))


# ---- body signals --------------------------------------------------------------------------

IMU = breathing.breathing_imu(seconds=30.0, seed=2)
IMU_FILTERED = signal.filtfilt(*signal.butter(2, [0.1, 0.4], btype="band", fs=50), IMU)


def rr_estimation(data, fs):
    phase = np.unwrap(np.angle(signal.hilbert(data)))
    return np.mean(np.diff(phase) / (2.0 * np.pi) * fs) * 60


def emg_event_exists(rows, fs):
    emg_freq_band = [20, fs / 2]
    cleaned = [butter_filtfilt(iirnotch_filtfilt(r, 60, 12, fs), 2, 20, "high", fs) for r in rows]
    return [spectra_ref.band_powers(c, fs, emg_freq_band, False) for c in cleaned]


def compute_spectrogram(x, sampling_rate, window_size=5):
    window_samples = sampling_rate * window_size
    num_windows = len(x) // window_samples
    windows = x[:num_windows * window_samples].reshape(num_windows, window_samples)
    return signal.spectrogram(windows, fs=sampling_rate, nperseg=sampling_rate, noverlap=0,
                              nfft=sampling_rate)[2]


def windows_of(n, fs, seconds):
    """range(0, n, int(fs * seconds)), the block walk of the posture and cleaning steps."""
    return list(range(0, n, int(fs * seconds)))


class PassThrough:
    """An artefact remover that leaves every block as it is."""

    def transform(self, block):
        return block


def focus_calculator(m):
    """A calculator without its models: the preprocessing reads only its artefact remover."""
    calc = object.__new__(m.Focus_Calculator)
    calc.asr = PassThrough()
    return calc


ROWS.update({
    ("STATE.algorithms.breath_rate", "rr_estimation"): (
        lambda m, fs: m.rr_estimation(IMU_FILTERED[0], fs),
        lambda fs: rr_estimation(IMU_FILTERED[0], fs)),
    ("STATE.algorithms.breath_rate", "compute_imu_rr_features"): (
        lambda m, fs: m.compute_imu_rr_features(IMU[0], IMU_FILTERED[0], fs),
        lambda fs: breathing.imu_rr_features_reference(IMU[0], IMU_FILTERED[0], fs)),
    ("STATE.algorithms.breath_rate", "is_imu_signal_noisy_rr"): (
        lambda m, fs: m.is_imu_signal_noisy_rr(IMU[0], IMU_FILTERED[0], fs),
        lambda fs: breathing.is_noisy_reference(IMU[0], IMU_FILTERED[0], fs)),
    ("STATE.algorithms.emg_events", "emg_event_exists"): (
        lambda m, fs: m.emg_event_exists(np.vstack([EEG, -EEG]), fs),
        lambda fs: emg_event_exists([EEG, -EEG], fs)),
    ("STATE.algorithms.feature_maker", "compute_spectrogram"): (
        lambda m, fs: m.compute_spectrogram(EPOCH, sampling_rate=fs, window_size=5),
        lambda fs: compute_spectrogram(EPOCH, fs)),
    ("STATE.algorithms.posture", "get_posture"): (
        lambda m, fs: m.get_posture(IMU * 9.81, fs),
        lambda fs: windows_of(IMU.shape[1], fs, 30)),
    ("STATE.algorithms.focus", "Focus_Calculator.is_focus_signal_noisy"): (
        lambda m, fs: m.Focus_Calculator.is_focus_signal_noisy(
            object.__new__(m.Focus_Calculator), 10 * EEG / np.std(EEG), fs),
        lambda fs: focus_score.is_noisy(10 * EEG / np.std(EEG), fs)),
})
for posture in ("STATE.algorithms.posture", "STATE.algorithms.posture_old"):
    ROWS[(posture, "is_device_inverted")] = (
        lambda m, fs: m.is_device_inverted(*(IMU * 9.81), fs),
        lambda fs: int(IMU.shape[1] / fs))

# The online cleaning steps read the rate only to walk the artefact remover's blocks.
EEG4 = eeg_like(seconds=8, channels=4, seed=5)
ROWS.update({
    ("STATE.algorithms.sleep_helpers", "preprocess_data_online"): (
        lambda m, fs: m.preprocess_data_online(EEG4, fs, asr=PassThrough()),
        lambda fs: windows_of(EEG4.shape[1], fs, 2)),
    ("STATE.algorithms.kova", "KOVa_Calculator.preprocess_data_online"): (
        lambda m, fs: m.KOVa_Calculator.preprocess_data_online(EEG4, fs, asr=PassThrough()),
        lambda fs: windows_of(EEG4.shape[1], fs, 2)),
    ("STATE.algorithms.focus", "Focus_Calculator.preprocess_data_online"): (
        lambda m, fs: m.Focus_Calculator.preprocess_data_online(
            focus_calculator(m), EEG4, np.array([0, 2]), fs, asr=PassThrough()),
        lambda fs: windows_of(EEG4.shape[1], fs, 2)),
    ("STATE.algorithms.focus", "Focus_Calculator.preprocess_focus_data_online"): (
        lambda m, fs: m.Focus_Calculator.preprocess_focus_data_online(
            focus_calculator(m), EEG4, fs, asr=PassThrough()),
        lambda fs: windows_of(EEG4.shape[1], fs, 2)),
})


# ---- quality, onset and focus extras ------------------------------------------------------

PPG = quality_ref.pulse_train(np.arange(0.5, 9.6, 0.8), np.full(12, 100.0))


def ppg_segment_valid(raw, filtered, fs, max_hrv=.2, max_peak_std=0.7, max_noise_bp=0.4,
                      fs_noise_cutoff=3.2):
    peak_inds = sleep_features.get_hr_peak_indices(filtered)
    if sleep_features.rmssd(peak_inds / fs) > max_hrv:
        return False
    if np.std(filtered[peak_inds]) > max_peak_std:
        return False
    noise = sleep_spectra.compute_band_powers(raw - np.mean(raw), fs, [fs_noise_cutoff, fs / 2],
                                              normalize=True)[0]
    return not noise > max_noise_bp


ROWS.update({
    ("utils.channel_pick", "is_ppg_segment_valid_hr"): (
        lambda m, fs: m.is_ppg_segment_valid_hr(PPG, PPG, fs),
        lambda fs: ppg_segment_valid(PPG, PPG, fs)),
    ("utils.feature_calc_kova", "get_kova_emg_epoch_features"): (
        lambda m, fs: m.get_kova_emg_epoch_features(EPOCH, fs),
        lambda fs: sleep_features.get_kova_emg_epoch_features(EPOCH, fs)),
    ("utils.feature_calc_focus", "FocusFeatureCalc.initialize_imu_filters"): (
        # Building the chains reads nothing else of the calculator.
        lambda m, fs: m.FocusFeatureCalc.initialize_imu_filters(
            object.__new__(m.FocusFeatureCalc), 3, fs),
        lambda fs: signal.lfilter_zi(*signal.butter(2, [0.1, 10], btype="band", fs=fs))),
})

EPOCH_CHECK = NOISY[:250].tolist() * 15  # 30 s of filtered EEG at 125 Hz, as a list


class Unchanged:
    """A filter chain that passes its windows on."""

    def filter_data(self, x):
        return np.asarray(x, dtype=float)


class AllGood:
    """A quality model that calls every window good (class 1)."""

    def predict(self, rows):
        return np.array([[0.1, 0.9]] * len(rows))


class OneColumn:
    """A quality model with a single output column, the only kind whose first row
    get_sqc_epoch can compare with its limit."""

    def predict(self, rows):
        return np.array([[0.1]] * len(rows))


def epoch_signal_bad(x, fs, threshold=1):
    """is_epoch_signal_bad over a chain that passes its epoch on: the walk over whole windows
    of int(fs * 5) samples, each window's status at the caller's rate."""
    x = np.asarray(x, dtype=float)
    length = int(fs * 5)
    counter = bad = 0
    for i in range(0, len(x), length):
        if i + length > len(x):
            break
        status, counter = quality_ref.signal_status(x[i:i + length], fs, counter)
        bad += status > 0
        if bad > threshold:
            break
    return bad > threshold


def sqc_epoch(model, x, fs):
    """get_sqc_epoch over a chain that passes its windows on: whole windows of int(fs * 5)
    samples, each window's features at 125 Hz whatever the rate."""
    length = int(fs * 5)
    verdicts = []
    for i in range(0, len(x), length):
        if i + length > len(x):
            break
        row = model.predict([quality_ref.window_features(x[i:i + length], 125).tolist()])[0]
        verdicts.append(0 if row > 0.8 else 1)
    return verdicts


ROWS.update({
    # The epoch verdicts walk windows of int(fs * 5) samples first.
    ("utils.channel_pick", "is_epoch_signal_bad"): (
        lambda m, fs: m.is_epoch_signal_bad(EPOCH_CHECK, fs, Unchanged()),
        lambda fs: epoch_signal_bad(EPOCH_CHECK, fs)),
    ("utils.quality_check", "get_sqc"): (
        lambda m, fs: m.get_sqc(AllGood(), np.array(EPOCH_CHECK), fs, Unchanged()),
        lambda fs: windows_of(len(EPOCH_CHECK), fs, 5)),
    ("utils.quality_check", "get_sqc_epoch"): (
        lambda m, fs: m.get_sqc_epoch(OneColumn(), np.array(EPOCH_CHECK), fs, Unchanged()),
        lambda fs: sqc_epoch(OneColumn(), np.array(EPOCH_CHECK), fs)),
    ("utils.quality_check", "extract_features"): (
        lambda m, fs: m.extract_features(NOISY, fs),
        lambda fs: quality_ref.window_features(NOISY, fs)),
    ("utils.gaze_sqc_model.gaze_sqc_feature_calc", "extract_sqc_features"): (
        lambda m, fs: m.extract_sqc_features(LEFT, fs),
        lambda fs: sqc_features(LEFT, fs)),
    # The artefact remover keeps its rate and computes nothing with it (its fit and transform
    # work on whole blocks); cleaning walks blocks of int(fs * window_len_s) samples.
    ("utils.asr_reduced", "ASR"): (
        lambda m, fs: m.ASR(fs, 0.5), lambda fs: None),
    ("utils.asr_reduced", "asr_calibrate"): (
        lambda m, fs: m.asr_calibrate(EEG4, fs), lambda fs: None),
    ("utils.asr_reduced", "asr_process"): (
        lambda m, fs: m.asr_process(EEG4, fs, PassThroughASR()),
        lambda fs: windows_of(EEG4.shape[1], fs, 0.5)),
})

# The staging bundle keeps its rate in its artefact remover, then designs its filter chains
# at it: a 60 Hz notch first, the band-passes after.
ROWS[("STATE.algorithms.sleep_bundle", "SleepBundle.__init__")] = (
    lambda m, fs: m.SleepBundle(AllGood(), fs=fs),
    lambda fs: (signal.iirnotch(60, 12, fs), signal.butter(2, [1, 20], btype="band", fs=fs)))


def sqc_features(x, fs):
    """The gaze quality stand-in's features: the window's duration divides by the rate as
    Python divides, and a rate that is not positive gives no features."""
    len(x) / fs
    if not fs > 0:
        raise ValueError("the sampling rate must be positive")
    return eye_events.sqc_features(x, fs)


class PassThroughASR(PassThrough):
    window_len_s = 0.5


# The rows whose rate goes to a scipy filter design before anything else computes with it.
DESIGN_ROWS = {row for row in ROWS if row[0].startswith("utils.SlidingFilters")} | {
    ("utils.signal_tools", name) for name in SIGNAL_TOOLS_REFERENCES
    if name != "compute_band_powers"}


def table():
    for row in sorted(ROWS):
        rates = {**RATES, **(DESIGN_RATES if row in DESIGN_ROWS else {})}
        for name, rate in rates.items():
            yield pytest.param(row, rate, id=".".join(row) + "-" + name)


@pytest.mark.parametrize("row, rate", list(table()))
def test_a_rate_is_taken_as_the_python_arithmetic_takes_it(row, rate, request):
    ours, reference = ROWS[row]
    m = module(row[0], request)
    expected = outcome(lambda: reference(rate))
    assert outcome(lambda: ours(m, rate)) == expected


def test_the_references_tell_the_four_values_apart():
    """The table is not vacuous: Python's division, numpy's and scipy's designs each give
    their own answer."""
    assert [outcome(lambda: 500 / fs) for fs in RATES.values()] == [
        "ZeroDivisionError", "ZeroDivisionError", "returns with RuntimeWarning", "TypeError"]
    assert [outcome(lambda: np.int64(50) / fs) for fs in RATES.values()] == [
        "returns with RuntimeWarning"] * 3 + ["TypeError"]
    assert outcome(lambda: signal.butter(1, [1, 20], btype="band", fs="125")) == "returns"
    assert outcome(lambda: fftfreq(8, 1 / np.float64(0))) == "returns with RuntimeWarning"


# ---- rates that are no numbers, in the words of the first step -----------------------------

NOT_NUMBERS = {"None": None, "text": "125", "Decimal": decimal.Decimal("125")}

# Rows that answer otherwise for the values named, each expected to fail. The PPG check's first
# step with the rate, peak_inds / fs, takes a Decimal into an object array of Decimal beat times;
# the Python's rmssd goes on with Decimal arithmetic (numpy's object loops, Decimal.sqrt) and the
# rate is refused only later, by the noise band's frequency grid, whereas the package's rmssd
# reads the beat times as float64 numbers and refuses the Decimal there, in other words. The
# errors keep the built-in type of the Python's.
ANSWERED_OTHERWISE = {
    ("utils.channel_pick", "is_ppg_segment_valid_hr"): {"Decimal"},
}


def words(call):
    """What a call comes to, with the text of the error it raises."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the error is the answer
        return builtin_type(e).__name__, str(e)
    return "returns", None


def words_table():
    for row in sorted(ROWS):
        for name, rate in NOT_NUMBERS.items():
            marks = [pytest.mark.xfail(
                strict=True, reason="answered with another step's words")
            ] if name in ANSWERED_OTHERWISE.get(row, ()) else []
            yield pytest.param(row, rate, id=".".join(row) + "-" + name, marks=marks)


@pytest.mark.parametrize("row, rate", list(words_table()))
def test_a_rate_that_is_no_number_is_refused_in_the_words_of_the_first_step(row, rate, request):
    """None, text and a Decimal meet the function's own first step with the rate (1 / fs,
    fs / 2, fs * 2, np.diff(x) * fs, a design's float(fs)...): the package answers as that
    step does, with its exception and its words, or goes on where it goes on. A Decimal
    passes Python's division but not the float arithmetic after it."""
    ours, reference = ROWS[row]
    m = module(row[0], request)
    assert words(lambda: ours(m, rate)) == words(lambda: reference(rate))


# ---- every function that takes a rate has its row --------------------------------------------

def test_every_public_function_that_takes_a_rate_has_its_row(request):
    request.getfixturevalue("staging")
    missing = public_callables_taking(RATE_NAMES) - set(ROWS)
    assert not missing, sorted(missing)
