"""What loading signal_tools binds: names and their order, library objects, tables,
constants and documentation strings."""
import importlib
import subprocess
import sys

import numpy as np
import scipy
import scipy.fft
import scipy.integrate
import scipy.signal

from zyvratoolkit.utils import signal_tools as st

ORDER = [
    "np", "scipy", "signal", "butter", "fft", "fftfreq", "simps", "EPOCH_LENGTH",
    "STAGE_LABEL_MAP", "STAGE_LABEL_MAP_4_STAGE", "notch_filter_fc", "notch_filter_q",
    "notch_filter", "butter_bandpass_filter", "iir_bandpass_filter", "butter_bandpass_lfilter",
    "butter_lowpass_filter", "butter_highpass_filter", "clip_signal", "clip_input_data_model",
    "base_filter", "preprocess_sqc_data", "preprocess_eeg", "preprocess_eog",
    "preprocess_eog_gaze_data", "preprocess_emg", "preprocess_alpha", "compute_band_powers",
]


def test_public_names_in_binding_order():
    assert [k for k in vars(st) if not k.startswith("_")] == ORDER
    assert not hasattr(st, "simpson") and not hasattr(st, "__all__")


def test_library_names_are_the_real_objects():
    assert st.np is np and st.scipy is scipy and st.signal is scipy.signal
    assert st.butter is scipy.signal.butter
    assert st.fft is scipy.fft.fft and st.fftfreq is scipy.fft.fftfreq
    assert st.simps is scipy.integrate.simpson


def test_star_import_passes_every_name_on():
    ns = {}
    exec("from zyvratoolkit.utils.signal_tools import *", ns)
    assert set(ORDER) <= set(ns)
    assert ns["simps"] is scipy.integrate.simpson and ns["fft"] is scipy.fft.fft


def test_tables_and_constants():
    assert st.EPOCH_LENGTH == 30 and type(st.EPOCH_LENGTH) is int
    assert list(st.STAGE_LABEL_MAP.items()) == [
        ("Sleep stage W", 0), ("Sleep stage N1", 1), ("Sleep stage N2", 2),
        ("Sleep stage N3", 3), ("Sleep stage R", 4), ("Sleep stage ?", -1)]
    assert list(st.STAGE_LABEL_MAP_4_STAGE.items()) == [
        ("Sleep stage W", 0), ("Sleep stage Light Sleep", 1), ("Sleep stage Deep Sleep", 2),
        ("Sleep stage R", 3), ("Sleep stage ?", -1)]
    assert "Sleep stage N1" not in st.STAGE_LABEL_MAP_4_STAGE
    assert type(st.STAGE_LABEL_MAP) is dict
    assert (st.notch_filter_fc, st.notch_filter_q) == (50, 10)
    assert type(st.notch_filter_fc) is int and type(st.notch_filter_q) is int


SIGNATURES = {
    "notch_filter": "notch_filter(data, fs, stop_fs=notch_filter_fc, Q=notch_filter_q)",
    "butter_bandpass_filter": "butter_bandpass_filter(data, lowcut, highcut, fs, order=1)",
    "butter_bandpass_lfilter": "butter_bandpass_lfilter(data, lowcut, highcut, fs, order=5)",
    "butter_lowpass_filter": "butter_lowpass_filter(data, cutoff_fs, fs, order=1)",
    "butter_highpass_filter": "butter_highpass_filter(data, cutoff_fs, fs, order=1)",
    "clip_signal": "clip_signal(data, clipping_amplitude=500)",
    "clip_input_data_model": "clip_input_data_model(data)",
    "base_filter": "base_filter(data, fs)",
    "preprocess_sqc_data": "preprocess_sqc_data(data, fs)",
    "preprocess_eeg": "preprocess_eeg(data, fs)",
    "preprocess_eog": "preprocess_eog(data, fs)",
    "preprocess_eog_gaze_data": "preprocess_eog_gaze_data(data, fs)",
}

EMG_BODY = (
    "\n\n    Filter mixed signal data to include primiarily EMG data.\n    \n    input:\n"
    "        data: Mixed signal data\n        fs: sampling rate of signal data\n"
    "    output:\n        data: Filtered data\n"
)


def test_docstrings():
    for name, signature in SIGNATURES.items():
        assert getattr(st, name).__doc__ == signature, name
    assert st.preprocess_emg.__doc__ == "preprocess_emg(data, fs)" + EMG_BODY
    assert st.preprocess_alpha.__doc__ == "preprocess_alpha(data, fs)" + EMG_BODY
    iir = st.iir_bandpass_filter.__doc__.split("\n")
    assert iir[:4] == ["iir_bandpass_filter(data, fs, frequency_band=[1, 20], order=4)", "",
                       "    IIR Bandpass filter", ""]
    assert len([line for line in iir[4:] if line.strip()]) == 2
    assert st.compute_band_powers.__doc__ == (
        "compute_band_powers(datum, fs, bands=[0.5, 4, 8, 13], normalize=True)\n\n"
        "    Computes PSD for frequency bands for a given signal segment.\n    \n"
        "    inputs:\n        signal - a single channel of signal data\n"
        "        fs - sampling frequency of signal data\n"
        "        bands - array of frequency band boundaries\n"
        "        normalize - if true, PSDs will be scaled by total signal power.\n"
        "        \n    outputs:\n"
        "        bp - list of normalized bandpower for each frequency band\n    ")


def test_loading_prints_nothing_and_survives_a_second_initialisation():
    code = (
        "import importlib.util, sys\n"
        "import zyvratoolkit.utils.signal_tools as a\n"
        "found = importlib.util.find_spec('zyvratoolkit.utils.signal_tools')\n"
        "b = importlib.util.module_from_spec(found)\n"
        "found.loader.exec_module(b)\n"
        "import numpy as np\n"
        "x = np.sin(np.arange(500) / 3.0)\n"
        "assert (b.base_filter(x, 125) == a.base_filter(x, 125)).all()\n"
        # every cached library object is used once, so interpreter exit releases them all
        "a.compute_band_powers(x, 125); a.clip_signal(x); a.notch_filter(x, 125.0)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=None)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "" and run.stderr == ""


def test_module_is_importable_through_the_package():
    assert importlib.import_module("zyvratoolkit.utils.signal_tools") is st
