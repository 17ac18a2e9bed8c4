"""A simulated night through SleepBundle with the stand-in stage network, an SQC_MODEL and
the package's artefact cleaner, epoch by epoch beside the numpy/scipy edition of the staging
with the network's numpy edition, a second cleaner fitted on the same reference and a second
SQC_MODEL."""
import random

import numpy as np
import pytest

from fixtures.model_resources import ModelResources, installed
from fixtures.staging import add_quality_model
from reference import staging as ref

FS = 125
N = 3750
# Wake, light sleep with spindles, deep sleep, REM with saccades; RF6's electrode rails in
# epochs 7 and 8, every channel is hit by movement in epoch 12, 60 Hz hum in epochs 4 and 5.
HYPNOGRAM = [0, 0, 1, 1, 1, 2, 2, 2, 2, 1, 3, 3, 3, 3, 1, 1, 2, 2, 0, 3, 3, 1, 0, 0]
FAULT, ALL_BAD, HUM60 = (7, 8), (12,), (4, 5)


@pytest.fixture(scope="module")
def quality_models(staging, tmp_path_factory):
    from zyvratoolkit.STATE.algorithms.model_files.auto_sleep_scoring import model_runner
    from zyvratoolkit.utils import model_store
    res = ModelResources(tmp_path_factory.mktemp("quality") / "model_files",
                         key=staging.resources.key)
    add_quality_model(res)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(model_store, "key", res.key)
        with installed(res):
            return model_runner.SQC_MODEL(), model_runner.SQC_MODEL()


def test_a_simulated_night_matches_the_reference(staging, quality_models):
    from zyvratoolkit.utils.asr_reduced import ASR
    ours = staging.module.SleepBundle(quality_models[0])
    cleaner = ASR(fs=FS, window_len_s=0.5)
    cleaner.fit(staging.reference)
    theirs = ref.StagingReference(staging.network, cleaner, quality_models[1], random.uniform)
    x = ref.simulated_night(HYPNOGRAM, FS, seed=5, fault_epochs=FAULT, all_bad_epochs=ALL_BAD,
                            hum60_epochs=HUM60)
    scores = [0.9, 0.9, 0.9, 0.9]
    random.seed(2024)
    got = [ours.get_prediction(x[:, e * N:(e + 1) * N], e, scores)
           for e in range(len(HYPNOGRAM))]
    random.seed(2024)
    want = [theirs.get_prediction(x[:, e * N:(e + 1) * N], e, scores)
            for e in range(len(HYPNOGRAM))]

    flags = [g[0] for g in got]
    assert flags == [w[0] for w in want]
    assert flags[ALL_BAD[0]] == [1, 1, 1, 1] and got[ALL_BAD[0]][1:] == (-1, -1)
    assert all(flags[e][3] == 1 for e in FAULT)  # RF6 skipped while its electrode rails
    assert sum(f == [0, 0, 0, 0] for f in flags) >= len(HYPNOGRAM) // 2
    for e, (g, w) in enumerate(zip(got, want)):
        if w[1] == -1:
            assert g[1] == -1 and g[2] == -1, e
            continue
        # The network computes in float32: its outputs agree with the float64 sums of its
        # numpy edition to ~1e-7, and nothing downstream amplifies that.
        np.testing.assert_allclose(g[2], w[2], rtol=0, atol=1e-5, err_msg=f"epoch {e}")
        assert g[1] == pytest.approx(w[1], abs=1e-5), e
        assert abs(np.sum(g[2]) - 1) < 1e-6  # float32 softmax outputs sum to 1 within ~1e-7
    np.testing.assert_allclose(ours.prev_probs, theirs.prev_probs, atol=1e-5)
    for k in ("amplitude", "frequency", "burst_duration"):
        assert ours.rem_features[k] == pytest.approx(theirs.rem_features[k], rel=1e-6, abs=1e-9)
