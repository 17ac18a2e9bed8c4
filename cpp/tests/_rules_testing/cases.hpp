// The two halves of zyvratoolkit._rules_testing, a module built from a folder of files.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::rules_testing {

// Python's everyday rules (pyrules.hpp), bound from the folder's second file.
void def_pyrules(pybind11::module_& m);

// The plain-class fast path (plain_class.hpp), bound from a third file.
void def_plain_class(pybind11::module_& m);

}  // namespace zyvra::rules_testing
