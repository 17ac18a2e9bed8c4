/*
 * Provides score arithmetic: a table search, an amplitude test, and a blend whose weights depend
 * on how high the prediction is.
 */
#include "zyvra/focus/score.hpp"

#include <cmath>

namespace zyvra::focus {

std::optional<std::size_t> first_above(std::span<const double> table, double share) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] > share) return i;
    return std::nullopt;
}

bool exceeds_amplitude(std::span<const double> x, double limit) {
    for (double v : x)
        if (std::fabs(v) > limit) return true;
    return false;
}

double shape_without_prediction(double score) { return score * score_without_prediction; }

template <typename T>
double shape_with_prediction(double score, bool score_in_t, T p) {
    const bool high = p > static_cast<T>(high_prediction);
    const Blend blend = high ? high_blend : low_blend;
    const T product = p * static_cast<T>(prediction_scale);
    // Both products are formed in T; widening a float earlier would change the rounding.
    const T part = product * static_cast<T>(blend.prediction);
    const double own = score * blend.score;
    // Here the score's share is rounded to T before the addition, otherwise the sum is taken in
    // double.
    if (score_in_t) return static_cast<T>(static_cast<T>(own) + part);
    return own + static_cast<double>(part);
}
template double shape_with_prediction<float>(double, bool, float);
template double shape_with_prediction<double>(double, bool, double);

}  // namespace zyvra::focus
