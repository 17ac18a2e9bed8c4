// Error types of the core. Each stands for the Python exception a module raises for it;
// the glue translates them (std::invalid_argument -> ValueError, std::out_of_range ->
// IndexError and std::runtime_error -> RuntimeError are translated by pybind11 itself).
#pragma once

#include <stdexcept>
#include <string>

namespace zyvra {

struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct IndexError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ZeroDivisionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct OverflowError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace zyvra
