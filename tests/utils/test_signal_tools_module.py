"""What loading signal_tools binds: names and their order, library objects, tables,
constants and the band filter's documentation."""

import scipy
import scipy.fft
import scipy.integrate
import scipy.signal

from fixtures.child import run_python
from zyvratoolkit.utils import signal_tools as st

def test_simpson_is_bound_under_its_old_name_only():
    assert not hasattr(st, "simpson")
    ns = {}
    exec("from zyvratoolkit.utils.signal_tools import *", ns)
    assert ns["simps"] is scipy.integrate.simpson and "simpson" not in ns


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


def test_the_band_filter_documentation():
    # (The documentation strings compared whole are in the surface table.)
    iir = st.iir_bandpass_filter.__doc__.split("\n")
    assert iir[:4] == ["iir_bandpass_filter(data, fs, frequency_band=[1, 20], order=4)", "",
                       "    IIR Bandpass filter", ""]
    assert len([line for line in iir[4:] if line.strip()]) == 2


def test_loading_every_module_imports_siblings_through_the_package_only():
    # A sibling imported under a bare name ("params", "signal_tools") would be a second
    # copy of that module, and fails outright in a normal installation.
    code = (
        "import sys\n"
        "import zyvratoolkit.utils.edf_writer, zyvratoolkit.RawStream.Experiment\n"
        "import zyvratoolkit.utils.SlidingFilters, zyvratoolkit.utils.SlidingFilters_focus\n"
        "import zyvratoolkit.utils.misc_utils, zyvratoolkit.utils.model_store\n"
        "import zyvratoolkit.RawStream.band_radio, zyvratoolkit.scanner\n"
        "bare = {'params', 'signal_tools', 'utils', 'RawStream', 'Experiment', 'edf_writer',\n"
        "        'SlidingFilters', 'misc_utils', 'model_store', 'band_radio', 'scanner'}\n"
        "print(sorted(bare & set(sys.modules)))\n"
    )
    run = run_python(code)
    assert run.stdout == "[]\n"
