// Python's conversion of a float to an integer, with the interpreter's errors. The core
// computes in doubles; where the Python it mirrors calls int() on a float (or round() or
// math.ceil(), which give an int the same way), a NaN or an infinity has no integer.
#pragma once

namespace zyvra {

// int(x) of a float: x truncated toward zero; ValueError "cannot convert float NaN to integer"
// for NaN, OverflowError "cannot convert float infinity to integer" for an infinity. The
// integer comes back as a double, which holds it exactly, so that a caller bounding it (an
// unsigned field, a count) compares before converting. round(x) is int_of(nearbyint(x)),
// math.ceil(x) is int_of(ceil(x)).
double int_of(double x);

}  // namespace zyvra
