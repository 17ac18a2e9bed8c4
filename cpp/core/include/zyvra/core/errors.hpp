// Error types of the core. Each stands for the Python exception a module raises for it,
// and the glue translates every one of them in one place (glue/errors.hpp); the standard
// exceptions keep pybind11's mapping (std::invalid_argument -> ValueError,
// std::out_of_range -> IndexError, std::runtime_error -> RuntimeError).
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
// An operation the object or the data type does not provide ("input type 'object' not
// supported", an abstract method a subclass must implement).
struct NotImplementedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// numpy.linalg.LinAlgError (a ValueError): a linear system with no solution, as numpy's
// solvers report it ("Singular matrix").
struct LinAlgError : ValueError {
    using ValueError::ValueError;
};

// A failed system call on a file: the errno and the path, so the glue can raise the
// interpreter's matching OSError subclass ("[Errno 2] No such file or directory: '...'").
class OSError : public std::runtime_error {
public:
    OSError(int code, std::string path);
    int code() const { return code_; }
    const std::string& path() const { return path_; }

private:
    int code_;
    std::string path_;
};

}  // namespace zyvra
