// A module's names as its functions see them when they run: a Python function reads its
// module's globals at each call, so a name rebound (a test's monkeypatch, a script replacing
// a helper) applies from the next call on, and a deleted one raises NameError. Functions
// bound in C++ that call their module's other names look them up through this.
//
//     gl::Namespace ns(m);
//     py::object y = ns("butter_bandpass_filter")(data, low, high, fs);
//
// A lookup reads the module dict, then the builtins, as the interpreter does for a global
// name; it never goes through the attribute protocol, so it is cheap enough for every call.
#pragma once

#include <pybind11/pybind11.h>

namespace zyvra::glue {

namespace py = pybind11;

class Namespace {
public:
    // The namespace of module `m` (its __dict__, which lives as long as the module).
    explicit Namespace(const py::module_& m);

    // The object bound to `name` now: the module's binding, else the builtin of that name;
    // NameError "name 'x' is not defined" when neither has it.
    py::object operator()(const char* name) const;
    py::object operator()(py::handle name) const;

    // Binds `name` in the module, as an assignment to a global name does.
    void set(const char* name, py::handle value) const;

    // Whether the module itself binds `name` now (builtins not consulted).
    bool binds(const char* name) const;

    // Whether the module still binds `name` to `at_load`, the object it bound when it loaded.
    // C++ may stand in for a call by name only while this holds: once a script or a test
    // rebinds the name (or deletes it), the call goes to what is there now.
    bool still_binds(py::handle name, py::handle at_load) const;
    bool still_binds(const char* name, py::handle at_load) const;

    // The module dict itself.
    const py::dict& dict() const { return dict_; }

private:
    py::dict dict_;
};

}  // namespace zyvra::glue
