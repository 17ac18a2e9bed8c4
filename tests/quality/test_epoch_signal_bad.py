"""is_epoch_signal_bad: one filter call on the whole epoch, then its whole 5-second windows
tested in turn until more than the threshold are noisy."""
import numpy as np
import pytest

from reference import quality as ref
from zyvratoolkit.utils import channel_pick as cp


class RecordingFilter:
    """A filter object that records what it is given and hands back `transform` of it."""

    def __init__(self, transform=lambda x: np.array(x, dtype=float)):
        self.transform = transform
        self.calls = []

    def filter_data(self, x):
        self.calls.append(np.array(x, copy=True))
        return self.transform(x)


def epoch_of(kinds, fs=125, tail=0):
    """Whole windows of int(5 fs) samples, each clean ("ok") or noisy ("bad"), plus a tail."""
    n = int(fs * 5)
    parts = [ref.tree_segment("low_delta_calm" if k == "ok" else "quiet", n, fs, seed=i)
             for i, k in enumerate(kinds)]
    parts.append(np.zeros(tail))
    return np.concatenate(parts)


@pytest.mark.parametrize(
    "kinds,threshold,bad",
    [(["ok"] * 6, 1, False),
     (["ok", "bad", "ok", "ok", "ok", "ok"], 1, False),
     (["ok", "bad", "ok", "ok", "bad", "ok"], 1, True),
     (["bad", "ok", "ok", "ok", "ok", "ok"], 0, True),
     (["ok"] * 6, 0, False),
     (["bad", "bad", "ok", "ok", "ok", "ok"], 2, False),
     (["bad", "bad", "ok", "bad", "ok", "ok"], 2, True),
     (["bad"] * 6, -1, True),
     (["ok"] * 6, -1, True)],
    ids=["clean", "one_noisy", "two_noisy", "threshold_0", "threshold_0_clean",
         "threshold_2_two", "threshold_2_three", "negative_all_bad", "negative_clean"])
def test_verdict_on_real_windows(kinds, threshold, bad):
    epoch = epoch_of(kinds)
    f = RecordingFilter()
    got = cp.is_epoch_signal_bad(epoch, 125, f, threshold)
    assert got is bad
    assert len(f.calls) == 1
    np.testing.assert_array_equal(f.calls[0], epoch)


def test_windows_are_cut_from_the_filtered_epoch(monkeypatch):
    seen = []

    def status(segment, fs, counter):
        seen.append((segment.copy(), fs, counter))
        return 0, 0

    monkeypatch.setattr(cp, "get_signal_status", status)
    epoch = np.arange(3800.0)
    f = RecordingFilter(lambda x: -2.0 * x)
    assert cp.is_epoch_signal_bad(epoch, 125, f) is False
    # Six windows of 625 from the filter's output; the 50-sample tail is not tested.
    assert len(seen) == 6
    for k, (segment, fs, counter) in enumerate(seen):
        np.testing.assert_array_equal(segment, -2.0 * np.arange(k * 625, (k + 1) * 625))
        assert fs == 125 and counter == 0


@pytest.mark.parametrize("fs,window,count", [(125.5, 627, 5), (125.9, 629, 5), (250, 1250, 3),
                                             (0.2, 1, 3750)])
def test_window_length_is_the_truncated_product(monkeypatch, fs, window, count):
    lengths = []
    monkeypatch.setattr(cp, "get_signal_status",
                        lambda segment, fs, counter: lengths.append(len(segment)) or (0, 0))
    assert cp.is_epoch_signal_bad(np.zeros(3750), fs, RecordingFilter()) is False
    assert lengths == [window] * count


def test_counter_carries_from_window_to_window_and_scan_stops(monkeypatch):
    calls = []
    script = iter([(1, 1), (0, 0), (2, 9), (1, 10), (0, 0)])

    def status(segment, fs, counter):
        calls.append(counter)
        return next(script)

    monkeypatch.setattr(cp, "get_signal_status", status)
    assert cp.is_epoch_signal_bad(np.zeros(3750), 125, RecordingFilter(), 2) is True
    # The counter each window gets is the one the previous window returned; the scan ends
    # at the window that makes it three noisy windows.
    assert calls == [0, 1, 0, 9]


def test_short_epoch_tests_no_window_but_is_filtered():
    f = RecordingFilter()
    assert cp.is_epoch_signal_bad(np.full(624, np.nan), 125, f) is False
    assert len(f.calls) == 1


def test_zero_window_raises_before_filtering():
    f = RecordingFilter()
    with pytest.raises(ValueError):
        cp.is_epoch_signal_bad(np.zeros(100), 0.1, f)
    assert f.calls == []


def test_filter_errors_propagate():
    class Broken:
        def filter_data(self, x):
            raise RuntimeError("state never initialised")

    with pytest.raises(RuntimeError, match="never initialised"):
        cp.is_epoch_signal_bad(np.zeros(3750), 125, Broken())
