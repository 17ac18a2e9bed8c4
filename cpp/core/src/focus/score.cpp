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

}  // namespace zyvra::focus
