// zyvratoolkit.utils.misc_utils: the JSON encoder of the states file and the ${...} template
// helpers (find placeholders, compute their arithmetic with parameter values, fill them in).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/templates/expression.hpp>
#include <zyvra/templates/placeholders.hpp>

#include "binding.hpp"
#include "callables.hpp"
#include "module.hpp"
#include "namespace.hpp"
#include "numbers.hpp"
#include "pyrules.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;
namespace zt = zyvra::templates;

namespace {

// The same TypeErrors re.findall gives for a text that is not a str.
void require_text(py::handle text) {
    if (py::isinstance<py::str>(text)) return;
    if (py::isinstance<py::buffer>(text)) {
        throw zyvra::TypeError("cannot use a string pattern on a bytes-like object");
    }
    throw zyvra::TypeError("expected string or bytes-like object, got '" + gl::type_name(text) +
                           "'");
}

std::uint64_t bit_length(py::handle v) {
    return static_cast<std::uint64_t>(gl::as_index(v.attr("bit_length")()));
}

bool is_exact_int(py::handle v) { return py::type::handle_of(v).is(gl::lazy("builtins.int")); }

// Runs the parsed expression with Python number objects and the interpreter's own operators
// (the operator module), so every result (int exactness, float rounding, floor division and
// modulo signs, ZeroDivisionError, OverflowError) is the interpreter's own. Only the growth
// of exact integers is bounded.
struct PythonNumbers {
    using Value = py::object;

    Value number(const zt::NumberLiteral& lit) {
        if (lit.is_float) return gl::lazy("builtins.float")(py::str(lit.digits));
        return gl::lazy("builtins.int")(py::str(lit.digits), lit.base);
    }

    Value unary(zt::UnaryOp op, const Value& v) {
        return gl::lazy(op == zt::UnaryOp::Neg ? "operator.neg" : "operator.pos")(v);
    }

    Value binary(zt::BinaryOp op, const Value& a, const Value& b) {
        switch (op) {
            case zt::BinaryOp::Add:
                return gl::lazy("operator.add")(a, b);
            case zt::BinaryOp::Sub:
                return gl::lazy("operator.sub")(a, b);
            case zt::BinaryOp::Mul:
                if (is_exact_int(a) && is_exact_int(b) &&
                    !zt::int_product_within_limit(bit_length(a), bit_length(b))) {
                    throw zyvra::OverflowError(
                        "integer product too large: the result would exceed " +
                        std::to_string(zt::max_int_bits) + " bits");
                }
                return gl::lazy("operator.mul")(a, b);
            case zt::BinaryOp::TrueDiv:
                return gl::lazy("operator.truediv")(a, b);
            case zt::BinaryOp::FloorDiv:
                return gl::lazy("operator.floordiv")(a, b);
            case zt::BinaryOp::Mod:
                return gl::lazy("operator.mod")(a, b);
            case zt::BinaryOp::Pow:
                if (is_exact_int(a) && is_exact_int(b) && b >= py::int_(0)) {
                    // Exponents past 64 bits are certainly too large.
                    const std::uint64_t exponent =
                        bit_length(b) > 63 ? UINT64_MAX
                                           : static_cast<std::uint64_t>(gl::as_index(b));
                    const double log2_base =
                        bit_length(a) <= 1
                            ? 0.0
                            : gl::to_float(gl::lazy("math.log2")(a.attr("__abs__")()));
                    if (!zt::int_power_within_limit(log2_base, exponent)) {
                        throw zyvra::OverflowError(
                            "integer power too large: the result would exceed " +
                            std::to_string(zt::max_int_bits) + " bits");
                    }
                }
                return gl::lazy("operator.pow")(a, b);
        }
        throw zyvra::ValueError("unknown operator");
    }
};

const char* const kExtractDoc = R"(extract_comp_stms(text)

Extract the statements of all ${...} placeholders of a text.

Args:
    text (str): Text holding placeholders such as ${2 * X + Y}

Returns:
    list: The statements between the braces, in order of appearance
)";

const char* const kComputeDoc = R"(compute_expression(expr, param_dict)

Substitute parameter values into an arithmetic expression and compute it.

Args:
    expr (str): Arithmetic expression, such as '2 * X + Y'
    param_dict (dict): Parameter names mapped to their values

Returns:
    int or float: The value of the expression

Example:
    compute_expression('2 * X + Y', {'X': 3, 'Y': 4}) returns 10
)";

const char* const kValuesDoc = R"(computational_values_from_text(input_text, param_dict)

Compute the value of every ${...} placeholder of a text.

