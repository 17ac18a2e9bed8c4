// Everything a module body commonly uses, in one include: binding names (binding.hpp), the
// module scope and ZYVRA_MODULE (module.hpp), the translation of C++ errors into Python
// exceptions and the checked-result helper (errors.hpp), the cache of Python callables
// (callables.hpp), and pybind11 with its numpy and standard-library casters. A unit that
// needs only some of these includes those headers instead, so that a change to another glue
// header does not recompile it; coroutines, generators, arrays and the other helpers have
// headers of their own.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding.hpp"
#include "callables.hpp"
#include "errors.hpp"
#include "module.hpp"
