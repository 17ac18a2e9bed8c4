// Methods called once per packet or per chunk, bound as fast-call C functions
// (METH_FASTCALL | METH_KEYWORDS) instead of through pybind11's general dispatcher, which costs
// about a microsecond per call. Arguments are matched to their names as the interpreter does
// for a def (positional or by keyword, defaults for the optional ones, its TypeError messages),
// and C++ exceptions leave as the Python exceptions they stand for.
//
//   py::object decode(py::handle self, const gl::FastArgs& args) { ... args[0] ... }
//   constexpr gl::FastMethod kDecode{"decode", {"packet_data", "n_channels"}, 1, doc};
//   gl::def_fast_method<kDecode, decode>(cls);
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <string>

#include "errors.hpp"

namespace zyvra::glue {

namespace py = pybind11;

// A method's name, its parameters after self, how many of them are required, and its
// documentation string.
struct FastMethod {
    static constexpr std::size_t kMaxParams = 13;
    const char* name;
    std::array<const char*, kMaxParams> params;
    std::size_t required;
    const char* doc;

    constexpr FastMethod(const char* n, std::initializer_list<const char*> p, std::size_t req,
                         const char* d)
        : name(n), params{}, required(req), doc(d) {
        std::size_t i = 0;
        for (const char* s : p) params[i++] = s;
        count_ = i;
    }
    constexpr std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
};

// How a fast-call function is bound, which decides where self comes from and how a wrong
// call names the function in its TypeError.
enum class FastKind {
    // A function of a module: no self among its parameters.
    module_function,
    // The interpreter's instance-method wrapper: self is the first positional argument.
    instance_method,
    // A method descriptor: the interpreter passes self apart from the arguments.
    descriptor,
};

using FastKwFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The arguments of one call, in parameter order (self not included); an optional parameter
// that was not given is null.
class FastArgs {
public:
    PyObject* operator[](std::size_t i) const { return values_[i]; }
    bool given(std::size_t i) const { return values_[i] != nullptr; }

    // Argument i as a C long (an int or an object with __index__), or `fallback` when not
    // given. A float or any other type raises TypeError, as for an int parameter of a builtin.
    long as_long(std::size_t i, long fallback) const;
    // Argument i as a double (a float, int or object with __float__), or `fallback`.
    double as_double(std::size_t i, double fallback) const;

private:
    friend bool parse_fast_args(const FastMethod&, FastKind, FastKwFunction, PyObject* const*,
                                Py_ssize_t, PyObject*, FastArgs&, PyObject*&, PyObject* const*);
    std::array<PyObject*, FastMethod::kMaxParams> values_{};
};

// Matches a vectorcall's arguments to `m`'s parameters as the interpreter matches them for a
// def of the same parameters (with self first for the two kinds of method). `self` is what
// the C function received: the module, the class of an instance method (whose self is then
// taken from the arguments and stored in `self`), or the instance for a descriptor. `entry`
// is the C function itself, by which a descriptor's class is found for an error message.
// Sets the interpreter's TypeError for a wrong call and returns false.
// `interned`, when given, holds the parameter names as interned strings (intern_params):
// keywords are matched to them by identity first, as the interpreter's own calls mostly pass
// interned names, and by value only when that fails.
bool parse_fast_args(const FastMethod& m, FastKind kind, FastKwFunction entry,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FastArgs& out,
                     PyObject*& self, PyObject* const* interned = nullptr);

// M's parameter names as interned strings, made once and kept for the life of the process.
PyObject* const* intern_params(const FastMethod& m);

using FastBody = py::object (*)(py::handle self, const FastArgs& args);

namespace detail {

template <const FastMethod& M, FastBody Body, FastKind Kind>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Made at the first call, under the GIL.
    static PyObject* const* const interned = intern_params(M);
    FastArgs a;
    if (!parse_fast_args(M, Kind, &fast_entry<M, Body, Kind>, args, nargs, kwnames, a, self,
                         interned))
        return nullptr;
    try {
        return Body(self, a).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
    }
    return nullptr;
}

// How the C function becomes a method of the class.
void attach_instance_method(py::object cls, const char* name, FastKwFunction f,
                            const std::string& doc);
void attach_method_descriptor(py::object cls, const char* name, FastKwFunction f,
                              const std::string& doc);
void attach_module_function(py::module_& m, const char* name, FastKwFunction f,
                            const std::string& doc);

}  // namespace detail

// Attaches Body as method M of `cls` (a class made by make_class) through the interpreter's
// instance-method wrapper, as def_method does: it binds self like a Python function and
// accepts any self when called on the class. `doc` replaces M's documentation string.
template <const FastMethod& M, FastBody Body>
void def_fast_method(py::object cls, const std::string& doc = {}) {
    detail::attach_instance_method(cls, M.name,
                                   &detail::fast_entry<M, Body, FastKind::instance_method>,
                                   doc.empty() ? std::string(M.doc) : doc);
}

// Attaches Body as method M of `cls` as a method descriptor, like the methods of built-in
// types: calling it on an instance needs no bound method object (the cheapest call there
// is), and calling it on the class with a self of another type raises TypeError.
template <const FastMethod& M, FastBody Body>
void def_fast_descriptor(py::object cls, const std::string& doc = {}) {
    detail::attach_method_descriptor(cls, M.name,
                                     &detail::fast_entry<M, Body, FastKind::descriptor>,
                                     doc.empty() ? std::string(M.doc) : doc);
}

// Defines Body as the module-level function M of `m`, a builtin function taking its arguments
// by position or keyword as M lists them. Body receives the module as `self`.
template <const FastMethod& M, FastBody Body>
void def_fast_function(py::module_& m, const std::string& doc = {}) {
    detail::attach_module_function(m, M.name,
                                   &detail::fast_entry<M, Body, FastKind::module_function>,
                                   doc.empty() ? std::string(M.doc) : doc);
}

}  // namespace zyvra::glue
