"""How accurately a transfer-function (b, a) filter can be run in double precision, and a
reference run with far less rounding, for tolerances that follow each design's conditioning.

A relative change d of the coefficients of a moves A(e^jw) by at most d * sum|a_k|, so the
frequency response moves by at most d * kappa relative (first order), with
kappa = sum|a_k| / min over the unit circle of |A(e^jw)|. kappa is near 1 for poles far
from the unit circle and grows past 1e15 when a narrow low-frequency band or a high order
crowds the poles near z = 1. Designs, steady states and recursions that differ only by
rounding (a few ulps) are such changes, so two correct runs differ by about eps * kappa.
"""
from fractions import Fraction

import numpy as np
import pytest
from scipy.signal import lfilter

EPS = np.finfo(np.float64).eps
# Agreement of well-conditioned filters: far below any real fault (a wrong coefficient,
# pad length or start state moves the output by more than 1e-4 of its scale).
FLOOR = 1e-10


def response_condition(a):
    """kappa = sum|a_k| / min |A(e^jw)| over a grid fine enough for poles 1e-4 from the
    unit circle."""
    a = np.asarray(a, dtype=np.float64)
    return float(np.abs(a).sum() / np.abs(np.fft.rfft(a, 1 << 18)).min())


def rounding_bound(a, passes=1):
    """Largest difference, relative to the signal's scale, between two correct double runs of
    the filter: designs whose coefficients differ by up to 4 ulps of the largest (ours and
    scipy's here; scipy's between CPUs) change A(e^jw) by up to ~8 eps sum|a|, so each pass
    moves the output by up to 8 eps kappa (measured: at most 2 eps kappa); never below
    FLOOR."""
    return max(FLOOR, 8 * passes * EPS * response_condition(a))


def expansion_atol(a):
    """Per coefficient, how far two correct double-precision designs of the same filter may
    put a = prod(z - p_k) apart: expanding n poles rounds each coefficient once per product,
    at most n eps/2 of the same coefficient of prod(z + |p_k|) (the expansion without
    cancellation), and the poles' own few-ulp rounding (trigonometry, bilinear transform)
    moves the coefficients by as much again: 2 n eps of that coefficient."""
    a = np.asarray(a, dtype=np.float64)
    poles = np.roots(a)
    absolute = np.real(np.poly(-np.abs(poles))) * abs(a[0])
    return 2 * len(poles) * EPS * absolute


def tangent_spread(design, wn, ulps=4):
    """Per coefficient, how far a design's denominator moves when the tangents that prewarp
    its critical frequencies are rounded a few ulps otherwise: numpy's vectorised tan (SIMD
    math libraries, chosen by the CPU) is within 4 ulps, not correctly rounded, and the
    bilinear transform magnifies that near the Nyquist frequency, where poles come out of a
    difference. `design(wn)` gives (b, a); every edge is moved by `ulps` ulps both ways, which
    moves each tangent by at least as much, and the largest change of a is returned."""
    wn = np.atleast_1d(np.asarray(wn, dtype=np.float64))
    _, a0 = design(wn)
    spread = np.zeros_like(np.asarray(a0, dtype=np.float64))
    for signs in np.array(np.meshgrid(*[[-1.0, 1.0]] * wn.size)).T.reshape(-1, wn.size):
        _, a = design(wn * (1 + signs * ulps * EPS))
        spread = np.maximum(spread, np.abs(np.asarray(a) - a0))
    return spread


def steady_state_rtol(a):
    """Relative agreement of two double-precision lfilter_zi(b, a) of designs a few ulps
    apart: the system (I - companion(a).T) zi = B moves zi by up to cond * (relative change)
    for each ulp of the design and for scipy's elimination, so 8 eps cond."""
    a = np.asarray(a, dtype=np.float64) / a[0]
    m = np.eye(a.size - 1) - np.vstack([-a[1:], np.eye(a.size - 1)[:-1]]).T
    return 8 * EPS * np.linalg.cond(m, 1)


def exact_lfilter_zi(b, a):
    """scipy.signal.lfilter_zi(b, a) in exact rational arithmetic (b, a taken as given):
    zi[i] = sum(b[i+1:]) - y * sum(a[i+1:]), y = sum(b) / sum(a), after dividing by a[0]."""
    b = [Fraction(float(v)) for v in b]
    a = [Fraction(float(v)) for v in a]
    b, a = [v / a[0] for v in b], [v / a[0] for v in a]
    n = max(len(a), len(b))
    a += [Fraction(0)] * (n - len(a))
    b += [Fraction(0)] * (n - len(b))
    y = sum(b) / sum(a)
    return [sum(b[i + 1:]) - y * sum(a[i + 1:]) for i in range(n - 1)]


def to_long_double(v):
    hi = float(v)
    return np.longdouble(hi) + np.longdouble(float(v - Fraction(hi)))


def filtfilt_reference(b, a, x):
    """scipy.signal.filtfilt(b, a, x) (default odd padding) with the exact steady state and
    both passes in x86-64 extended precision: 2048 times less rounding than in double."""
    if np.finfo(np.longdouble).eps > 1e-18:
        pytest.skip("the reference needs extended precision (x86-64 long double)")
    ld = np.longdouble
    zi = np.array([to_long_double(v) for v in exact_lfilter_zi(b, a)], dtype=ld)
    b, a = np.asarray(b, dtype=ld), np.asarray(a, dtype=ld)
    x = np.asarray(x, dtype=ld)
    edge = 3 * max(len(a), len(b))
    ext = np.concatenate([2 * x[..., :1] - x[..., edge:0:-1], x,
                          2 * x[..., -1:] - x[..., -2:-(edge + 2):-1]], axis=-1)
    y, _ = lfilter(b, a, ext, zi=zi * ext[..., :1])
    y = y[..., ::-1]
    y, _ = lfilter(b, a, y, zi=zi * y[..., :1])
    return y[..., ::-1][..., edge:-edge]
