// zyvratoolkit._rules_testing: a private module exposing the glue's module-level rules to the
// glue's tests (tests/glue/): the module entry and its scope, a module's names read at call
// time, and (from the folder's other files) Python's everyday rules and the plain-class fast
// path. It is built from the folder's files as one module. Not part of the package's interface.
#include <zyvra/core/errors.hpp>

#include "cases.hpp"
#include "glue.hpp"
#include "module.hpp"
#include "namespace.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

ZYVRA_MODULE(_rules_testing, m) {
    gl::def(
        m, "documented", [](py::object x) { return x; },
        "documented(x)\n\n    Returns x; its documentation is exactly this text.\n");
    gl::def(
        m, "raise_core_key_error", [] { throw zyvra::KeyError("'missing'"); },
        "raise_core_key_error()\n");

    // The namespace is copied into the functions, as modules keep it.
    gl::Namespace ns(m);
    gl::bind(m, "target", py::module_::import("builtins").attr("abs"));
    gl::def(
        m, "call_target", [ns](py::object x) { return ns("target")(x); },
        "call_target(x)\n\n    target(x), target read when called.\n");
    gl::def(
        m, "lookup", [ns](py::object name) { return ns(name); },
        "lookup(name)\n\n    The object the module's functions see under name now.\n");
    gl::def(
        m, "binds", [ns](const std::string& name) { return ns.binds(name.c_str()); },
        "binds(name)\n");
    py::object target_at_load = ns("target");
    gl::def(
        m, "still_binds_target",
        [ns, target_at_load] { return ns.still_binds("target", target_at_load); },
        "still_binds_target()\n\n    Whether target is still what the module bound at load.\n");

    zyvra::rules_testing::def_pyrules(m);
    zyvra::rules_testing::def_plain_class(m);
}