Args:
    input_text (str): Text holding placeholders such as ${2 * X + Y}
    param_dict (dict): Parameter names mapped to their values

Returns:
    list: The values of the placeholders, in order of appearance
)";

}  // namespace

ZYVRA_MODULE(misc_utils, m) {
    m.doc() = "A JSON encoder for numpy values and helpers for ${...} templates.";
    py::module_ re = gl::import("re");
    py::module_ json = gl::import("json");
    py::module_ np = gl::import("numpy");
    gl::bind(m, "re", re);
    gl::bind(m, "json", json);
    gl::bind(m, "np", np);
    // Functions look their siblings up among the module's names at call time, as module-level
    // Python code would.
    const gl::Namespace g(m);

    py::object base = json.attr("JSONEncoder");
    py::object encoder = gl::make_class(m, "NumpyEncoder", nullptr, py::make_tuple(base));
    gl::def_method(
        encoder, "default",
        [np_integer = np.attr("integer"), np_floating = np.attr("floating"),
         np_ndarray = np.attr("ndarray"), np_bool = np.attr("bool_"),
         base_default = base.attr("default")](py::object self, py::object obj) -> py::object {
            // int(obj) and float(obj): plain Python numbers, even for np.float64, which is a
            // float subclass that py::float_ would pass through unchanged.
            if (py::isinstance(obj, np_integer)) return gl::lazy("builtins.int")(obj);
            if (py::isinstance(obj, np_floating)) return gl::lazy("builtins.float")(obj);
            if (py::isinstance(obj, np_ndarray)) return obj.attr("tolist")();
            // numpy booleans (often found in states dictionaries) are written as JSON booleans
            // rather than failing the whole state file.
            if (py::isinstance(obj, np_bool)) return gl::lazy("builtins.bool")(obj);
            return base_default(self, obj);
        },
        "NumpyEncoder.default(self, obj)", py::arg("obj"));

    gl::def(
        m, "extract_comp_stms",
        [](py::object text) {
            require_text(text);
            py::list out;
            for (const auto& s : zt::placeholder_statements(gl::utf8(text))) {
                out.append(gl::from_utf8(s));
            }
            return out;
        },
        kExtractDoc, py::arg("text"));

    gl::def(
        m, "compute_expression",
        [re](py::object expr, py::object param_dict) {
            py::object items = param_dict.attr("items")();
            py::object text = expr;
            for (py::handle item : items) {
                py::tuple kv = py::reinterpret_borrow<py::object>(item);
                // The name is matched literally (metacharacters escaped) as a whole word, and
                // the value's text is put in literally (backslashes doubled, so re.sub does
                // not read them as group references or escapes).
                py::str pattern =
                    py::str("\\b") + re.attr("escape")(py::str(kv[0])) + py::str("\\b");
                py::str value = py::str(kv[1]);
                py::object repl = value.attr("replace")("\\", "\\\\");
                text = re.attr("sub")(pattern, repl, text);
            }
            gl::print("MISC_UTILS.compute_expression: expr: ", text);
            if (!py::isinstance<py::str>(text)) {
                throw zyvra::TypeError("expression must be a str, not '" + gl::type_name(text) +
                                       "'");
            }
            zt::Program program;
            try {
                program = zt::parse_expression(gl::utf8(text));
            } catch (const zt::ExpressionError& e) {
                // The message quotes the text whole, NUL and lone surrogates included, which
                // the translation of what() would cut or fail to decode.
                py::set_error(gl::lazy("builtins.ValueError"), gl::from_utf8(e.message()));
                throw py::error_already_set();
            }
            PythonNumbers numbers;
            return zt::run(program, numbers);
        },
        kComputeDoc, py::arg("expr"), py::arg("param_dict"));

    gl::def(
        m, "computational_values_from_text",
        [g](py::object input_text, py::object param_dict) {
            py::list values;
            for (py::handle stm : g("extract_comp_stms")(input_text)) {
                values.append(g("compute_expression")(stm, param_dict));
            }
            return values;
        },
        kValuesDoc, py::arg("input_text"), py::arg("param_dict"));

    gl::def(
        m, "fill_comp_stms",
        [g](py::object input_text, py::object val_list) {
            py::list stms = g("extract_comp_stms")(input_text);
            std::string text = gl::utf8(input_text);
            for (std::size_t i = 0; i < stms.size(); ++i) {
                py::object value = val_list[py::int_(i)];
                text = zt::replace_all(text, "${" + gl::utf8(stms[i]) + "}",
                                       gl::utf8(py::str(value)));
            }
            return gl::from_utf8(text);
        },
        "fill_comp_stms(input_text, val_list)", py::arg("input_text"), py::arg("val_list"));
}
