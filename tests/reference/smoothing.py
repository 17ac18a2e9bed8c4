"""numpy/scipy editions of the stage smoothing rules, written loop for loop as the rules read,
shared by the smoothing tests and bench/bench_stage_smoothing.py; plus a log-space Viterbi
and a brute-force search over all paths, the two independent oracles of the hidden-Markov pass,
and made-up nights.

Every function takes `t`, the module (or any object) whose tables it reads:
STAGE_LABEL_MAP_4_STAGE, EPOCH_LENGTH, AVERAGE_STAGE_EPOCHS, HMM_PI, HMM_TRANSITION_MATRIX,
HMM_EMISSION_PROBS."""
import itertools

import numpy as np
import scipy.ndimage
import scipy.signal


# ---- unknown epochs -------------------------------------------------------------------------

def get_contiguous_segments(segment_indices):
    if len(segment_indices) == 0:
        return []
    segments = []
    current_seg = [segment_indices[0]]
    for x in segment_indices[1:]:
        if x == current_seg[-1] + 1:
            current_seg.append(x)
        else:
            segments.append(current_seg)
            current_seg = [x]
    segments.append(current_seg)
    return segments


def score_unknown_epochs(t, model_scores, max_single_score_event=300):
    wake = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage W"]
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]
    scored_epochs = np.where(model_scores != -1)[0]
    if len(scored_epochs) == 0:
        return model_scores
    if model_scores[0] == unknown:
        model_scores[0] = wake
    if model_scores[-1] == unknown:
        model_scores[-1] = wake
    new_model_scores = model_scores.copy()
    unscored_event_epochs = get_contiguous_segments(np.where(model_scores == -1)[0])
    for epoch_inds in unscored_event_epochs:
        a, b = epoch_inds[0], epoch_inds[-1]
        previous_stage = model_scores[a - 1]
        next_stage = model_scores[b + 1]
        if len(epoch_inds) * t.EPOCH_LENGTH <= max_single_score_event:
            if previous_stage == wake:
                new_model_scores[a:b + 1] = previous_stage
            else:
                new_model_scores[a:b + 1] = next_stage
            continue
        previous_stage_len = 1
        for k in range(a - 2, -1, -1):
            if model_scores[k] != previous_stage:
                break
            previous_stage_len += 1
        subsequent_stage_len = 1
        for k in range(b + 2, len(model_scores)):
            if model_scores[k] != next_stage:
                break
            subsequent_stage_len += 1
        avg_duration_prev = t.AVERAGE_STAGE_EPOCHS[previous_stage]
        avg_duration_succ = t.AVERAGE_STAGE_EPOCHS[next_stage]
        theoretical_proportion = avg_duration_prev / (avg_duration_prev + avg_duration_succ)
        num_prev = round(theoretical_proportion
                         * (len(epoch_inds) + previous_stage_len + subsequent_stage_len)
                         - previous_stage_len)
        if num_prev >= 0:
            m = min(a + num_prev, b + 1)
            new_model_scores[a:m] = previous_stage
            new_model_scores[m:b + 1] = next_stage
        else:
            new_model_scores[a:b + 1] = next_stage
    return new_model_scores


# ---- Viterbi ----------------------------------------------------------------------------------

def viterbi_score(t, model_scores, confidents=None):
    """The recursion over plain probabilities; with `confidents`, the weighted variant."""
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]
    wake = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage W"]
    T = len(model_scores)
    K = t.HMM_PI.shape[0]
    t1 = np.zeros((K, T))
    t2 = np.zeros((K, T))
    if confidents is not None:
        t3 = np.zeros((K, T))
        for iCol in range(T):
            t3[:, iCol] = confidents[:, iCol]
    for i in range(K):
        if model_scores[0] == unknown:
            t1[i, 0] = t.HMM_PI[i] * t.HMM_EMISSION_PROBS[0][i]
            if confidents is not None:
                t1[i, 0] = t1[i, 0] * (1 / K)
        else:
            t1[i, 0] = t.HMM_PI[i] * t.HMM_EMISSION_PROBS[model_scores[0]][i]
            if confidents is not None:
                t1[i, 0] = t1[i, 0] * t3[i, 0]
    for j in range(1, T):
        for i in range(K):
            if model_scores[j] == unknown:
                vec = t1[:, j - 1] * t.HMM_TRANSITION_MATRIX[:, i] * (1 / K)
                if confidents is not None:
                    vec = vec * (1 / K)
            else:
                vec = (t1[:, j - 1] * t.HMM_TRANSITION_MATRIX[:, i]
                       * t.HMM_EMISSION_PROBS[model_scores[j]][i])
                if confidents is not None:
                    vec = vec * t3[i, j]
            t1[i, j] = np.max(vec)
            t2[i, j] = np.argmax(vec)
    path = [int(np.argmax(t1[:, T - 1]))]
    zj = path[0]
    for j in range(T - 1, 0, -1):
        zj = int(t2[zj, j])
        path.insert(0, zj)
    path = np.array(path, dtype=np.int64)
    path[np.asarray(model_scores) == wake] = wake
    return path


