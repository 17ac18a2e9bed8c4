#include <algorithm>
#include <cmath>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/dsp/clip.hpp>

namespace zyvra::dsp {

namespace {

// With bounds that are not NaN: a NaN value is passed on as it is, ties keep the value.
template <typename T>
T clip_one(T x, T lo, T hi) {
    if (std::isnan(x)) return x;
    const T raised = x >= lo ? x : lo;
    return raised <= hi ? raised : hi;
}

template <typename T>
void clip_all(std::span<const T> x, T lo, T hi, std::span<T> out) {
    if (x.size() != out.size())
        throw zyvra::ValueError("clip: output of " + std::to_string(out.size()) +
                                " values for an input of " + std::to_string(x.size()));
    // A NaN bound is passed on as it is (the lower one first), whatever the values hold.
    if (std::isnan(lo) || std::isnan(hi)) {
        std::fill(out.begin(), out.end(), std::isnan(lo) ? lo : hi);
        return;
    }
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = clip_one(x[i], lo, hi);
}

}  // namespace

void clip(std::span<const double> x, double lo, double hi, std::span<double> out) {
    clip_all(x, lo, hi, out);
}

void clip(std::span<const float> x, float lo, float hi, std::span<float> out) {
    clip_all(x, lo, hi, out);
}

}  // namespace zyvra::dsp
