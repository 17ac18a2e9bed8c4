/*
 * Fuses IMU, EEG and PPG model outputs into one probability of being asleep and a sleep stage.
 * fuse_onset tries its sources in a fixed order and returns from the first that applies: IMU wake,
 * EEG staging, PPG wake, PPG staging, IMU staging, then a fill value. Most branches blend in the
 * previous probability when there is one. The onset latch comes in as a callback that is given the
 * stage; latch_step holds the rule for such a latch.
 */
#include <cmath>
#include <numbers>
#include <zyvra/core/errors.hpp>
#include <zyvra/sleep/onset_fusion.hpp>

namespace zyvra::sleep {

namespace {

// Python's max(a, b) and min(a, b): the first argument unless the second is strictly beyond it.
double py_max(double a, double b) { return b > a ? b : a; }
double py_min(double a, double b) { return b < a ? b : a; }

double at(const std::vector<double>& v, std::size_t i) {
    if (i >= v.size()) throw IndexError("list index out of range");
    return v[i];
}

// Each item divided by the sum of all (taken from 0, left to right, as sum() does).
std::vector<double> renormalised(const std::vector<double>& p) {
    double s = 0;
    for (double x : p) s += x;
    std::vector<double> out(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i] / s;
    return out;
}

// Caps (index, new value) written in order into p, then the renormalised vector.
Shaping shape(std::vector<double> p, std::initializer_list<std::pair<std::size_t, double>> caps) {
    // The caps were worked out from the caller's vector before this copy is changed, so one cap
    // does not affect another.
    Shaping s;
    for (auto [i, v] : caps) {
        p[i] = v;
        s.caps.emplace_back(i, v);
    }
    s.normalised = renormalised(p);
    return s;
}

// The IMU wake threshold for a top EEG probability `prob` of a sleep stage.
double imu_wake_threshold(double prob, bool is_onset) {
    // The surer the EEG is of sleep, the lower the IMU value must be to overrule it. The bounds
    // are strict: exactly 0.85 falls into the next tier.
    if (prob > 0.85) return is_onset ? 0.01 : 0.2;
    if (prob > 0.78) return is_onset ? 0.03 : 0.3;
    if (prob > 0.7) return is_onset ? 0.05 : 0.35;
    return is_onset ? 0.1 : 0.4;
}

KovaEntry computed(double v) { return {KovaSource::computed, v}; }

// The fill value: the last probability of being asleep as it stands, or the integer 0.
KovaEntry fill_value(const FusionInputs& in) {
    return in.last_kova ? KovaEntry{KovaSource::last, *in.last_kova}
                        : KovaEntry{KovaSource::zero, 0.0};
}

// The deep-or-REM-before-onset caps of a vector of at least four values.
Shaping deep_or_rem_caps(const std::vector<double>& p) {
    // Throws IndexError for a short vector before the unchecked reads below. For {0.2, 0.1, 0.3,
    // 0.4} the caps give {0.6, 0.1, 0.2, 0.2}, which is then divided by its sum, 1.1.
    at(p, 3);
    return shape(p, {{0, py_max(p[0], 0.6)}, {3, py_min(p[3], 0.2)}, {2, py_min(p[2], 0.2)}});
}

}  // namespace

// Each listed period is half a cosine cycle: e = 30 gives -1 in out[1] and about 0 in out[2].
std::array<double, 6> onset_time_embedding(double e) {
    constexpr double pi = std::numbers::pi;
    std::array<double, 6> out{};
    out[0] = e / 1200;
    const double periods[] = {30, 60, 90, 120, 150};
    for (std::size_t k = 0; k < 5; ++k) out[k + 1] = std::cos((e * pi) / periods[k]);
    return out;
}

// The first number is the shortfall and the second the excess: with 8 wanted, 5 gives {3, 0} and
// 10 gives {0, 2}.
Fit fit_series(std::size_t n, std::size_t want) {
    if (n < want) return {want - n, 0};
    return {0, n - want};
}

std::size_t top_stage(std::span<const double> p) {
    if (p.empty()) throw ValueError("max() arg is an empty sequence");
    // max() keeps its first value unless a later one is strictly larger; that value's first
    // position is list.index's answer (a NaN in front stays on top and is found there).
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] > p[best]) best = i;
    return best;
}

// A zero stage restarts the count, so kOnsetRun nonzero stages must come in a row; once latched,
// later zeros change nothing.
bool latch_step(Latch& latch, bool stage_above_zero) {
    if (latch.latched) return true;
    if (!stage_above_zero) {
        latch.count = 0;
        return false;
    }
    latch.count += 1;
    if (latch.count >= kOnsetRun) latch.latched = true;
    return latch.latched;
}