def viterbi_vectorised(t, model_scores, confidents=None):
    """viterbi_score with the stages as one numpy axis, as a numpy user writes it: each step
    one K x K product and its maximum over the previous stage, the factors multiplied in the
    same order, so the path is the same."""
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]
    wake = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage W"]
    s = np.asarray(model_scores)
    T, K = len(s), t.HMM_PI.shape[0]
    E = np.asarray(t.HMM_EMISSION_PROBS, dtype=np.float64)
    A = np.asarray(t.HMM_TRANSITION_MATRIX, dtype=np.float64)
    known = s != unknown
    emission = np.where(known[:, None], E[np.where(known, s, 0)], 1 / K)
    first = t.HMM_PI * (E[s[0]] if known[0] else E[0])
    if confidents is not None:
        weight = np.where(known[:, None], np.asarray(confidents, dtype=np.float64).T, 1 / K)
        first = first * weight[0]
    t1 = np.empty((T, K))
    t2 = np.zeros((T, K), dtype=np.int64)
    t1[0] = first
    for j in range(1, T):
        m = t1[j - 1][:, None] * A * emission[j]
        if confidents is not None:
            m = m * weight[j]
        t2[j] = m.argmax(axis=0)
        t1[j] = m.max(axis=0)
    path = np.empty(T, dtype=np.int64)
    path[-1] = int(np.argmax(t1[-1]))
    for j in range(T - 1, 0, -1):
        path[j - 1] = t2[j, path[j]]
    path[s == wake] = wake
    return path


def _emission_factors(t, model_scores, confidents):
    """Per epoch and stage, the factor the recursion multiplies by (emission, times confidence
    in the weighted variant)."""
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]
    K = t.HMM_PI.shape[0]
    rows = []
    for j, code in enumerate(model_scores):
        if code == unknown:
            row = np.array(t.HMM_EMISSION_PROBS[0], dtype=float) if j == 0 else np.full(K, 1 / K)
            if confidents is not None:
                row = row * (1 / K)
        else:
            row = np.array(t.HMM_EMISSION_PROBS[code], dtype=float)
            if confidents is not None:
                row = row * confidents[:, j]
        rows.append(row)
    return np.array(rows)


def viterbi_log(t, model_scores, confidents=None):
    """The same maximisation in log space, which does not underflow on whole nights; ties to
    the lowest stage. Returns the path before the Wake override and after it."""
    wake = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage W"]
    with np.errstate(divide="ignore"):
        log_e = np.log(_emission_factors(t, model_scores, confidents))
        log_a = np.log(t.HMM_TRANSITION_MATRIX)
        score = np.log(t.HMM_PI) + log_e[0]
    T, K = log_e.shape
    back = np.zeros((T, K), dtype=np.int64)
    for j in range(1, T):
        cand = score[:, None] + log_a  # [from, to]
        back[j] = np.argmax(cand, axis=0)
        score = cand[back[j], np.arange(K)] + log_e[j]
    path = np.empty(T, dtype=np.int64)
    path[-1] = np.argmax(score)
    for j in range(T - 1, 0, -1):
        path[j - 1] = back[j, path[j]]
    overridden = path.copy()
    overridden[np.asarray(model_scores) == wake] = wake
    return path, overridden


