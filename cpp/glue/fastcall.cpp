#include "fastcall.hpp"

#include <exception>
#include <string>
#include <vector>

#include "errors.hpp"

namespace zyvra::glue {

namespace {

// The name a wrong call shows, as the interpreter shows a def's: from 3.10 on its qualified
// name ("Cls.meth"), before that its bare name. Only on the way to an error; a new reference,
// null (with an error set) only when no memory is left.
PyObject* shown_name(const FastMethod& m, FastKind kind, FastKwFunction entry, PyObject* owner) {
#if PY_VERSION_HEX >= 0x030A0000
    PyObject* cls = nullptr;
    if (kind == FastKind::instance_method) {
        cls = owner;  // the function is bound to its class (attach_instance_method)
    } else if (kind == FastKind::descriptor) {
        // The class along self's MRO whose descriptor runs this very function: a subclass may
        // hide the method under the same name.
        PyObject* mro = Py_TYPE(owner)->tp_mro;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro) && !cls; ++i) {
            auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            PyObject* d = type->tp_dict ? PyDict_GetItemString(type->tp_dict, m.name) : nullptr;
            if (d && Py_IS_TYPE(d, &PyMethodDescr_Type) &&
                reinterpret_cast<PyMethodDescrObject*>(d)->d_method->ml_meth ==
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)))
                cls = reinterpret_cast<PyObject*>(type);
        }
    }
    if (cls) {
        PyObject* q = PyObject_GetAttrString(cls, "__qualname__");
        PyObject* name =
            q && PyUnicode_Check(q) ? PyUnicode_FromFormat("%U.%s", q, m.name) : nullptr;
        Py_XDECREF(q);
        if (name) return name;
        PyErr_Clear();
    }
#else
    (void)kind;
    (void)entry;
    (void)owner;
#endif
    return PyUnicode_FromString(m.name);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
std::string listed(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// Sets a TypeError "<name>() <what>" for the function `m` and returns false.
template <typename... A>
bool refuse(const FastMethod& m, FastKind kind, FastKwFunction entry, PyObject* owner,
            const char* what, A... a) {
    PyObject* name = shown_name(m, kind, entry, owner);
    PyObject* text = name ? PyUnicode_FromFormat(what, a...) : nullptr;
    if (text) PyErr_Format(PyExc_TypeError, "%U() %U", name, text);
    Py_XDECREF(text);
    Py_XDECREF(name);
    return false;
}

}  // namespace

bool parse_fast_args(const FastMethod& m, FastKind kind, FastKwFunction entry,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, FastArgs& out,
                     PyObject*& self, PyObject* const* interned) {
    PyObject* const owner = self;
    const auto n = static_cast<Py_ssize_t>(m.count());
    // The interpreter counts self among a method's positional parameters and arguments.
    const Py_ssize_t shown_self = kind == FastKind::module_function ? 0 : 1;
    bool self_missing = false;
    if (kind == FastKind::instance_method) {
        if (nargs > 0) {
            self = args[0];
            ++args;
            --nargs;
        } else {
            self = nullptr;
            self_missing = true;
        }
    }
    // As for a def: the positional arguments first, then the keywords (an unknown keyword or
    // a second value for a parameter is reported before too many positional arguments),
    // then the count, then what is missing.
    const Py_ssize_t placed = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < placed; ++i) out.values_[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t at = m.count();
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
            // A method's self may be named too, as a def's may.
            if (shown_self && PyUnicode_CompareWithASCIIString(key, "self") == 0) {
                if (!self_missing)
                    return refuse(m, kind, entry, owner, "got multiple values for argument '%U'",
                                  key);
                self = args[nargs + k];
                self_missing = false;
                continue;
            }
            return refuse(m, kind, entry, owner, "got an unexpected keyword argument '%U'", key);
        }
        if (out.values_[at])
            return refuse(m, kind, entry, owner, "got multiple values for argument '%U'", key);
        out.values_[at] = args[nargs + k];
    }
    if (nargs > n) {
        const Py_ssize_t most = n + shown_self;
        const Py_ssize_t given = nargs + shown_self;
        const char* verb = given == 1 ? "was" : "were";
        if (static_cast<Py_ssize_t>(m.required) == n)
            return refuse(m, kind, entry, owner, "takes %zd positional argument%s but %zd %s given",
                          most, most == 1 ? "" : "s", given, verb);
        return refuse(m, kind, entry, owner,
                      "takes from %zd to %zd positional arguments but %zd %s given",
                      static_cast<Py_ssize_t>(m.required) + shown_self, most, given, verb);
    }
    bool complete = !self_missing;
    for (std::size_t i = 0; complete && i < m.required; ++i) complete = out.values_[i] != nullptr;
    if (!complete) {
        std::vector<const char*> missing;
        if (self_missing) missing.push_back("self");
        for (std::size_t i = 0; i < m.required; ++i)
            if (!out.values_[i]) missing.push_back(m.params[i]);
        const std::string names = listed(missing);
        return refuse(m, kind, entry, owner, "missing %zd required positional argument%s: %s",
                      static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s",
                      names.c_str());
    }
    return true;
}

PyObject* const* intern_params(const FastMethod& m) {
    // Never freed: the names serve every later call of the function. A name that cannot be
    // made (no memory) stays null and is then matched by value.
    auto* names = new PyObject*[FastMethod::kMaxParams]();
    for (std::size_t i = 0; i < m.count(); ++i) {
        names[i] = PyUnicode_InternFromString(m.params[i]);
        if (!names[i]) PyErr_Clear();
    }
    return names;
}

long FastArgs::as_long(std::size_t i, long fallback) const {
    if (!values_[i]) return fallback;
    // Through __index__ only: before 3.10 PyLong_AsLong also takes a float (by __int__, with a
    // DeprecationWarning), which an int parameter refuses.
    PyObject* index = PyNumber_Index(values_[i]);
    if (!index) throw py::error_already_set();
    const long v = PyLong_AsLong(index);
    Py_DECREF(index);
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
    return new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                           METH_FASTCALL | METH_KEYWORDS, (new std::string(doc))->c_str()};
}

}  // namespace

void attach_instance_method(py::object cls, const char* name, FastKwFunction f,
                            const std::string& doc) {
    py::object module_name = cls.attr("__module__");
    // Bound to its class, as pybind11 binds its functions to their records: the class reaches
    // the C function as its first argument, and names the method in a wrong call's TypeError.
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(method_def(name, f, doc), cls.ptr(), module_name.ptr()));
    if (!fn) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr(name) = method;
}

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
    py::object fn = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(method_def(name, f, doc), m.ptr(), module_name.ptr()));
    if (!fn) throw py::error_already_set();
    m.attr(name) = fn;
}

}  // namespace detail

}  // namespace zyvra::glue
