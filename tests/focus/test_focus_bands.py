"""The focus calculator's numbers: the 13-value band vector of one channel against scipy
(butter + filtfilt, scipy.fft, simpson), and the logistic score shaping."""
import math
import warnings

import numpy as np
import pytest

from reference.focus_score import band_vector
from reference.signals import eeg_like

FS = 125


def sine(hz, n=250, fs=FS, amplitude=20.0):
    return amplitude * np.sin(2 * np.pi * hz * np.arange(n) / fs)


@pytest.mark.parametrize("n, fs", [(250, 125), (251, 125), (500, 125), (250, 250)])
def test_band_vector_matches_scipy(focus, n, fs):
    row = eeg_like(n / fs, fs=fs, seed=n)
    ours = focus.Focus_Calculator.power_calculation(row, fs)
    assert ours.dtype == np.float64 and ours.shape == (13,)
    # One zero-phase pass, one FFT and Simpson sums of O(100) terms: rounding well below 1e-9.
    np.testing.assert_allclose(ours, band_vector(row, fs), rtol=1e-9)


def test_quotients_are_exact_and_low_beta_is_left_out(focus, calculator):
    row = eeg_like(2.0, seed=4)
    v = calculator.power_calculation(row, FS)
    d, t, a, hb, g = v[:5]
    assert list(v[5:]) == [d / a, d / hb, d / g, t / a, t / hb, t / g, a / hb, a / g]
    # The vector does not change when the row is scaled or shifted (shares and quotients of a
    # linear filter that removes a constant); well-conditioned sums, so 1e-9.
    np.testing.assert_allclose(focus.Focus_Calculator.power_calculation(row * -3.5 + 80, FS), v,
                               rtol=1e-9)


@pytest.mark.parametrize("hz, check", [
    (10, lambda v: v[2] == v[:5].max() and v[2] < 1 and v[11] > 1 and v[12] > 1),
    (4, lambda v: min(v[0], v[1]) > 3 * max(v[2], v[3], v[4])),
    (3, lambda v: v[1] * 3 < v[0]),
])
def test_lines_land_in_their_bands(focus, hz, check):
    v = focus.Focus_Calculator.power_calculation(sine(hz), FS)
    np.testing.assert_allclose(v, band_vector(sine(hz)), rtol=1e-9)
    assert check(v), v


@pytest.mark.parametrize("row", [np.zeros(250), np.where(np.arange(250) == 17, np.nan,
                                                             eeg_like(2.0, seed=1))])
def test_no_power_or_a_nan_sample_gives_nan_only(focus, row):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        v = focus.Focus_Calculator.power_calculation(row, FS)
    assert v.shape == (13,) and np.isnan(v).all()


def test_a_zero_row_warns_as_numpy_does(focus):
    with pytest.warns(RuntimeWarning, match="invalid value encountered in scalar divide"):
        focus.Focus_Calculator.power_calculation(np.zeros(250), FS)


@pytest.mark.parametrize("n, fs", [(9, 125), (5, 125), (250, 90)])
def test_short_rows_and_low_rates_fail_in_the_filter(focus, n, fs):
    with pytest.raises(ValueError):
        focus.Focus_Calculator.power_calculation(eeg_like(n / fs, fs=fs, seed=2), fs)


def test_arguments_by_keyword_and_refused(focus, calculator):
    row = eeg_like(2.0, seed=9)
    np.testing.assert_array_equal(calculator.power_calculation(datum=row, fs=FS),
                                  focus.Focus_Calculator.power_calculation(row, FS))
    for bad in [lambda: calculator.power_calculation(row),
                lambda: calculator.power_calculation(row, FS, 1),
                lambda: calculator.power_calculation(row, rate=FS)]:
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("x, expected", [(0, 0.5), (0.25, 1 / (1 + math.exp(-1))),
                                         (-0.25, 1 / (1 + math.exp(1))), (10, 1.0),
                                         (-200, 0.0)])
def test_sig_is_the_logistic_of_gain_four(calculator, x, expected):
    with np.errstate(over="ignore"):
        assert calculator.sig(x) == pytest.approx(expected, rel=1e-15, abs=0)


def test_sig_works_element_by_element_and_overflows_to_zero(calculator):
    x = np.array([-0.25, 0.0, 0.25])
    np.testing.assert_allclose(calculator.sig(x), 1 / (1 + np.exp(-4 * x)), rtol=1e-15)
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert calculator.sig(np.float64(-200)) == 0.0


@pytest.mark.parametrize("value, reference, percent, expected", [
    (1.0, 1.0, 70, 35.0), (1.5, 1.0, 100, 100 / (1 + math.exp(-2))),
    (0, 1.0, 100, 100 / (1 + math.exp(4))), (1.25, 1.0, 100, 100 / (1 + math.exp(-1))),
])
def test_calculate_score(calculator, value, reference, percent, expected):
    assert calculator.calculate_score(value, reference, percent) == pytest.approx(expected,
                                                                                  rel=1e-14)


def test_calculate_score_uses_the_instance_sig(calculator):
    calculator.sig = lambda x: 0.25
    assert calculator.calculate_score(3.0, 1.0, 80) == 20.0


def test_zero_references(calculator):
    with pytest.raises(ZeroDivisionError):
        calculator.calculate_score(1.0, 0.0, 70)
    with pytest.raises(ZeroDivisionError):
        calculator.norm(5, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert calculator.calculate_score(np.float64(1.0), np.float64(0.0), 70) == 70
        assert calculator.calculate_score(np.float64(-1.0), np.float64(0.0), 70) == 0
        assert np.isnan(calculator.calculate_score(np.float64(0.0), np.float64(0.0), 70))


def test_norm(calculator):
    assert calculator.norm(5, 20) == 25.0
    np.testing.assert_array_equal(calculator.norm(np.array([1.0, 4.0]), 8), [12.5, 50.0])
