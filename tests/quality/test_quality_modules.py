"""Loading the two quality modules in a fresh interpreter (TensorFlow loads with
quality_check): a second initialisation in one process gives working functions, and the names
the model wrappers and the sleep staging take from them are there."""
from fixtures.child import run_python


def test_second_initialisation_and_the_names_other_modules_import():
    code = (
        "import importlib.util\n"
        "import numpy as np\n"
        "import zyvratoolkit.utils.channel_pick as a\n"
        "import zyvratoolkit.utils.quality_check as qa\n"
        "def again(name):\n"
        "    found = importlib.util.find_spec(name)\n"
        "    m = importlib.util.module_from_spec(found)\n"
        "    found.loader.exec_module(m)\n"
        "    return m\n"
        "b = again('zyvratoolkit.utils.channel_pick')\n"
        "qb = again('zyvratoolkit.utils.quality_check')\n"
        "x = 30 * np.sin(2 * np.pi * 10 * np.arange(625) / 125)\n"
        "assert a.compute_band_power_information(x, 125) == \\\n"
        "    b.compute_band_power_information(x, 125)\n"
        "assert a.is_signal_noisy(x, 125) is b.is_signal_noisy(x, 125) is False\n"
        "class Chain:\n"
        "    def filter_data(self, w): return w\n"
        "class Model:\n"
        "    def predict(self, rows): return np.array([[0.9, 0.1]])\n"
        "assert qa.get_sqc(Model(), x, 125, Chain(), 0) == 0\n"
        "assert qb.get_sqc(Model(), x, 125, Chain(), 0) == 0\n"
        # What the model wrappers, the sleep staging and the focus scoring take by name.
        "from zyvratoolkit.utils.quality_check import clip_input_data_model, get_sqc, "
        "get_sqc_epoch\n"
        "from zyvratoolkit.utils.channel_pick import is_epoch_signal_bad, clip_signal, "
        "preprocess_emg, is_signal_noisy, is_ppg_segment_valid_hr\n"
        "import zyvratoolkit.utils.signal_tools as st\n"
        "assert clip_input_data_model is st.clip_input_data_model\n"
        "assert clip_signal is st.clip_signal and preprocess_emg is st.preprocess_emg\n"
        "print(clip_input_data_model(np.array([-1.0, 2.0, 3e9])).tolist())\n"
    )
    out = run_python(code, timeout=300).stdout
    assert out.splitlines()[-1] == "[0.0, 2.0, 1000000000.0]"