def viterbi_brute_force(t, model_scores, confidents=None):
    """The path of largest product over all K**T paths (T small), first in lexicographic
    order on ties, with the Wake override."""
    wake = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage W"]
    e = _emission_factors(t, model_scores, confidents)
    K = t.HMM_PI.shape[0]
    best, best_p = None, -1.0
    for path in itertools.product(range(K), repeat=len(model_scores)):
        p = t.HMM_PI[path[0]] * e[0, path[0]]
        for j in range(1, len(path)):
            p *= t.HMM_TRANSITION_MATRIX[path[j - 1], path[j]] * e[j, path[j]]
        if p > best_p:
            best, best_p = path, p
    out = np.array(best, dtype=np.int64)
    out[np.asarray(model_scores) == wake] = wake
    return out, best_p


# ---- pipelines --------------------------------------------------------------------------------

def post_process_model_scores(t, model_scores, max_single_score_event=300,
                              max_unknown_duration=720, includes_alignment_data=False,
                              confidents=None, viterbi=None):
    """Both pipelines (`confidents` for the weighted one); `viterbi` replaces the hidden-Markov
    pass (the recursion above by default)."""
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]
    model_scores = np.array(model_scores)
    if np.all(model_scores == unknown):
        return model_scores
    if includes_alignment_data:
        scored = np.where(model_scores != unknown)[0]
        first_scored_epoch, last_scored_epoch = scored[0], scored[-1]
    else:
        first_scored_epoch, last_scored_epoch = 0, len(model_scores) - 1
    raw_scores = model_scores[first_scored_epoch:last_scored_epoch + 1]
    processed_scores = score_unknown_epochs(t, raw_scores, max_single_score_event)
    if viterbi is not None:
        processed_scores = viterbi(processed_scores)
    elif confidents is not None:
        # Each epoch of the span keeps its own confidence column.
        processed_scores = viterbi_score(
            t, processed_scores, confidents[:, first_scored_epoch:last_scored_epoch + 1])
    else:
        processed_scores = viterbi_score(t, processed_scores)
    current_stage, stage_start_epoch, stage_end_epoch = 0, 0, 0
    n = len(raw_scores)
    for i in range(n):
        if raw_scores[i] != current_stage or i == n - 1:
            if i == n - 1:
                stage_end_epoch = i
            if current_stage == unknown:
                unk_duration = (stage_end_epoch - stage_start_epoch + 1) * t.EPOCH_LENGTH
                if unk_duration > max_unknown_duration:
                    processed_scores[stage_start_epoch:stage_end_epoch + 1] = unknown
            stage_start_epoch = i
            current_stage = raw_scores[i]
        stage_end_epoch = i
    model_scores_processed = model_scores.copy()
    model_scores_processed[first_scored_epoch:last_scored_epoch + 1] = processed_scores
    return model_scores_processed


INVALID_TRANSITION = [[0, 2], [2, 3], [3, 2]]


def transition_pass(scores, probs):
    out, previous = [], -1
    for i in range(len(scores)):
        s = scores[i]
        _ = probs[i]
        if s >= 0:
            if s != previous and previous >= 0 and [previous, s] in INVALID_TRANSITION:
                s = 1
            previous = s
        out.append(s)
    return out


def post_process_model_scores_v02(t, model_scores, probs, max_single_score_event=300,
                                  max_unknown_duration=720, includes_alignment_data=False):
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]
    a = np.array(model_scores)
    if np.all(a == unknown):
        return a
    p = post_process_model_scores(t, a, max_single_score_event, max_unknown_duration,
                                  includes_alignment_data)
    return transition_pass(p, probs)


def normalize_suspicious_transitions(s, k):
    n = len(s)
    for i in range(k, n - k):
        current, previous = s[i], s[i - 1]
        is_in_next_k = has_negative = False
        for j in range(i, i + k + 1):
            if s[j] == previous:
                is_in_next_k = True
            if s[j] < 0:
                has_negative = True
        if current >= 0 and previous >= 0 and not has_negative:
            if current == 3 and previous == 0 and is_in_next_k:
                s[i] = previous
    return s


def rolling_average(arr, window_size):
    h = window_size // 2
    kernel = np.ones(window_size) / window_size
    padded = np.pad(np.asarray(arr, dtype=np.float64), (h, h), mode="edge")
    result = scipy.ndimage.convolve1d(padded, kernel, mode="constant")
    return result[h:len(result) - h].tolist()


