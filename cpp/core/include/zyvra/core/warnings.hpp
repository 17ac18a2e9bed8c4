// Warnings of the core. Beside the error types (errors.hpp): a computation that goes on with
// an inf or NaN where numpy would have warned tells its caller which warning numpy issues, and
// the glue turns it into that Python warning (glue/pyrules.hpp, warn) at the caller's line.
// The core never issues a warning itself: it may run without the interpreter, so a caller
// collects what it hears and issues it afterwards, in order.
#pragma once

#include <functional>
#include <optional>

namespace zyvra {

// numpy's RuntimeWarnings, by the operation that raised the IEEE flag.
enum class Warning {
    divide_by_zero,       // finite nonzero / 0 in a scalar division
    invalid_divide,       // 0 / 0 or inf / inf in a scalar division
    invalid_multiply,     // inf * 0 in a scalar multiplication
    mean_of_empty_slice,  // the mean of no values (NaN)
    invalid_subtract,     // inf - inf of one sign in a scalar subtraction
    overflow_multiply,    // finite * finite beyond the largest double
    overflow_exp,         // exp of a finite value beyond the largest double
};

// numpy's text for w ("divide by zero encountered in scalar divide", ...).
const char* warning_text(Warning w);

// Where a computation reports its warnings; empty means nobody listens.
using WarningSink = std::function<void(Warning)>;

// The warning numpy issues for the float64 scalar division num / den, if any (IEEE flags:
// finite nonzero / 0 divides by zero, 0 / 0 and inf / inf are invalid, NaN is silent).
std::optional<Warning> division_warning(double num, double den);

}  // namespace zyvra
