/*
 * Truncates toward zero as Python's int() does, so -2.7 gives -2, but returns a double.
 */
#include "zyvra/core/numbers.hpp"

#include <cmath>

#include "zyvra/core/errors.hpp"

namespace zyvra {

double int_of(double x) {
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    return std::trunc(x);
}

}  // namespace zyvra
