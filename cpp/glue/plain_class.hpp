// Reading and writing the state of plain class instances (make_class, glue.hpp) from C++ on a
// hot path without the attribute protocol, while giving exactly what getattr and setattr
// would give:
//   - names to read and write by are gl::Name (callables.hpp), interned once;
//   - PlainClass: a class as make_class made it, watched for the changes that would make
//     direct reads of its instances' __dict__ differ from getattr (a replaced method, a
//     property of a state name, a custom __getattribute__), checked again whenever the
//     class changes;
//   - InstanceState: one instance's attributes, read and written in its __dict__ while its
//     exact class is a still-plain PlainClass, through getattr and setattr otherwise (a
//     subclass, an instance whose __class__ was reassigned, a changed class);
//   - RecursionGuard: the interpreter's recursion limit around C++ that recurses through
//     Python objects (a chain holding itself ends in RecursionError, as in Python);
//   - SequenceView: a list or tuple read by position, its length read afresh at each step.
// All of it relies on the GIL: a class or an instance changed by another thread between a
// check and a read would not be seen. The class check reads the interpreter's type version
// tags, which change whenever a class's attributes do; without them (or on a build that
// does not keep them) every check is made in full.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

#include "callables.hpp"

namespace zyvra::glue {

namespace py = pybind11;

class PlainClass {
public:
    // `cls`, whose `methods` are bound now in its own namespace (their current bindings are
    // the ones that must stay) and whose instances keep `state` in their __dict__. Holds its
    // references for the life of the process (a module initialised again makes new ones).
    PlainClass(py::handle cls, std::initializer_list<const char*> methods,
               std::initializer_list<const char*> state);

    // Whether `obj` is an instance of exactly this class.
    bool is_class_of(py::handle obj) const { return Py_TYPE(obj.ptr()) == type_; }
    // Whether the class is still as made: generic attribute access, the methods still its
    // own, and no class in its MRO holding a data descriptor of a state name (so instance
    // attributes of those names are found in, and stored to, the instance __dict__).
    bool plain();
    // Whether `obj` is an instance of exactly this class and the class is still plain.
    bool admits(py::handle obj) { return is_class_of(obj) && plain(); }

private:
    PyTypeObject* type_;
    std::vector<std::pair<PyObject*, PyObject*>> methods_;  // (name, bound object)
    std::vector<PyObject*> state_;
    unsigned int plain_version_ = 0;  // version tag last found plain
};

class InstanceState {
public:
    // Direct __dict__ access when `cls` (may be null) admits `obj`.
    InstanceState(py::handle obj, PlainClass* cls);
    // Direct access, the caller having checked that `cls` admits `obj`, with its __dict__.
    InstanceState(py::handle obj, py::object dict) : self_(obj), dict_(std::move(dict)) {}

    // Whether reads and writes go straight to the instance __dict__.
    bool direct() const { return static_cast<bool>(dict_); }
    // getattr(obj, key): the instance's own value, else (a class attribute, AttributeError)
    // through getattr.
    py::object get(py::handle key) const;
    // setattr(obj, key, value).
    void set(py::handle key, py::handle value) const;
    // The instance's own value of `key` without running any Python code, borrowed; null when
    // absent or when access is not direct.
    py::handle peek(py::handle key) const;
    // Whether the instance __dict__ holds `key` (false when access is not direct).
    bool owns(py::handle key) const { return static_cast<bool>(peek(key)); }
    // The instance __dict__ (empty when access is not direct).
    const py::object& dict() const { return dict_; }

    // The __dict__ of `obj` as object.__dict__ gives it (made when the instance has none yet).
    static py::object dict_of(py::handle obj);

private:
    py::handle self_;
    py::object dict_;
};

// Py_EnterRecursiveCall / Py_LeaveRecursiveCall: RecursionError "maximum recursion depth
// exceeded<where>" once the interpreter's limit is reached.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A list or tuple (exactly; a subclass may iterate its own way) read by position, as a for
// loop over it reads it: size() is read afresh each time, so a list that the code called in
// the loop grows or shrinks is seen as it is now. Items are borrowed: take a reference before
// running Python code that might drop them.
class SequenceView {
public:
    static std::optional<SequenceView> of(py::handle x);
    std::size_t size() const;
    py::handle operator[](std::size_t i) const;

private:
    explicit SequenceView(py::handle x) : seq_(x) {}
    py::handle seq_;
};

}  // namespace zyvra::glue
