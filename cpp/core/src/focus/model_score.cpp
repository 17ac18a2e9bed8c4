/*
 * Scores ratios against references with a logistic curve, ranks a value in a table, and mixes a
 * model prediction into a score. Arithmetic carries on with IEEE results after an overflow, and a
 * warning goes to the sink if one is set. calibrated_score averages ratio_score, which runs
 * logistic on the relative change.
 */
#include <algorithm>
#include <cmath>
#include <zyvra/core/errors.hpp>
#include <zyvra/core/warnings.hpp>
#include <zyvra/dsp/moments.hpp>
#include <zyvra/focus/model_score.hpp>
#include <zyvra/focus/score.hpp>

namespace zyvra::focus {

namespace {

double multiply(double a, double b, const WarningSink& warn) {
    const double r = a * b;
    // Overflow means finite operands with an infinite product; an operand that is already infinite
    // is not reported here.
    if (std::isinf(r) && std::isfinite(a) && std::isfinite(b) && warn)
        warn(Warning::overflow_multiply);
    return r;
}

}  // namespace

double logistic(double x, const WarningSink& warn) {
    const double t = multiply(-4.0, x, warn);
    const double e = std::exp(t);
    // The result is still usable: 1 / (1 + inf) is 0.
    if (std::isinf(e) && std::isfinite(t) && warn) warn(Warning::overflow_exp);
    return 1.0 / (1.0 + e);
}

double ratio_score(double value, double reference, double percent, const WarningSink& warn) {
    const double d = value - reference;
    if (std::isinf(value) && std::isinf(reference) && (value > 0) == (reference > 0) && warn)
        warn(Warning::invalid_subtract);
    // Value 15 against reference 10 gives 0.5, and logistic(0.5) is about 0.881, so percent 100
    // yields about 88.1.
    const double change = d / reference;
    if (const std::optional<Warning> w = division_warning(d, reference); w && warn) warn(*w);
    return multiply(logistic(change, warn), percent, warn);
}

double reference_mean(std::span<const double> values, const WarningSink& warn) {
    bool any = false;
    for (double v : values) any = any || !std::isnan(v);
    if (!any && warn) warn(Warning::mean_of_empty_slice);
    return dsp::nanmean(values);
}

double calibrated_score(double base, const std::array<double, 3>& ratios,
                        const std::array<double, 3>& references, double percent,
                        const WarningSink& warn) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k)
        sum += ratio_score(ratios[k], references[k], percent, warn);
    return 0.5 * base + 0.5 * (sum / 3.0);
}

int percentile_rank(std::span<const double> table, double value) {
    constexpr std::size_t entries = top_percentile + 1;
    // A short table still answers when one of its entries exceeds the value; the error is for a
    // search that would run off its end.
    if (auto i = first_above(table.first(std::min(table.size(), entries)), value))
        return static_cast<int>(*i);
    // The search reads entries 0 to 100 by index.
    if (table.size() < entries) throw IndexError("list index out of range");
    return top_percentile;
}

double smooth_prediction(double prediction, double previous) {
    // A previous value of -1.0 means there is nothing to average with.
    if (previous != -1.0) return 0.5 * prediction + 0.5 * previous;
    return prediction;
}

Score blend_with_model(double s, double p, bool moving, long long calls) {
    // The weights as the float64 subtraction gives them (0.19999999999999996 and
    // 0.30000000000000004), not the decimal fractions.
    if (p >= 0.80)
        s = s * (1.0 - 0.80) + (p * 100.0) * 0.80;
    else
        s = s * (1.0 - 0.70) + (p * 100.0) * 0.70;
    if (moving) s = s * 0.9;
    // The flag is true when a fixed constant replaces the computed value.
    Score out{s, false};
    if (s < 0)
        out = {0.0, true};
    else if (s > 100)
        out = {100.0, true};
    // This test comes last so that it overrides both the blend and the clamping.
    if (calls <= 6) out = {40.0, true};
    return out;
}

Score boost(Score f, double r1, double r2, double r3) {
    if (f.value > 100) f = {100.0, true};
    if (f.value < 0) f = {0.0, true};
    const double x = f.value / 100.0;
    // With x 0.6 and r1, r2 and r3 all 0.5, q is 0.55 + 1.6 / 15, about 0.657, and the result is
    // about 60.85.
    if (x > 0.55) {
        double q;
        if (r1 > 0.4 && r3 > 0.75)
            q = 0.75 + (x + r2 + r3) / 12.0;
        else
            q = 0.55 + (x + r2 + r3) / 15.0;
        f = {(0.85 * x + 0.15 * q) * 100.0, false};
    }
    return f;
}

}  // namespace zyvra::focus
