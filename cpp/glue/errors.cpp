#include "errors.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <zyvra/core/errors.hpp>

#include "callables.hpp"

namespace zyvra::glue {

namespace {

void set_os_error(int err, py::handle path) {
    // OSError(errno, text, path) constructs the subclass the errno selects.
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_OSError)(err, std::strerror(err), path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

// Sets the Python error for a core error type; false for any other exception. May throw
// py::error_already_set when building the exception itself fails.
bool set_core_error(const std::exception& e) {
    if (auto* oe = dynamic_cast<const zyvra::OSError*>(&e)) {
        py::object path = lazy("os.fsdecode")(py::bytes(oe->path()));
        set_os_error(oe->code(), path);
    } else if (dynamic_cast<const zyvra::LinAlgError*>(&e)) {
        PyErr_SetString(lazy("numpy.linalg.LinAlgError").ptr(), e.what());
    } else if (dynamic_cast<const zyvra::TypeError*>(&e)) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } else if (dynamic_cast<const zyvra::KeyError*>(&e)) {
        PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
    } else if (dynamic_cast<const zyvra::ZeroDivisionError*>(&e)) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } else if (dynamic_cast<const zyvra::OverflowError*>(&e)) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } else if (dynamic_cast<const zyvra::NotImplementedError*>(&e)) {
        PyErr_SetString(PyExc_NotImplementedError, e.what());
    } else {
        return false;
    }
    return true;
}

// Any std::exception: the core's types, then pybind11's own mapping of the standard ones,
// so an error reads the same whether it leaves through call_core or the module boundary.
void set_std_error(const std::exception& e) {
    if (set_core_error(e)) return;
    if (auto* be = dynamic_cast<const py::builtin_exception*>(&e)) {
        be->set_error();
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } else if (dynamic_cast<const std::domain_error*>(&e) ||
               dynamic_cast<const std::invalid_argument*>(&e) ||
               dynamic_cast<const std::length_error*>(&e) ||
               dynamic_cast<const std::range_error*>(&e)) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } else if (dynamic_cast<const std::out_of_range*>(&e)) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } else if (dynamic_cast<const std::overflow_error*>(&e)) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } else {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

void register_core_errors() {
    // Each module registers its own (module-local) translator: the core's error types are
    // compiled into every module, and a catch or dynamic_cast in one module does not match
    // another module's copy of a type wherever type identity is the address of its type_info
    // (libc++, hence macOS). libstdc++ compares the names and would let one process-wide
    // translator serve all modules, which is why this went unnoticed with g++. A module that
    // is initialised again keeps the translator it registered the first time.
    static bool registered = false;
    if (registered) return;
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::exception& e) {
            if (!set_core_error(e)) throw;
        }
    });
    registered = true;
}

void set_python_error(std::exception_ptr p) noexcept {
    if (!p) {
        PyErr_SetString(PyExc_SystemError, "no C++ exception to translate");
        return;
    }
    try {
        try {
            std::rethrow_exception(p);
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (const std::exception& e) {
            set_std_error(e);
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
        }
    } catch (py::error_already_set& e) {
        e.restore();  // building the exception failed: that failure is the error
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "error while translating a C++ exception");
    }
}

void throw_as_python(const std::exception& e) {
    set_std_error(e);
    throw py::error_already_set();
}

void raise_os_error(int err, py::handle path) {
    set_os_error(err, path);
    throw py::error_already_set();
}

void raise_system_exit(py::handle code) {
    // The instance is built first so a tuple code stays one argument, as in SystemExit(code).
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_SystemExit)(code);
    PyErr_SetObject(PyExc_SystemExit, exc.ptr());
    throw py::error_already_set();
}

void raise_import_error(const std::string& message) {
    PyErr_SetString(PyExc_ImportError, message.c_str());
    throw py::error_already_set();
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool is_keyboard_interrupt(const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt);
}

bool is_type_error(const py::error_already_set& e) { return e.matches(PyExc_TypeError); }

bool is_os_error(const py::error_already_set& e) { return e.matches(PyExc_OSError); }

}  // namespace zyvra::glue