FusionResult fuse_onset(const FusionInputs& in, const std::function<bool(std::int64_t)>& latch) {
    const bool spo2_valid = in.wrong_spo2 == 0;
    // Any nonzero wrong_spo2 hides both PPG inputs. The conditional yields a temporary, which the
    // const reference keeps alive until the function returns.
    const Row& ppg_wake = spo2_valid ? in.ppg_wake : Row();
    const Row& ppg_scoring = spo2_valid ? in.ppg_scoring : Row();
    const bool has_eeg = in.eeg_kova.has_value();
    FusionResult r;

    if (in.imu_wake) {
        double compare_kova = 0.4;
        if (has_eeg && in.eeg_probability) {
            const std::vector<double>& p = *in.eeg_probability;
            const std::size_t index = top_stage(p);
            // When the EEG's top stage is 0, the threshold stays 0.4 even after onset.
            if (index > 0) compare_kova = imu_wake_threshold(p[index], in.is_onset);
        } else {
            compare_kova = in.is_onset ? 0.1 : 0.4;
        }
        const double w1 = at(*in.imu_wake, 1);
        if (w1 < compare_kova) {
            const double base = has_eeg ? *in.eeg_kova : 0.01;
            // With w1 = 0.1, a last value of 0.5 and no EEG, this is 0.065 + 0.15 + 0.0005 =
            // 0.2155.
            const double current = in.last_kova ? 0.65 * w1 + 0.3 * *in.last_kova + 0.05 * base
                                                : w1 + 0.05 * base;
            // Reports a zero stage to the latch; the stage is 0 here whatever the latch answers.
            latch(0);
            r.branch = Branch::imu_wake;
            r.kova = r.kova_with_imu = computed(current);
            r.stage = r.stage_with_imu = 0;
            r.wake_probs = {at(*in.imu_wake, 0), w1, w1, w1};
            return r;
        }
    }

    if (has_eeg) {
        r.branch = Branch::eeg_staging;
        // Returns before the latch is called, so this epoch does not count towards onset.
        if (!in.eeg_probability) {
            r.missing_eeg_probability = true;
            return r;
        }
        const double eeg = *in.eeg_kova;
        KovaEntry current = in.last_kova ? computed(0.7 * eeg + 0.3 * *in.last_kova)
                                         : KovaEntry{KovaSource::eeg, eeg};
        const std::vector<double>& p = *in.eeg_probability;
        std::int64_t stage = static_cast<std::int64_t>(top_stage(p));
        const bool onset = latch(stage);
        // Stage 2 or 3 is not accepted before onset: it becomes stage 0 and the blended
        // probability is halved.
        if ((stage == 3 || stage == 2) && !onset) {
            r.shaping = deep_or_rem_caps(p);
            stage = 0;
            current = computed(0.5 * current.value);
        } else if (stage == 1 && onset && at(p, 3) > 0.1) {
            // The previous stage is needed only in this case, so its absence is an error only
            // here.
            if (!in.last_stage) throw IndexError("list index out of range");
            if (*in.last_stage == 3) {
                // Keeps stage 3 going through a weak stage 1: {0.2, 0.5, 0.1, 0.2} becomes {0.2,
                // 0.5, 0.1, 0.6} before division by 1.4, which puts index 3 on top.
                r.shaping = shape(p, {{0, py_min(p[0], 0.2)},
                                      {3, py_max(2 * p[3], 0.6)},
                                      {2, py_min(p[2], 0.2)}});
                stage = 3;
            }
        } else if (stage == 1 && !onset && current.value < 0.55 && at(p, 1) < 0.7) {
            // An unsure stage 1 before onset also becomes stage 0, but here the probability is
            // left as it is.
            at(p, 3);
            r.shaping =
                shape(p, {{0, py_max(p[0], 0.6)}, {3, py_min(p[3], 0.2)}, {1, py_min(p[1], 0.2)}});
            stage = 0;
        }
        r.kova = r.kova_with_imu = current;
        r.stage = r.stage_with_imu = stage;
        return r;
    }

    if (ppg_wake) {
        const double q1 = at(*ppg_wake, 1);
        if (q1 < (in.is_onset ? 0.01 : 0.3)) {
            // Here the previous value weighs more (0.6), whereas the PPG staging below gives 0.6
            // to the new one.
            const double current = in.last_kova ? 0.4 * q1 + 0.6 * *in.last_kova : q1;
            latch(0);
            r.branch = Branch::ppg_wake;
            r.kova = r.kova_with_imu = computed(current);
            r.stage = r.stage_with_imu = 0;
            r.wake_probs = {at(*ppg_wake, 0), q1, q1, q1};
            return r;
        }
    }

    // Scoring alone is not enough, as the probability comes from the wake model and only the stage
    // from the scoring.
    if (ppg_scoring && ppg_wake) {
        const double q1 = at(*ppg_wake, 1);
        const double current = in.last_kova ? 0.6 * q1 + 0.4 * *in.last_kova : q1;
        const std::vector<double>& s = *ppg_scoring;
        std::int64_t stage = static_cast<std::int64_t>(top_stage(s));
        const bool onset = latch(stage);
        if ((stage == 3 || stage == 2) && !onset) {
            r.shaping = deep_or_rem_caps(s);
            stage = 0;
        }
        r.branch = Branch::ppg_staging;
        r.kova = r.kova_with_imu = computed(current);
        r.stage = r.stage_with_imu = stage;
        return r;
    }

    // From here on the latch is not called, so its count stands still. Only the IMU staging branch
    // lets kova and kova_with_imu differ: kova keeps the fill value, without the IMU's share.
    r.kova = fill_value(in);
    if (in.imu_scoring && in.imu_wake) {
        const double w1 = at(*in.imu_wake, 1);
        const double current = in.last_kova ? 0.6 * w1 + 0.4 * *in.last_kova : w1;
        r.branch = Branch::imu_staging;
        r.kova_with_imu = computed(current);
        r.stage_with_imu = static_cast<std::int64_t>(top_stage(*in.imu_scoring));
        return r;
    }
    r.branch = Branch::fill;
    r.kova_with_imu = r.kova;
    return r;
}

}  // namespace zyvra::sleep
