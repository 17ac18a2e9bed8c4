/*
 * Looks names up as code inside a Python module would: first in the module's globals, then in its
 * builtins. It works on the module's live dictionary, so later rebinding is seen at the next
 * lookup. Found values are returned as new references, which stay valid if the name is rebound.
 */
#include "namespace.hpp"

#include <string>

namespace zyvra::glue {

namespace {

[[noreturn]] void raise_name_error(py::handle name) {
    const std::string text = "name '" + py::str(name).cast<std::string>() + "' is not defined";
    PyErr_SetString(PyExc_NameError, text.c_str());
    throw py::error_already_set();
}

// The value of `key` in `dict`, borrowed; null when absent (a hashing error is raised).
PyObject* lookup(PyObject* dict, PyObject* key) {
    // A null result alone is ambiguous: an error is pending only if hashing or comparing the key
    // failed.
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

Namespace::Namespace(const py::module_& m) : dict_(m.attr("__dict__")) {}

py::object Namespace::operator()(py::handle name) const {
    if (PyObject* v = lookup(dict_.ptr(), name.ptr())) return py::reinterpret_borrow<py::object>(v);
    // The module's builtins first (what its functions would see), the interpreter's otherwise.
    PyObject* builtins = lookup(dict_.ptr(), py::str("__builtins__").ptr());
    // __builtins__ may be the builtins module or its dictionary, so a module is reduced to its
    // dictionary.
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    if (builtins)
        if (PyObject* v = lookup(builtins, name.ptr()))
            return py::reinterpret_borrow<py::object>(v);
    raise_name_error(name);
}

py::object Namespace::operator()(const char* name) const {
    return (*this)(py::str(name));
}

void Namespace::set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

bool Namespace::binds(const char* name) const {
    return lookup(dict_.ptr(), py::str(name).ptr()) != nullptr;
}

bool Namespace::still_binds(py::handle name, py::handle at_load) const {
    // Compares identity, not equality: an equal but different object counts as rebound, and a
    // deleted name matches only a null handle.
    return lookup(dict_.ptr(), name.ptr()) == at_load.ptr();
}

bool Namespace::still_binds(const char* name, py::handle at_load) const {
    return still_binds(py::str(name), at_load);
}

}  // namespace zyvra::glue
