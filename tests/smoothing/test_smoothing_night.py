"""smooth_hypnogram_values: per-epoch medians, smoothing over the night (moving average up to
ten epochs, the causal Butterworth low-pass after that), scoring with Wake weighted in the
first four epochs, device-state codes carried through, the post-processing and the
suspicious-transition pass."""
import numpy as np
import pytest
import scipy.signal

from reference import smoothing as ref
from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh

IMU = np.zeros((3, 50 * 30))
IMU[2] = -9.8  # lying on the back for one whole window
P = [0.1, 0.2, 0.3, 0.4]
Q = [0.4, 0.3, 0.2, 0.1]


@pytest.fixture
def seen(monkeypatch):
    """What smooth_hypnogram_values hands the post-processing (scores_LP, probs_LP)."""
    calls = []
    original = sh.post_process_model_scores_v02

    def recording(scores, probs):
        calls.append((list(scores), [list(p) for p in probs]))
        return original(scores, probs)

    monkeypatch.setattr(sh, "post_process_model_scores_v02", recording)
    return calls


@pytest.fixture
def unsmoothed(monkeypatch):
    """The moving average of short nights replaced by the identity, so that the epoch vectors
    reach the scoring as they are."""
    monkeypatch.setattr(sh, "rolling_average", lambda arr, window_size: list(arr))


def unweighted(probs):
    return [[p[0] / 1.3, *p[1:]] if i < 4 else p for i, p in enumerate(probs)]


@pytest.mark.parametrize("item,expected", [
    ([0.7, 0.1, 0.1, 0.1, 0.5, 0.3, 0.1, 0.1, 0.2, 0.6, 0.1, 0.1], [0.5, 0.3, 0.1, 0.1]),
    ([[0.7, 0.1, 0.1, 0.1], [0.5, 0.3, 0.1, 0.1], [0.2, 0.6, 0.1, 0.1]], [0.5, 0.3, 0.1, 0.1]),
    ((0.7, 0.1, 0.1, 0.1, 0.5, 0.3, 0.1, 0.1, 0.2, 0.6, 0.1, 0.1), [0.5, 0.3, 0.1, 0.1]),
    ([0.7, 0.1, 0.1, 0.1, 0.5, 0.3, 0.1, 0.1], [0.6, 0.2, 0.1, 0.1]),
    ([[1, 0, 0, 0], [0, 1, 0, 0]], [0.5, 0.5, 0.0, 0.0]),
])
def test_an_epochs_vector_is_the_median_of_its_rows(item, expected, seen, unsmoothed):
    sh.smooth_hypnogram_values([item], [1], IMU)
    probs = unweighted(seen[0][1])
    np.testing.assert_allclose(probs[0], expected, rtol=1e-15)
    np.testing.assert_allclose(probs[0], np.median(np.array(item).reshape(-1, 4), axis=0),
                               rtol=0, atol=0)


def test_epochs_without_probabilities_repeat_the_last_vector(seen, unsmoothed):
    sh.smooth_hypnogram_values([[], P, [], None, Q], [1] * 5, IMU)
    np.testing.assert_allclose(unweighted(seen[0][1]), [[0.6, 0.2, 0.1, 0.1], P, P, P, Q],
                               rtol=1e-15)


@pytest.mark.parametrize("epochs,smoothing", [(10, "moving average"), (11, "low-pass")])
def test_ten_epochs_are_averaged_and_eleven_are_low_passed(epochs, smoothing, seen):
    rng = np.random.default_rng(epochs)
    conf = rng.dirichlet(np.ones(4), size=epochs).tolist()
    sh.smooth_hypnogram_values(conf, [1] * epochs, IMU)
    columns = np.array(conf).T
    if smoothing == "moving average":
        expected = [ref.rolling_average(c, 4) for c in columns]
    else:
        b, a = scipy.signal.butter(1, 20, btype="low", fs=125)
        expected = [scipy.signal.lfilter(b, a, c, zi=scipy.signal.lfilter_zi(b, a))[0]
                    for c in columns]
    # A first-order recursion on values below 1: rounding stays within a few ulps.
    np.testing.assert_allclose(np.array(unweighted(seen[0][1])).T, expected, rtol=0, atol=1e-12)


