// Headers precompiled once for every unit of the glue, the shared binding code and the
// modules (CMake's target_precompile_headers, ZYVRA_PCH): pybind11 with its numpy and
// standard-library casters, which every such unit parses anyway (through glue.hpp), and the
// standard headers most units use. Only headers that never change during development belong
// here: a change to any of them rebuilds every unit. The glue's own headers stay out, so that
// touching one recompiles just the units that include it.
//
// The casters of stl.h and complex.h come into every unit this way, as stl.h already came
// through glue.hpp; a unit that binds a container as an opaque type (PYBIND11_MAKE_OPAQUE)
// would need them kept out.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
