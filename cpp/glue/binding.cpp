/*
 * Helpers that go through the interpreter for text conversion, printing, imports and class
 * creation. They keep no state between calls, so the only order that matters is the caller's: a
 * later binding to a module replaces an earlier one. The caller must hold the GIL, and Python
 * errors leave as C++ exceptions.
 */
#include "binding.hpp"

#include "errors.hpp"

namespace zyvra::glue {

std::string utf8(py::handle s) {
    // The strict handler would raise on a lone surrogate; here U+DC80 becomes the bytes ED B2 80,
    // which from_utf8 turns back.
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    // The explicit size keeps embedded NUL characters.
    return std::string(PyBytes_AS_STRING(b.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str from_utf8(const std::string& s) {
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

void print_line(const py::tuple& args) {
    py::list pieces;
    for (auto a : args) pieces.append(py::str(a));
    // The newline is joined into the text, because print would write its own `end` separately.
    py::str line = py::str(" ").attr("join")(pieces) + py::str("\n");
    py::print(line, py::arg("end") = "");
}

py::object import_name(const char* dotted, const char* name) {
    py::module_ mod = import(dotted);
    if (!py::hasattr(mod, name))
        raise_import_error(std::string("cannot import name '") + name + "' from '" + dotted +
                           "'");
    return mod.attr(name);
}

void star_import(py::module_& m, const char* dotted) {
    py::module_ src = py::module_::import(dotted);
    py::dict ns = src.attr("__dict__");
    if (ns.contains("__all__")) {
        // Listed names are copied even with a leading underscore; one the module lacks raises
        // AttributeError.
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
    // Without this entry, type() would take __module__ from whichever Python frame is running.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace zyvra::glue
