"""The focus calculator's online preprocessing (each row through its own chain, then whole
blocks through the calculator's own cleaner) and its noise gate, against scipy's lfilter
chains and the numpy block walk."""
import numpy as np
import pytest

from reference.cleaning import LfilterChain, dc_design
from reference.focus_score import is_noisy, preprocess
from reference.quality import TREE_OUTCOMES, noise_branch, tree_segment
from reference.signals import eeg_like

FS = 125


class Recorder:
    """A cleaner that records each block it is given and returns a changed copy."""

    def __init__(self):
        self.blocks = []

    def transform(self, block):
        self.blocks.append(np.array(block))
        return block * 0.5 + 1.0


class NotToBeCalled:
    def transform(self, block):
        raise AssertionError("the passed object cleaned a block")


def our_chains(focus, rows):
    return [focus.WindowFilter([focus.DCBlockingFilter(alpha=0.99)]) for _ in range(rows)]


def their_chains(rows):
    return [LfilterChain([dc_design(0.99)]).filter_data for _ in range(rows)]


def reference_cleaner():
    rec = Recorder()
    return rec, rec.transform


@pytest.mark.parametrize("n, window_s, blocks", [
    (250, 1, [(0, 125), (125, 250)]),
    (260, 1, [(0, 125), (125, 250)]),  # samples 250-259 stay as filtered
    (100, 1, []),
    (250, None, [(0, 250)]),  # the default of 2 s
    (249, None, []),
    (250, 0.5, [(0, 62), (62, 124), (124, 186), (186, 248)]),  # 62.5 samples become 62
])
def test_blocks_of_all_rows_in_time_order(focus, calculator, n, window_s, blocks):
    data = eeg_like(n / FS, channels=4, seed=n)
    ours = Recorder()
    calculator.asr = ours
    kwargs = {} if window_s is None else {"asr_window_len_s": window_s}
    got = calculator.preprocess_data_online(data, [0, 1, 2, 3], FS, our_chains(focus, 4),
                                            asr=True, **kwargs)
    theirs, transform = reference_cleaner()
    expected = preprocess(data, FS, their_chains(4), transform,
                          window_s=2 if window_s is None else window_s)
    assert [b.shape for b in ours.blocks] == [(4, e - s) for s, e in blocks]
    # A first-order DC blocker over a few hundred samples: rounding of a few ulps of the scale.
    tol = 1e-12 * np.abs(data).max()
    for b_ours, b_theirs in zip(ours.blocks, theirs.blocks):
        np.testing.assert_allclose(b_ours, b_theirs, rtol=0, atol=tol)
    np.testing.assert_allclose(got, expected, rtol=0, atol=tol)
    assert got.dtype == np.float64 and got.shape == data.shape


def test_the_switch_and_the_cleaner_that_cleans(focus, calculator):
    data = eeg_like(2.0, channels=4, seed=3)
    ours = Recorder()
    calculator.asr = ours
    plain = calculator.preprocess_data_online(data, [0, 1, 2, 3], FS, our_chains(focus, 4))
    assert ours.blocks == []
    np.testing.assert_allclose(plain, preprocess(data, FS, their_chains(4)), rtol=0,
                               atol=1e-12 * np.abs(data).max())
    for switch in (5, NotToBeCalled(), 0, False):
        ours.blocks.clear()
        cleaned = calculator.preprocess_data_online(data, [0, 1, 2, 3], FS, our_chains(focus, 4),
                                                    asr=switch, asr_window_len_s=1)
        assert len(ours.blocks) == 2
        np.testing.assert_allclose(cleaned, plain * 0.5 + 1.0, rtol=1e-15)


def test_channels_pick_rows_after_all_rows_are_cleaned(focus, calculator):
    data = eeg_like(2.0, channels=4, seed=8)
    calculator.asr = Recorder()
    whole = calculator.preprocess_data_online(data, [0, 1, 2, 3], FS, our_chains(focus, 4),
                                              asr=1, asr_window_len_s=1)
    picked = calculator.preprocess_data_online(data, np.array([0, 2]), FS, our_chains(focus, 4),
                                               asr=1, asr_window_len_s=1)
    swapped = calculator.preprocess_data_online(data, [2, 0], FS, our_chains(focus, 4), asr=1,
                                                asr_window_len_s=1)
    np.testing.assert_array_equal(picked, whole[[0, 2]])
    np.testing.assert_array_equal(swapped, whole[[2, 0]])
    assert all(b.shape == (4, 125) for b in calculator.asr.blocks)


