// One path from C++ errors to Python exceptions. The core throws its own error types
// (zyvra/core/errors.hpp), each standing for the Python exception a module raises; they
// become those exceptions here and nowhere else:
//   zyvra::OSError       -> the interpreter's OSError subclass for the errno (FileNotFoundError,
//                           PermissionError, ...), with errno, strerror text and the path
//   zyvra::LinAlgError   -> numpy.linalg.LinAlgError
//   zyvra::TypeError, KeyError, ZeroDivisionError, OverflowError, NotImplementedError -> the
//                           builtin of that name
// and everything else as pybind11 maps it (std::invalid_argument and zyvra::ValueError ->
// ValueError, std::out_of_range and zyvra::IndexError -> IndexError, std::bad_alloc ->
// MemoryError, other std::exception -> RuntimeError).
//
// A module gets the translation at its boundary for free: ModuleScope registers the one
// translator (once per process, shared by every module). Code that must turn an error into
// a Python exception before it reaches the boundary (to print it, to clean up on a Python
// error only, or in a C entry point that returns nullptr) uses call_core or set_python_error.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zyvra::glue {

namespace py = pybind11;

// Registers the translator of the core's errors with pybind11, the first time any module
// asks; later calls (other modules, a module initialised again) do nothing.
void register_core_errors();

// Sets the pending Python error for the exception `p` (py::error_already_set is restored
// as it stands). For C entry points that return nullptr on error. Never throws.
void set_python_error(std::exception_ptr p) noexcept;

// The Python exception for `e`, raised as py::error_already_set.
[[noreturn]] void throw_as_python(const std::exception& e);

// Runs `f` and returns its result; a C++ exception leaving it is raised as the Python
// exception it stands for (py::error_already_set), and a Python error passes unchanged.
template <typename F>
decltype(auto) call_core(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        throw_as_python(e);
    }
}

// call_core for work on data the call owns: `f` runs with the GIL released (it must not
// touch Python objects), and a C++ exception leaving it is raised as its Python exception
// once the GIL is held again.
template <typename F>
auto call_core_unlocked(F&& f) {
    using R = decltype(f());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        {
            py::gil_scoped_release unlocked;
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) call_core([&] { std::rethrow_exception(failure); });
    } else {
        std::optional<R> result;
        {
            py::gil_scoped_release unlocked;
            try {
                result.emplace(f());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) call_core([&] { std::rethrow_exception(failure); });
        return std::move(*result);
    }
}

// The result of a C API call that returns a new reference: owned, or, when it is null,
// the call's Python error raised as py::error_already_set.
inline py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Raises the interpreter's OSError subclass for `err` (ENOENT -> FileNotFoundError, ...),
// as OSError(err, strerror(err), path) does: errno, strerror and filename set.
[[noreturn]] void raise_os_error(int err, py::handle path);

// Raises SystemExit(code), as `raise SystemExit(code)` or sys.exit(code) does: the code is
// the exit status (an int) or the message printed on the way out (a str).
[[noreturn]] void raise_system_exit(py::handle code);

// Raises ImportError(message), the error of an import that cannot be satisfied.
[[noreturn]] void raise_import_error(const std::string& message);

// Whether a caught Python error belongs to the Exception family: false for KeyboardInterrupt,
// SystemExit and GeneratorExit, which a handler for ordinary errors lets pass.
bool is_exception(const py::error_already_set& e);

// Whether a caught Python error is a KeyboardInterrupt (Ctrl-C) or a subclass of it.
bool is_keyboard_interrupt(const py::error_already_set& e);

// Whether a caught Python error is a TypeError, or an OSError (FileNotFoundError,
// PermissionError, ...), subclasses included.
bool is_type_error(const py::error_already_set& e);
bool is_os_error(const py::error_already_set& e);

}  // namespace zyvra::glue
