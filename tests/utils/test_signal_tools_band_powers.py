"""compute_band_powers against numpy/scipy FFT and scipy.integrate.simpson."""
import warnings

import numpy as np
import pytest
from scipy.fft import fft, fftfreq
from scipy.integrate import simpson

from reference.signals import eeg_like
from reference.spectra import band_powers as reference
from zyvratoolkit.utils import signal_tools as st

FS = 125
DEFAULT = [0.5, 4, 8, 13]

# The transform is a different FFT implementation (other butterflies, another Bluestein
# length for large prime factors): magnitudes agree to rounding of the spectrum's scale, so
# integrals over many bins agree to ~1e-13 relative.
RTOL = 1e-12


@pytest.fixture(scope="module")
def night():
    return eeg_like(seconds=60, fs=FS, seed=5)


@pytest.mark.parametrize("n", [250, 251, 500, 1000, 3750, 257, 127, 1024, 4096])
@pytest.mark.parametrize("normalize", [True, False])
def test_default_bands_match_reference(night, n, normalize):
    datum = night[:n]
    ours = st.compute_band_powers(datum, FS, normalize=normalize)
    assert isinstance(ours, list) and len(ours) == 3
    assert all(isinstance(v, np.float64) for v in ours)
    np.testing.assert_allclose(ours, reference(datum, FS, normalize=normalize), rtol=RTOL)


@pytest.mark.parametrize(
    "bands,fs,n",
    [
        ([20, 30, 45, 62.5], FS, 250),  # muscle bands up to Nyquist
        ([0.5, 2, 4, 8, 12, 16, 30], FS, 3750),
        ([0, 62.5], FS, 3750),  # whole kept range in one band (even bin count)
        ([0, 62], FS, 250),
        ([1.0, 3.5], 50, 500),  # accelerometer rate
        ([0.7, 3.0], 25.0, 250),  # PPG rate, float fs
        ([10, 70], FS, 250),  # reaches beyond the kept range
        ([4, 4.5], FS, 250),  # two bins: trapezoid case of the rule
        ([4, 4.0], FS, 250),  # one bin: zero
    ],
)
def test_given_bands_match_reference(night, bands, fs, n):
    datum = night[:n]
    for normalize in (True, False):
        np.testing.assert_allclose(st.compute_band_powers(datum, fs, bands, normalize),
                                   reference(datum, fs, bands, normalize), rtol=RTOL, atol=0)


def test_worked_example_bin_sets():
    # 250 samples at 125 Hz: bins every 0.5 Hz; the default bands hold bins 1-8, 8-16, 16-26.
    datum = eeg_like(seconds=2, fs=FS, seed=9)
    mag = np.abs(fft(datum))[:125]
    f = np.arange(125) * 0.5
    want = [simpson(mag[lo:hi + 1], x=f[lo:hi + 1]) for lo, hi in ((1, 8), (8, 16), (16, 26))]
    np.testing.assert_allclose(st.compute_band_powers(datum, FS, normalize=False), want,
                               rtol=RTOL)
    total = simpson(mag, x=f)
    np.testing.assert_allclose(st.compute_band_powers(datum, FS), np.array(want) / total,
                               rtol=RTOL)


def test_thirty_second_epoch_edges_fall_on_bins():
    # 3750 samples: edges 0.5, 4, 8, 13 Hz are bins 15, 120, 240, 390 (106, 121, 151 bins).
    datum = eeg_like(seconds=30, fs=FS, seed=2)
    mag = np.abs(fft(datum))
    f = fftfreq(3750, 1 / FS)
    want = [simpson(mag[lo:hi + 1], x=f[lo:hi + 1]) for lo, hi in ((15, 120), (120, 240),
                                                                     (240, 390))]
    np.testing.assert_allclose(st.compute_band_powers(datum, FS, normalize=False), want,
                               rtol=RTOL)


def test_offset_inflates_the_total_only():
    datum = eeg_like(seconds=2, fs=FS, seed=4)
    plain = st.compute_band_powers(datum, FS)
    offset = st.compute_band_powers(datum + 1e5, FS)
    assert all(o < p / 50 for o, p in zip(offset, plain))
    np.testing.assert_allclose(st.compute_band_powers(datum + 1e5, FS, normalize=False),
                               st.compute_band_powers(datum, FS, normalize=False), rtol=1e-9)


def test_odd_length_keeps_bins_below_nyquist():
    datum = eeg_like(seconds=2, fs=FS, seed=4)[:251]
    top = [62.0, 62.5]
    # Bins of 251 samples end at 125 * 125 / 251 < 62.5; a band over the top bin alone is 0.
    assert st.compute_band_powers(datum, FS, [62.0, 62.5], False) == [0.0]
    np.testing.assert_allclose(st.compute_band_powers(datum, FS, [0, 62.5]), [1.0], rtol=1e-15)
    assert reference(datum, FS, top, False) == [0.0]


