// `a, b, c = value` done from C++: exactly N items taken from any iterable, with the
// interpreter's own errors (TypeError for a value that is not iterable, ValueError "not enough
// values to unpack (expected 3, got 2)" and "too many values to unpack (expected 3)"). An
// exact tuple of the right length, what the link's decoders return, is read without iterating.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>

namespace zyvra::glue {

namespace py = pybind11;

namespace detail {
void unpack_into(py::handle value, py::object* out, std::size_t n);
}

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    detail::unpack_into(value, out.data(), N);
    return out;
}

// The same for a number of targets known only at run time: exactly out.size() items.
inline void unpack(py::handle value, std::span<py::object> out) {
    detail::unpack_into(value, out.data(), out.size());
}

}  // namespace zyvra::glue