# ---- the night --------------------------------------------------------------------------------

def epoch_vectors(confidences):
    """The per-epoch vectors: the median of each epoch's rows, else the last one known."""
    confidents = [[], [], [], []]
    confident_prev = [0.6, 0.2, 0.1, 0.1]
    for item in confidences:
        if item:
            reshaped = np.array(item).reshape(-1, 4)
            confident_prev = np.median(reshaped, axis=0).tolist()
        for k in range(4):
            confidents[k].append(confident_prev[k])
    return confidents


def smoothed_columns(confidents):
    if len(confidents[0]) > 10:
        b, a = scipy.signal.butter(1, 20, btype="low", fs=125)
        zi = scipy.signal.lfilter_zi(b, a)
        return [scipy.signal.lfilter(b, a, np.asarray(c, dtype=float), zi=zi)[0]
                for c in confidents]
    return [rolling_average(c, 4) for c in confidents]


def smooth_hypnogram_values(t, confidences, stages, imu_data=None, v02=None):
    """The night's hypnogram; `v02` replaces the transition-rule post-processing (this
    module's transcription over `t` by default). The posture, whose value changes nothing,
    is left out."""
    wakes, lss, dss, rems = smoothed_columns(epoch_vectors(confidences))
    scores_lp, not_wearing, disconnected, always_awake = [], [], [], []
    for i, code in enumerate(stages):
        if code == -1:
            scores_lp.append(-1)
        elif code == -2:
            not_wearing.append(i)
            scores_lp.append(-1)
        elif code == -3:
            disconnected.append(i)
            scores_lp.append(-1)
        elif code == -4:
            always_awake.append(i)
            scores_lp.append(0)
        else:
            w = 1.3 * wakes[i] if i < 4 else wakes[i]
            scores_lp.append(int(np.argmax([w, lss[i], dss[i], rems[i]])))
    probs_lp = [[1.3 * wakes[i] if i < 4 else wakes[i], lss[i], dss[i], rems[i]]
                for i in range(len(wakes))]
    if v02 is None:
        post = post_process_model_scores_v02(t, scores_lp, probs_lp)
    else:
        post = v02(scores_lp, probs_lp)
    final = []
    not_wearing, disconnected, always_awake = (set(not_wearing), set(disconnected),
                                               set(always_awake))
    for i in range(len(stages)):
        if i in not_wearing:
            final.append(-2)
        elif i in disconnected:
            final.append(-3)
        elif i in always_awake:
            final.append(0)
        else:
            final.append(post[i])
    return normalize_suspicious_transitions(final, 6)


def smooth_hypnogram_values_numpy(t, confidences, stages):
    """smooth_hypnogram_values with the hidden-Markov pass vectorised over the stages: the
    strongest numpy edition of the night (the rest are per-epoch rules with no array form)."""
    unknown = t.STAGE_LABEL_MAP_4_STAGE["Sleep stage ?"]

    def v02(scores, probs):
        a = np.array(scores)
        if np.all(a == unknown):
            return a
        post = post_process_model_scores(t, a, viterbi=lambda s: viterbi_vectorised(t, s))
        return transition_pass(post, probs)
    return smooth_hypnogram_values(t, confidences, stages, v02=v02)


# ---- made-up nights ---------------------------------------------------------------------------

def night(rng, n, unknown_share=0.1, max_run=40):
    """Stage codes in runs of random length (as a night's scores come), with unknown runs."""
    codes = []
    while len(codes) < n:
        stage = -1 if rng.random() < unknown_share else int(rng.integers(0, 4))
        codes.extend([stage] * int(rng.integers(1, max_run)))
    return np.array(codes[:n], dtype=np.int64)


def stage_probabilities(rng, codes, sharpness=3.0):
    """Four-stage probability vectors that favour each epoch's code (random where unknown)."""
    out = rng.dirichlet(np.ones(4), size=len(codes))
    for j, c in enumerate(codes):
        if c >= 0:
            out[j, c] += sharpness * rng.random()
    return out / out.sum(axis=1, keepdims=True)
