"""Stage smoothing against the same rules in numpy/scipy (tests/reference/smoothing.py), in one
run: smooth_hypnogram_values on 1,000, 3,000 and 10,000-epoch nights (per-epoch medians of one
to three probability vectors, the low-pass over the night, scoring, filling, the hidden-Markov
pass, the transition rules), and viterbi_score and viterbi_score_modified on 3,000 epochs. The
reference is the strongest numpy edition (the hidden-Markov recursion vectorised over the
stages, one K x K step per epoch); the rules transcribed loop for loop are timed beside it.
Targets against the vectorised edition: 5x for the night, 5x for the recursions. Both sides
are handed the same 30 s of accelerometer data, whose posture changes nothing. Time per call
in interleaved rounds, judged on the median of the per-round ratios (bench/compare.py)."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import finish, pick, report  # noqa: E402
from reference import smoothing as ref  # noqa: E402

from zyvratoolkit.STATE.algorithms import smooth_hypnogram as sh  # noqa: E402

IMU = np.zeros((3, 50 * 30))
IMU[2] = -9.8


def night_inputs(epochs, seed=1):
    """A night's per-epoch probability vectors (none for a few epochs, up to three for the
    others) and stage codes with a few device-state epochs."""
    rng = np.random.default_rng(seed)
    truth = ref.night(rng, epochs, unknown_share=0.02)
    probs = ref.stage_probabilities(rng, truth, sharpness=1.5)
    confidences = []
    for j in range(epochs):
        k = int(rng.integers(0, 4))
        rows = np.clip(probs[j] + 0.05 * rng.standard_normal((k, 4)), 0, 1)
        confidences.append(rows.reshape(-1).tolist())
    stages = np.where(rng.random(epochs) < 0.01, rng.integers(-4, -1, epochs), truth).tolist()
    return confidences, stages


def main():
    # Short enough for the plain products of the numpy side not to underflow: the same result.
    conf, stages = night_inputs(200)
    assert sh.smooth_hypnogram_values(conf, stages, IMU) == \
        ref.smooth_hypnogram_values(sh, conf, stages) == \
        ref.smooth_hypnogram_values_numpy(sh, conf, stages)
    # Measured under load (builds and test runs on all 8 cores): the night 24-50x, the recursions
    # 50-107x against the vectorised edition; 5x keeps over 75% under the lowest.
    cases = []
    for epochs, target in pick([(1000, 5), (3000, 5), (10000, 5)], [(300, 5)]):
        conf, stages = night_inputs(epochs)
        cases.append((f"smooth_hypnogram_values {epochs}", target,
                      lambda c=conf, s=stages: sh.smooth_hypnogram_values(c, s, IMU),
                      lambda c=conf, s=stages: ref.smooth_hypnogram_values_numpy(sh, c, s),
                      lambda c=conf, s=stages: ref.smooth_hypnogram_values(sh, c, s)))
    rng = np.random.default_rng(2)
    codes = ref.night(rng, pick(3000, 300), unknown_share=0.02)
    confidents = ref.stage_probabilities(rng, codes).T.copy()
    # Short enough for the plain products not to underflow, so both sides decode the same path.
    head = codes[:300]
    assert np.array_equal(sh.viterbi_score(head), ref.viterbi_score(sh, head))
    assert np.array_equal(ref.viterbi_vectorised(sh, head), ref.viterbi_score(sh, head))
    assert np.array_equal(ref.viterbi_vectorised(sh, head, confidents[:, :300]),
                          ref.viterbi_score(sh, head, confidents[:, :300]))
    cases.append(("viterbi_score 3000", 5, lambda: sh.viterbi_score(codes),
                  lambda: ref.viterbi_vectorised(sh, codes),
                  lambda: ref.viterbi_score(sh, codes)))
    cases.append(("viterbi_score_modified 3000", 5,
                  lambda: sh.viterbi_score_modified(codes, confidents),
                  lambda: ref.viterbi_vectorised(sh, codes, confidents),
                  lambda: ref.viterbi_score(sh, codes, confidents)))
    report(cases, rounds=5, calls=1)


if __name__ == "__main__":
    main()
    finish()
