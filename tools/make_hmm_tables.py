"""Writes the hidden-Markov tables that ship beside score_easing:
hmm_transition_matrix.npy (4 x 4, rows the preceding stage, columns the following one) and
hmm_initial_stage_probs.npy (4 values, indexed by stage code), both plain float64 arrays.

They are placeholders until tables trained on scored nights replace them: each stage stays
put with probability 1 - 1/(its mean run length in epochs), so that runs last as long as they
do on average, and leaves for the three other stages alike; a night starts mostly awake.

    python tools/make_hmm_tables.py [folder]   (default: the package's score_easing folder)
"""
import pathlib
import sys

import numpy as np

# Mean length in epochs of an uninterrupted run of Wake, Light, Deep and REM (the modules'
# AVERAGE_STAGE_EPOCHS).
AVERAGE_STAGE_EPOCHS = [6.515608465608466, 10.969121595703875, 19.9763673193788,
                        15.415292353823089]
INITIAL_STAGE_PROBS = [0.85, 0.1, 0.025, 0.025]


def transition_matrix():
    k = len(AVERAGE_STAGE_EPOCHS)
    table = np.empty((k, k))
    for stage, mean_run in enumerate(AVERAGE_STAGE_EPOCHS):
        leave = 1.0 / mean_run
        table[stage, :] = leave / (k - 1)
        table[stage, stage] = 1.0 - leave
    return table


def main(argv):
    root = pathlib.Path(__file__).resolve().parent.parent
    default = root / "src" / "zyvratoolkit" / "utils" / "post_processing" / "score_easing"
    folder = pathlib.Path(argv[1]) if len(argv) > 1 else default
    folder.mkdir(parents=True, exist_ok=True)
    np.save(folder / "hmm_transition_matrix.npy", transition_matrix(), allow_pickle=False)
    np.save(folder / "hmm_initial_stage_probs.npy", np.array(INITIAL_STAGE_PROBS, dtype=np.float64),
            allow_pickle=False)
    print(f"wrote the hidden-Markov tables into {folder}")


if __name__ == "__main__":
    main(sys.argv)
