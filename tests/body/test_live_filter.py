"""LiveLFilter, fed one sample at a time, against scipy.signal.lfilter over the samples so
far."""
import numpy as np
import pytest
from scipy import signal

from reference.signals import eeg_like

DESIGNS = {
    "dc blocker": ([1.0, -1.0], [1.0, -0.99]),
    # The focus scorer's smoother: order-2 low-pass at 0.02 Hz for a 0.5 Hz rate.
    "slow low-pass": signal.iirfilter(2, Wn=0.02, fs=0.5, btype="low", ftype="butter"),
    "band-pass": signal.butter(2, [0.5, 40], btype="band", fs=125),
    "notch": signal.iirnotch(50, 30, 125),
    "fir": ([0.25, 0.5, 0.25], [1.0]),
    "a[0] not 1, b longer": ([1.0, 2.0, 3.0, 0.5], [2.0, -0.5]),
}


@pytest.fixture(scope="module")
def live():
    from zyvratoolkit.utils.LiveFilter import LiveLFilter
    return LiveLFilter


@pytest.mark.parametrize("name", list(DESIGNS))
def test_sample_by_sample_equals_lfilter(live, name):
    b, a = DESIGNS[name]
    x = eeg_like(4.0, 125)
    f = live(b, a)
    ours = np.array([f.process(v) if k % 2 else f(v) for k, v in enumerate(x)])
    expected = signal.lfilter(b, a, x)
    # The same recursion in the same order: only the last bits may differ (ill-conditioned
    # slow poles amplify them by 1 / (1 - |p|), about 10 here).
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))


def test_outputs_are_floats(live):
    f = live(np.array([1.0, -1.0]), np.array([1.0, -0.9]))
    assert type(f.process(np.float32(2.0))) is float
    assert type(f(3)) is float


@pytest.mark.parametrize("a", [[0.0, 1.0], [], np.array([])],
                         ids=["a0 zero", "empty", "empty array"])
def test_bad_denominator(live, a):
    with pytest.raises(ValueError):
        live([1.0, 2.0], a)
