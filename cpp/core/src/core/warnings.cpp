/*
 * Decides which numpy warning a scalar division raises and supplies the text for each warning.
 */
#include "zyvra/core/warnings.hpp"

#include <cmath>

namespace zyvra {

const char* warning_text(Warning w) {
    switch (w) {
        case Warning::divide_by_zero: return "divide by zero encountered in scalar divide";
        case Warning::invalid_divide: return "invalid value encountered in scalar divide";
        case Warning::invalid_multiply: return "invalid value encountered in scalar multiply";
        case Warning::mean_of_empty_slice: return "Mean of empty slice";
        case Warning::invalid_subtract: return "invalid value encountered in scalar subtract";
        case Warning::overflow_multiply: return "overflow encountered in scalar multiply";
        case Warning::overflow_exp: return "overflow encountered in exp";
    }
    // Reached only for a value that is none of the enumerators above.
    return "";
}

std::optional<Warning> division_warning(double num, double den) {
    // A NaN operand passes through quietly, so it must be ruled out before the other tests.
    if (std::isnan(num) || std::isnan(den)) return std::nullopt;
    if (den == 0) {
        if (num == 0) return Warning::invalid_divide;
        // Infinity over zero is an exact infinity and raises nothing, whereas 1/0 warns of
        // division by zero and 0/0 of an invalid value.
        if (std::isinf(num)) return std::nullopt;
        return Warning::divide_by_zero;
    }
    if (std::isinf(num) && std::isinf(den)) return Warning::invalid_divide;
    return std::nullopt;
}

}  // namespace zyvra
