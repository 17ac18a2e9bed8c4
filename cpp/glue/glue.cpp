/*
 * Bridges C++ and Python for extension modules: it turns core errors into Python exceptions, moves
 * strings across as UTF-8 and fills module namespaces. One mapping from core error types to Python
 * types serves two routes, a translator registered with pybind11 and a function that raises at
 * once. Both leave a pending Python error, and each decides for itself what to do with an
 * exception the mapping does not know. The code calls the interpreter throughout, so the GIL must
 * be held.
 */
#include "glue.hpp"

#include <zyvra/core/errors.hpp>

#include <cstring>

namespace zyvra::glue {

namespace {

// Sets the Python error for a core error type; false for any other exception.
bool set_core_error(const std::exception& e) {
    if (auto* oe = dynamic_cast<const zyvra::OSError*>(&e)) {
        py::object path = py::module_::import("os").attr("fsdecode")(py::bytes(oe->path()));
        // OSError(errno, text, path) constructs the subclass the errno selects.
        py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            oe->code(), std::strerror(oe->code()), path);
        // The type is read from the finished object because the constructor may return a subclass:
        // errno 2 gives a FileNotFoundError.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else if (dynamic_cast<const zyvra::TypeError*>(&e)) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } else if (dynamic_cast<const zyvra::KeyError*>(&e)) {
        PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
    } else if (dynamic_cast<const zyvra::ZeroDivisionError*>(&e)) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } else if (dynamic_cast<const zyvra::OverflowError*>(&e)) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } else {
        return false;
    }
    return true;
}

}  // namespace

void ModuleScope::register_errors() {
    // Core errors carry the Python exception type they stand for.
    static bool done = false;
    // Repeated calls register nothing more, so a single translator serves the process.
    if (done) return;
    done = true;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::exception& e) {
            // An unknown exception is rethrown from the translator, which is how pybind11 is told
            // to try the next one.
            if (!set_core_error(e)) throw;
        }
    });
}

// Does not return. Core types are tested first, so one that also derives from a standard exception
// keeps its own Python type. Each branch leaves an error pending, which error_already_set then
// takes over.
void throw_as_python(const std::exception& e) {
    if (set_core_error(e)) {
    } else if (auto* be = dynamic_cast<const py::builtin_exception*>(&e)) {
        be->set_error();
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
        PyErr_NoMemory();
    } else if (dynamic_cast<const std::invalid_argument*>(&e)) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } else if (dynamic_cast<const std::out_of_range*>(&e)) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } else {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    throw py::error_already_set();
}

// With surrogatepass a lone surrogate is encoded instead of raising: U+D800 becomes the bytes ED
// A0 80, which from_utf8 turns back into U+D800. The explicit length keeps embedded null
// characters.
std::string utf8(py::handle s) {
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str from_utf8(const std::string& s) {
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

void star_import(py::module_& m, const char* dotted) {
    py::module_ src = py::module_::import(dotted);
    py::dict ns = src.attr("__dict__");
    if (ns.contains("__all__")) {
        // Names listed in __all__ are copied even when they begin with an underscore, and one the
        // source lacks raises AttributeError.
        for (auto name : py::iter(ns["__all__"])) {
            py::str key = py::str(name);
            m.attr(key) = src.attr(key);
        }
        return;
    }
    for (auto item : ns) {
        std::string key = py::str(item.first);
        if (!key.empty() && key[0] == '_') continue;
        m.attr(item.first) = item.second;
    }
}

py::object make_class(py::module_& m, const char* name, const char* doc, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    py::dict ns;
    // Set by hand because type() would otherwise take the module name from whichever Python frame
    // is running.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace zyvra::glue
