// Binding a module's names the way its users expect of the Python module it stands for:
// names bound in a given order, star imports, plain classes whose state lives in the
// instance __dict__, hand-written documentation strings, printing through Python's own
// print (so output lands in sys.stdout in order with the caller's) and text conversion to
// and from UTF-8.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace zyvra::glue {

namespace py = pybind11;

// Bind `value` to `name` in the module (later bindings replace earlier ones, as in Python).
inline void bind(py::module_& m, const char* name, py::handle value) { m.attr(name) = value; }

// Import a module by its dotted name (always through the package, never a bare name).
inline py::module_ import(const char* dotted) { return py::module_::import(dotted); }

// `from dotted import name`: the module's attribute, or ImportError "cannot import name
// 'name' from 'dotted'" when it has none (as the statement fails the importing module's load).
py::object import_name(const char* dotted, const char* name);

// Copy the public names of `dotted` into `m`, as `from dotted import *` does: the names of
// __all__ when the module declares it, otherwise every name not starting with "_".
void star_import(py::module_& m, const char* dotted);

// Define a module-level function with a hand-written documentation string.
template <typename F, typename... Extra>
py::object def(py::module_& m, const char* name, F&& f, const char* doc, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(m),
                        py::sibling(py::getattr(m, name, py::none())), py::doc(doc), extra...);
    m.attr(name) = cf;
    return cf;
}

// A plain Python class (base `object` unless given), created with type(), so instances
// carry their state in __dict__ where callers may read, replace or deep-copy it.
py::object make_class(py::module_& m, const char* name, const char* doc = nullptr,
                      py::tuple bases = py::tuple());

// Attach a C++ function as a method of a class made by make_class. The first C++
// parameter receives `self` (take it as py::object). The function becomes a method
// through the interpreter's instance-method wrapper, as pybind11 does for its own classes.
template <typename F, typename... Extra>
py::object def_method(py::object cls, const char* name, F&& f, const char* doc,
                      const Extra&... extra) {
    // pybind11 treats any function named __init__ as one of its own constructors
    // (it expects a pybind11 instance as self), so the record gets a neutral name.
    const bool is_init = std::string(name) == "__init__";
    py::cpp_function cf(std::forward<F>(f), py::name(is_init ? "__zyvra_init__" : name),
                        py::is_method(cls), py::doc(doc), extra...);
    cls.attr(name) = cf;
    return cf;
}

// The name of an object's type as the interpreter's own messages give it (tp_name:
// "int", "numpy.ndarray").
inline std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

// The pointer held by a private capsule this package made: `obj` must be a capsule named
// `name` (the name says what it holds and which module made it) with a pointer in it;
// anything else (a caller's object put in its place, another capsule) gives null.
template <typename T>
T* capsule_pointer(py::handle obj, const char* name) {
    if (!obj || PyCapsule_IsValid(obj.ptr(), name) == 0) return nullptr;
    return static_cast<T*>(PyCapsule_GetPointer(obj.ptr(), name));
}

// Python str <-> UTF-8, lone surrogates (undecodable file names and the like) included.
std::string utf8(py::handle s);
py::str from_utf8(const std::string& s);

// One line through Python's builtins.print: the same text as print(*args), handed over in
// a single write, so a line printed by another thread (a key handler, the state thread) can
// come before or after it but never inside it; scripts and logs read these lines whole.
void print_line(const py::tuple& args);

template <typename... Args>
void print(Args&&... args) {
    print_line(py::make_tuple(std::forward<Args>(args)...));
}

}  // namespace zyvra::glue
