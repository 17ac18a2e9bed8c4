// A linear filter fed one sample at a time from rest: after samples x0..xk its outputs are
// those of scipy.signal.lfilter(b, a, [x0, ..., xk]). Backs zyvratoolkit.utils.LiveFilter.
#pragma once

#include <span>
#include <vector>

#include "zyvra/dsp/lfilter.hpp"

namespace zyvra::dsp {

class SampleFilter {
public:
    // lfilter's ValueErrors for an empty b or a and for a[0] == 0.
    SampleFilter(std::span<const double> b, std::span<const double> a)
        : filter_(b, a), state_(filter_.state_size(), 0.0) {}

    double step(double x) {
        double y;
        filter_.run(&x, 1, &y, 1, 1, state_.data());
        return y;
    }

private:
    LinearFilter filter_;
    std::vector<double> state_;
};

}  // namespace zyvra::dsp
