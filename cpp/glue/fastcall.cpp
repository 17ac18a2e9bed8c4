/*
 * Matches the arguments of a vectorcall to parameter slots, reads those slots as C numbers, and
 * wraps C entry points as Python callables. An entry point runs parse_fast_args first, which fills
 * a FastArgs with borrowed references or sets a TypeError and returns false. The body then reads
 * the slots, where null means not given; as_long and as_double report a bad value by throwing
 * py::error_already_set instead. The attach functions build the method table entry and decide how
 * self reaches the entry point.
 */
#include "fastcall.hpp"

#include <exception>
#include <string>

#include "errors.hpp"

namespace zyvra::glue {

// The slots borrow from `args`, so `out` is valid only during the call. On false a Python error is
// set and `out` may be partly filled. `self` is written only when `self_in_args` is true.
bool parse_fast_args(const FastMethod& m, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, bool self_in_args, FastArgs& out, PyObject*& self,
                     PyObject* const* interned) {
    const auto n = static_cast<Py_ssize_t>(m.count());
    // Counts as the interpreter reports them for a def: self included.
    const Py_ssize_t shown_max = n + 1;
    // With two parameters, one required, this gives 2 and 3; three arguments after self then
    // report "takes from 2 to 3 positional arguments but 4 were given".
    const auto shown_min = static_cast<Py_ssize_t>(m.required) + 1;
    Py_ssize_t given = nargs;
    if (self_in_args) {
        if (nargs == 0) {
            PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: 'self'",
                         m.name);
            return false;
        }
        self = args[0];
        ++args;
        // `given` keeps the count with self for the message, while `nargs` now indexes the
        // parameters.
        --nargs;
    } else {
        ++given;
    }
    if (nargs > n) {
        if (shown_min == shown_max)
            PyErr_Format(PyExc_TypeError,
                         "%s() takes %zd positional arguments but %zd were given", m.name,
                         shown_max, given);
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zd to %zd positional arguments but %zd were given",
                         m.name, shown_min, shown_max, given);
        return false;
    }
    // The check above bounds `nargs` by the parameter count, so these writes stay inside the
    // array.
    for (Py_ssize_t i = 0; i < nargs; ++i) out.values_[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t at = m.count();
        // Pointer comparison first: it needs no look at the characters when the caller passes an
        // interned name.
        if (interned)
            for (std::size_t i = 0; i < m.count(); ++i)
                if (interned[i] == key) {
                    at = i;
                    break;
                }
        // By value: against the interned names, whose lengths sort most out at once.
        const bool text = PyUnicode_Check(key);
        for (std::size_t i = 0; at == m.count() && i < m.count(); ++i) {
            const bool same =
                interned && interned[i] && text
                    ? PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(interned[i]) &&
                          PyUnicode_Compare(key, interned[i]) == 0
                    : PyUnicode_CompareWithASCIIString(key, m.params[i]) == 0;
            if (same) at = i;
        }
        if (at == m.count()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", m.name,
                         key);
            return false;
        }
        // The slot may have been filled by position or by an earlier keyword.
        if (out.values_[at]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", m.name,
                         key);
            return false;
        }
        // Keyword values follow the positional ones in `args`: for f(a, b=1), after self is taken
        // off, nargs is 1 and b's value is args[1].
        out.values_[at] = args[nargs + k];
    }
    // Required parameters come first, so the check stops at `required`; later slots may stay null.
    // The first gap is the one reported.
    for (std::size_t i = 0; i < m.required; ++i)
        if (!out.values_[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'",
                         m.name, m.params[i]);
            return false;
        }
    return true;
}

PyObject* const* intern_params(const FastMethod& m) {
    // Never freed: the names serve every later call of the function. A name that cannot be
    // made (no memory) stays null and is then matched by value.
    auto* names = new PyObject*[FastMethod::kMaxParams]();
    for (std::size_t i = 0; i < m.count(); ++i) {
        names[i] = PyUnicode_InternFromString(m.params[i]);
        // The error is dropped so that it does not stay pending during a call that may succeed.
        if (!names[i]) PyErr_Clear();
    }
    return names;
}

// An explicit None is not "not given": it reaches PyNumber_Index and raises TypeError. A value too
// large for a long raises OverflowError.
long FastArgs::as_long(std::size_t i, long fallback) const {
    if (!values_[i]) return fallback;
    // Through __index__ alone, as PyLong_AsLong goes from 3.10 on (3.9's still takes a float
    // through __int__, with a DeprecationWarning).
    PyObject* index = PyNumber_Index(values_[i]);
    if (!index) throw py::error_already_set();
    const long v = PyLong_AsLong(index);
    Py_DECREF(index);
    // -1 is also a valid result, so the pending error tells the two apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

double FastArgs::as_double(std::size_t i, double fallback) const {
    if (!values_[i]) return fallback;
    const double v = PyFloat_AsDouble(values_[i]);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

namespace detail {

namespace {

// The method table entry lives as long as the function or descriptor made from it, which
// may be the whole process (module initialisation may also run more than once).
PyMethodDef* method_def(const char* name, FastKwFunction f, const std::string& doc) {
    // The flags tell the interpreter the real signature behind the cast. The entry stores bare
    // pointers: `doc` is copied to the heap, but `name` is not and must outlive the entry.
    return new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                           METH_FASTCALL | METH_KEYWORDS, (new std::string(doc))->c_str()};
}

}  // namespace

void attach_instance_method(py::object cls, const char* name, FastKwFunction f,
                            const std::string& doc) {
    py::object module_name = cls.attr("__module__");
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(method_def(name, f, doc), nullptr, module_name.ptr()));
    if (!fn) throw py::error_already_set();
    // A plain builtin does not bind when looked up on an instance. This wrapper does, putting the
    // instance first among the arguments, as the function itself was made without a self.
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr(name) = method;
}

// `cls` must be a type object, since the cast below does not check it.
void attach_method_descriptor(py::object cls, const char* name, FastKwFunction f,
                              const std::string& doc) {
    PyObject* descr =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), method_def(name, f, doc));
    if (!descr) throw py::error_already_set();
    cls.attr(name) = py::reinterpret_steal<py::object>(descr);
}

void attach_module_function(py::module_& m, const char* name, FastKwFunction f,
                            const std::string& doc) {
    py::object module_name = m.attr("__name__");
    // Passing the module as the function's self is what hands it to the entry point.
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(method_def(name, f, doc), m.ptr(), module_name.ptr()));
    if (!fn) throw py::error_already_set();
    m.attr(name) = fn;
}

}  // namespace detail

}  // namespace zyvra::glue