def test_the_low_pass_starts_from_the_steady_state_of_one(seen):
    start = [0.6, 0.2, 0.1, 0.1]
    sh.smooth_hypnogram_values([start] * 11, [1] * 11, IMU)
    first = unweighted(seen[0][1])[0]
    # scipy's filter started from lfilter_zi as it stands (the state a constant 1 leaves),
    # not scaled to the first value: about [0.8581, 0.7162, 0.6807, 0.6807]
    b, a = scipy.signal.butter(1, 20, btype="low", fs=125)
    zi = scipy.signal.lfilter_zi(b, a)
    expected = [scipy.signal.lfilter(b, a, [v] * 11, zi=zi)[0][0] for v in start]
    # One step of a first-order recursion on values below 2: a few ulps.
    np.testing.assert_allclose(first, expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize("vector,position,expected", [
    ([0.35, 0.40, 0.15, 0.10], 0, 0),
    ([0.35, 0.40, 0.15, 0.10], 3, 0),
    ([0.35, 0.40, 0.15, 0.10], 4, 1),
    ([0.3, 0.3, 0.2, 0.2], 4, 0),
    ([0.1, 0.2, 0.3, 0.3], 5, 2),
])
def test_scoring_weights_wake_in_the_first_four_epochs(vector, position, expected, seen,
                                                       unsmoothed):
    conf = [[0.05, 0.05, 0.05, 0.85]] * 8
    conf[position] = vector
    sh.smooth_hypnogram_values(conf, [1] * 8, IMU)
    assert seen[0][0][position] == expected


def test_device_codes_are_set_aside_and_put_back(seen):
    conf = [[0.1, 0.7, 0.1, 0.1]] * 12
    stages = [-2, -3, -4, 1, 2, -1, 1, 1, 1.0, -2.0, 1, 1]
    out = sh.smooth_hypnogram_values(conf, stages, IMU)
    assert seen[0][0][:6] == [-1, -1, 0, 1, 1, -1]
    assert seen[0][0][9] == -1
    assert out[:3] == [-2, -3, 0] and out[9] == -2
    post = sh.post_process_model_scores_v02(seen[0][0], seen[0][1])
    assert out[3:9] == post[3:9]
    assert len(out) == len(stages)


def test_the_code_of_an_ordinary_epoch_does_not_matter():
    rng = np.random.default_rng(2)
    conf = rng.dirichlet(np.ones(4), size=40).tolist()
    stages = rng.integers(0, 4, 40).tolist()
    a = sh.smooth_hypnogram_values(conf, stages, IMU)
    stages[7] = 3 if stages[7] != 3 else 1
    assert sh.smooth_hypnogram_values(conf, stages, IMU) == a


def test_the_result_is_the_list_the_suspicious_transition_pass_returned(monkeypatch):
    returned = []
    original = sh.normalize_suspicious_transitions

    def recording(scores, k):
        assert k == 6
        returned.append(original(scores, k))
        return returned[-1]

    monkeypatch.setattr(sh, "normalize_suspicious_transitions", recording)
    out = sh.smooth_hypnogram_values([[0.2, 0.2, 0.2, 0.4]] * 20, [1] * 20, IMU)
    assert out is returned[0]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("epochs", [8, 120, 700])
def test_random_nights_match_the_transcription(seed, epochs):
    rng = np.random.default_rng(seed)
    truth = ref.night(rng, epochs, unknown_share=0.0, max_run=30)
    probs = ref.stage_probabilities(rng, truth, sharpness=1.5)
    conf = []
    for j in range(epochs):
        r = rng.random()
        if r < 0.1:
            conf.append([] if r < 0.05 else None)
        else:
            k = int(rng.integers(1, 4))
            rows = np.clip(probs[j] + 0.05 * rng.standard_normal((k, 4)), 0, 1)
            conf.append(rows.tolist() if k > 1 else rows[0].tolist())
    stages = np.where(rng.random(epochs) < 0.1, rng.integers(-4, 0, epochs), truth).tolist()
    out = sh.smooth_hypnogram_values(conf, stages, IMU)
    assert out == ref.smooth_hypnogram_values(sh, conf, stages)


@pytest.mark.parametrize("conf,stages,error", [
    ([P] * 3, [1] * 4, IndexError),
    ([P] * 12, [1] * 13, IndexError),
    ([], [], ValueError),
    ([[0.1, 0.2, 0.3]], [1], ValueError),
    ([[[0.1, 0.2, 0.3, 0.4], [0.1, 0.2]]], [1], ValueError),
    # An item is tested for truth first, as a list is; an array of several values has none.
    ([np.array(P)], [1], ValueError),
])
def test_errors(conf, stages, error):
    with pytest.raises(error):
        sh.smooth_hypnogram_values(conf, stages, IMU)


def test_posture_errors_come_before_any_scoring(seen, monkeypatch):
    def failing(data, imu_fs, window_size=None):
        assert imu_fs == 50 and window_size is None
        raise RuntimeError("bad accelerometer data")

    monkeypatch.setattr(sh, "get_posture", failing)
    with pytest.raises(RuntimeError, match="bad accelerometer data"):
        sh.smooth_hypnogram_values([P] * 5, [1] * 5, IMU)
    assert seen == []