def test_edge_cases_of_bands(night):
    datum = night[:250]
    assert st.compute_band_powers(datum, FS, [0.5]) == []
    with pytest.raises(IndexError):
        st.compute_band_powers(datum, FS, [])
    with pytest.raises(IndexError):
        st.compute_band_powers([], FS, ())  # the edges are read before anything else
    with pytest.raises(ValueError):
        st.compute_band_powers(datum, FS, [8, 4])
    with pytest.raises(ValueError):
        st.compute_band_powers(datum, FS, [63, 70])  # wholly above the kept bins
    with pytest.raises(ValueError):
        st.compute_band_powers(datum, FS, [4.1, 4.2])  # between two bins


def test_errors_reach_the_caller_unchanged(night):
    with pytest.raises(ValueError, match="invalid number of data points"):
        st.compute_band_powers([], FS)

    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        st.compute_band_powers(night[:250], FS, normalize=Bad())
    assert st.compute_band_powers(night[:250], FS, [1], normalize=Bad()) == []
    with pytest.raises(ZeroDivisionError):
        st.compute_band_powers(night[:250], 0)


def test_all_zero_signal():
    assert st.compute_band_powers(np.zeros(250), FS, normalize=False) == [0.0, 0.0, 0.0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = st.compute_band_powers(np.zeros(250), FS)
    assert all(np.isnan(v) for v in values)
    assert any(issubclass(w.category, RuntimeWarning) for w in caught)


def test_defaults_are_shared_and_unchanged(night):
    datum = night[:500]
    first = st.compute_band_powers(datum, FS)
    assert st.compute_band_powers(datum, FS) == first
    assert first == st.compute_band_powers(datum, FS, [0.5, 4, 8, 13], True)


@pytest.mark.parametrize("kind", ["list", "float32", "int"])
def test_inputs_other_than_float64_arrays(night, kind):
    datum = night[:250]
    if kind == "list":
        x = datum.tolist()
    elif kind == "float32":
        x = datum.astype(np.float32)
    else:
        x = np.round(datum).astype(np.int32)
    ref = reference(np.asarray(x, dtype=np.float64), FS)
    # float32 input: scipy transforms in single precision, the core in double; 1e-5 covers
    # float32 rounding of the magnitudes (eps 6e-8 times a few hundred terms).
    tol = 1e-5 if kind == "float32" else RTOL
    np.testing.assert_allclose(st.compute_band_powers(x, FS), reference(x, FS), rtol=tol)
    np.testing.assert_allclose(st.compute_band_powers(x, FS), ref, rtol=tol)


def test_numpy_zero_rate_and_text_edges(night):
    datum = night[:250]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = reference(datum, np.float64(0), [0, 1])
        ours = st.compute_band_powers(datum, np.float64(0), [0, 1])
    np.testing.assert_array_equal(ours, ref)
    with pytest.raises(TypeError):
        st.compute_band_powers(datum, FS, ["0.5", "4"])


def test_complex_datum_uses_its_full_magnitude_spectrum(night):
    z = night[:500] + 1j * night[500:1000]
    np.testing.assert_allclose(st.compute_band_powers(z, FS), reference(z, FS), rtol=RTOL)


@pytest.mark.parametrize("n", [1009, 3761, 10007, 2 * 10007, 37501])
@pytest.mark.parametrize("normalize", [True, False])
def test_lengths_with_large_prime_factors_match_reference(n, normalize):
    # Bluestein's algorithm, directly or under the even-length real split (2 * 10007).
    datum = eeg_like(seconds=n / FS + 1, fs=FS, seed=n)[:n]
    np.testing.assert_allclose(st.compute_band_powers(datum, FS, normalize=normalize),
                               reference(datum, FS, normalize=normalize), rtol=RTOL)


def recorded(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
        except ValueError:
            pass
    return caught


@pytest.mark.parametrize("bands,count", [(DEFAULT, 3), ([0.5, 4, 63, 70], 2), ([0, 62.5], 1)])
def test_each_division_warns_as_numpy_in_band_order(bands, count):
    # A silent signal: every band and the total are 0, so each division is 0/0; a band past
    # the kept bins then fails after the warnings of the bands before it.
    ours = recorded(lambda: st.compute_band_powers(np.zeros(250), FS, bands))
    want = recorded(lambda: reference(np.zeros(250), FS, bands))
    assert [(w.category, str(w.message)) for w in ours] == \
        [(w.category, str(w.message)) for w in want]
    assert len(ours) == count
    # Attributed to the caller's line, as numpy's own warnings are.
    assert all(w.filename == __file__ for w in ours)


def test_a_warning_made_an_error_stops_at_the_first_band():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="invalid value encountered in scalar divide"):
            st.compute_band_powers(np.zeros(250), FS)
        assert st.compute_band_powers(np.zeros(250), FS, normalize=False) == [0.0, 0.0, 0.0]