def test_chains_carry_their_state_from_call_to_call(focus, calculator):
    data = eeg_like(4.0, channels=2, seed=6)
    ours, theirs = our_chains(focus, 2), their_chains(2)
    for half in (data[:, :250], data[:, 250:]):
        got = calculator.preprocess_focus_data_online(half, FS, focus_filters=ours)
        np.testing.assert_allclose(got, preprocess(half, FS, theirs), rtol=0,
                                   atol=1e-12 * np.abs(data).max())


def test_without_chains_the_rows_are_float64_copies(calculator):
    data = np.arange(12, dtype=np.int32).reshape(3, 4)
    got = calculator.preprocess_focus_data_online(data, FS)
    assert got.dtype == np.float64 and not np.shares_memory(got, data)
    np.testing.assert_array_equal(got, data)
    np.testing.assert_array_equal(calculator.preprocess_data_online(data, [2], FS), data[[2]])


def test_a_row_without_a_chain_fails_after_the_rows_before_it(focus, calculator):
    data = eeg_like(2.0, channels=4, seed=1)
    chains = our_chains(focus, 3)
    start = [c.filters[0].z for c in chains]
    with pytest.raises(IndexError):
        calculator.preprocess_data_online(data, [0], FS, chains)
    assert all(c.filters[0].z is not z for c, z in zip(chains, start))


def test_a_block_of_no_samples_fails_before_any_block(focus, calculator):
    calculator.asr = Recorder()
    chains = our_chains(focus, 4)
    with pytest.raises(ValueError):
        calculator.preprocess_data_online(eeg_like(2.0, channels=4, seed=1), [0], FS, chains,
                                          asr=1, asr_window_len_s=0.001)
    assert calculator.asr.blocks == []
    assert chains[0].filters[0].z[0] != -1.0  # the chains had run


@pytest.mark.parametrize("data", [np.zeros(250), np.zeros((1, 2, 250))])
def test_a_block_must_be_two_dimensional(calculator, data):
    with pytest.raises(ValueError, match="2-D"):
        calculator.preprocess_data_online(data, [0], FS)


def test_the_input_is_not_changed(focus, calculator):
    data = eeg_like(2.0, channels=4, seed=2)
    before = data.copy()
    calculator.asr = Recorder()
    calculator.preprocess_data_online(data, [0, 2], FS, our_chains(focus, 4), asr=1,
                                      asr_window_len_s=1)
    np.testing.assert_array_equal(data, before)


# ---- the noise gate ---------------------------------------------------------------------

class Decision:
    def __init__(self, answer):
        self.answer, self.calls = answer, 0

    def __call__(self, segment, fs):
        self.calls += 1
        return self.answer


@pytest.mark.parametrize("peak, std_dev, decided_by_amplitude", [
    (75.0, None, False), (-75.0, None, False), (-75.5, None, True), (75.01, None, True),
    (70.0, 14, False), (70.001, 14, True), (-71.0, 14, True),
])
def test_the_amplitude_limit_is_five_deviations(focus, calculator, monkeypatch, peak, std_dev,
                                                decided_by_amplitude):
    row = np.clip(eeg_like(2.0, seed=5, offset=0.0) * 0.3, -20, 20)
    row[100] = peak
    decision = Decision("tree says")
    monkeypatch.setattr(focus, "is_signal_noisy", decision)
    kwargs = {} if std_dev is None else {"channel_std_dev": std_dev}
    got = calculator.is_focus_signal_noisy(row, FS, **kwargs)
    if decided_by_amplitude:
        assert got is True and decision.calls == 0
    else:
        assert got == "tree says" and decision.calls == 1


@pytest.mark.parametrize("branch", sorted(TREE_OUTCOMES))
def test_the_gate_agrees_with_the_reference_tree(calculator, branch):
    row = tree_segment(branch)
    assert noise_branch(row, FS)[0] == branch
    # With a limit above every sample the tree alone decides.
    assert bool(calculator.is_focus_signal_noisy(row, FS, 1000)) == TREE_OUTCOMES[branch]
    assert bool(calculator.is_focus_signal_noisy(row, FS, 14)) == is_noisy(row, FS, 14)


def test_a_flat_quiet_row_is_noisy(calculator):
    assert bool(calculator.is_focus_signal_noisy(np.full(250, 2.0), FS)) is True
