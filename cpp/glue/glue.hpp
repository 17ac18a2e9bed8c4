// The common glue in one include, for the glue's own test modules and quick experiments:
// binding names (binding.hpp), the module scope and ZYVRA_MODULE (module.hpp), the translation
// of C++ errors into Python exceptions and the checked-result helper (errors.hpp), the cache of
// Python callables (callables.hpp), and pybind11 with its numpy and standard-library casters.
// Files under cpp/modules never include it: each includes the narrow headers it uses, so that
// a change to one glue header recompiles only the units that use that header.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "module.hpp"
