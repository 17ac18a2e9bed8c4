#include "glue.hpp"

#include <zyvra/core/errors.hpp>

namespace zyvra::glue {

void ModuleScope::register_errors() {
    // Core errors carry the Python exception type they stand for.
    static bool done = false;
    if (done) return;
    done = true;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const zyvra::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const zyvra::KeyError& e) {
            PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
        } catch (const zyvra::ZeroDivisionError& e) {
            PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        } catch (const zyvra::OverflowError& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        }
    });
}

void star_import(py::module_& m, const char* dotted) {
    py::module_ src = py::module_::import(dotted);
    py::dict ns = src.attr("__dict__");
    if (ns.contains("__all__")) {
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
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace zyvra::glue
