/*
 * Exposes the number, rate, array and warning rules to Python as thin wrappers, so that a test can
 * call each one directly. def_pyrules adds them to the module it is given. Most wrappers take
 * py::object, which leaves conversion to the rule itself instead of to pybind11's argument
 * casters. Where a rule wants a C++ enumerator or function, the test passes a string that selects
 * it, and an unknown string throws. The wrappers keep no state between calls.
 */
#include <cmath>
#include <string>
#include <vector>
#include <zyvra/core/numbers.hpp>
#include <zyvra/core/warnings.hpp>

#include "cases.hpp"
#include "convert.hpp"
#include "glue.hpp"
#include "pyrules.hpp"

namespace zyvra::rules_testing {

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

// Matching is exact and case-sensitive, against the enumerator's own spelling. An enumerator
// without a line here can't be reached from the tests, and its name throws instead of falling back
// to another warning.
zyvra::Warning warning_named(const std::string& name) {
    if (name == "divide_by_zero") return zyvra::Warning::divide_by_zero;
    if (name == "invalid_divide") return zyvra::Warning::invalid_divide;
    if (name == "invalid_multiply") return zyvra::Warning::invalid_multiply;
    if (name == "mean_of_empty_slice") return zyvra::Warning::mean_of_empty_slice;
    if (name == "invalid_subtract") return zyvra::Warning::invalid_subtract;
    if (name == "overflow_multiply") return zyvra::Warning::overflow_multiply;
    if (name == "overflow_exp") return zyvra::Warning::overflow_exp;
    throw std::invalid_argument("no such warning: " + name);
}

}  // namespace

void def_pyrules(py::module_& m) {
    gl::def(m, "truth", [](py::object x) { return gl::truth(x); }, "truth(x)\n");
    gl::def(m, "to_float", [](py::object x) { return gl::to_float(x); }, "to_float(x)\n");
    gl::def(m, "as_number", [](py::object x) { return gl::as_number(x); }, "as_number(x)\n");
    gl::def(
        m, "float64_operand", [](py::object x) { return gl::float64_operand(x); },
        "float64_operand(x)\n");
    gl::def(
        m, "design_rate",
        [](py::object fs, bool allow_none) { return gl::design_rate(fs, allow_none); },
        "design_rate(fs, allow_none)\n");
    gl::def(
        m, "filter_order", [](py::object order) { return gl::filter_order(order); },
        "filter_order(order)\n");
    // Takes a double, unlike its neighbours, so pybind11 converts the argument before int_of sees
    // it.
    gl::def(m, "int_of", [](double x) { return zyvra::int_of(x); }, "int_of(x)\n");
    gl::def(
        m, "rate_for_division", [](py::object fs) { return gl::rate_for_division(fs); },
        "rate_for_division(fs)\n");
    gl::def(
        m, "rate_for_numpy",
        [](py::object fs, const std::string& step) {
            if (step == "count") return gl::rate_for_numpy(fs, gl::count_over_rate);
            if (step == "samples") return gl::rate_for_numpy(fs, gl::samples_times_rate);
            throw std::invalid_argument("no such step: " + step);
        },
        "rate_for_numpy(fs, step)\n");
    gl::def(
        m, "numeric_window", [](py::object x) { return py::object(gl::numeric_window(x)); },
        "numeric_window(x)\n");
    // (the samples as a new array, whether they were read where the caller's array keeps them)
    gl::def(
        m, "one_channel",
        [](py::object x, const std::string& function) {
            const gl::OneChannel c(x, function.c_str());
            // True only when x is itself an ndarray, c holds that same object and c's samples
            // start at its data. A list gives false at the first test, before any pointers are
            // compared.
            const bool in_place =
                gl::is_ndarray(x) && c.data() == gl::data_of<double>(c.array()) &&
                c.array().is(x);
            if (c.size() != c.span().size()) throw std::logic_error("size and span differ");
            // The samples are copied out while c is still alive, since the span refers to storage
            // that c may own.
            return py::make_tuple(gl::array_of(c.span()), in_place);
        },
        "one_channel(x, function)\n");
    gl::def(
        m, "magnitude",
        [](py::object x, py::object y, py::object z) {
            // The template count must match the number of operands and lambda parameters. Inputs
            // 2, 3 and 6 give sqrt(4 + 9 + 36) = 7.
            return gl::elementwise<3>({x, y, z}, [](double a, double b, double c) {
                return std::sqrt(a * a + b * b + c * c);
            });
        },
        "magnitude(x, y, z)\n");
    gl::def(
        m, "halve",
        [](py::object x) { return gl::elementwise<1>({x}, [](double a) { return a / 2; }); },
        "halve(x)\n");
    gl::def(
        m, "difference",
        [](py::object x, py::object y) {
            // Operand order shows here, as it can't in the symmetric magnitude: 5 and 3 give 2,
            // swapped they give -2.
            return gl::elementwise<2>({x, y}, [](double a, double b) { return a - b; });
        },
        "difference(x, y)\n");
    gl::def(
        m, "warn",
        [](const std::string& name, int stacklevel) { gl::warn(warning_named(name), stacklevel); },
        "warn(name, stacklevel)\n");
    gl::def(
        m, "warn_text",
        [](py::object category, const std::string& message) { gl::warn(category, message); },
        "warn_text(category, message)\n");
    // Each name is heard as a core computation would report it, with the interpreter released;
    // the warnings are issued afterwards, in order.
    gl::def(
        m, "heard",
        [](std::vector<std::string> names) {
            // Names are resolved before anything is heard, so one unknown name throws with no
            // warning issued.
            std::vector<zyvra::Warning> ws;
            for (const auto& n : names) ws.push_back(warning_named(n));
            gl::HeardWarnings heard;
            {
                // The inner block ends before issue(), and nogil, declared last, is destroyed
                // first: the interpreter lock is held again when the sink goes away and when the
                // warnings reach Python.
                const zyvra::WarningSink sink = heard.sink();
                py::gil_scoped_release nogil;
                for (zyvra::Warning w : ws) sink(w);
            }
            heard.issue();
        },
        "heard(names)\n");
    gl::def(
        m, "division_warning",
        [](double num, double den) -> py::object {
            const auto w = zyvra::division_warning(num, den);
            if (!w) return py::none();
            return py::str(zyvra::warning_text(*w));
        },
        "division_warning(num, den)\n");
}

}  // namespace zyvra::rules_testing
