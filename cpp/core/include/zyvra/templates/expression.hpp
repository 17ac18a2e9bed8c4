// Safe arithmetic expressions in Python's own expression syntax, for the ${...} templates.
// Admitted: int literals (decimal, 0x/0o/0b, "_" separators), float literals (fraction,
// exponent or both), parentheses, unary + and -, and the infix operators + - * / // % **, with
// Python's precedence and associativity: ** binds tighter than a unary minus on its left and
// groups from the right (-3 ** 2 == -9, 2 ** 3 ** 2 == 512). Everything else (names, calls,
// attributes, subscripts, strings, comparisons, boolean operators, complex literals) is
// rejected while parsing, so nothing is evaluated for a rejected text.
//
// Parsing yields a postfix program; the caller runs it with its own number type (the module
// uses Python number objects, which gives Python's exact int and float results).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zyvra/core/errors.hpp>

namespace zyvra::templates {

enum class UnaryOp { Pos, Neg };
enum class BinaryOp { Add, Sub, Mul, TrueDiv, FloorDiv, Mod, Pow };

struct NumberLiteral {
    bool is_float = false;
    int base = 10;       // 2, 8, 10 or 16 for ints; 10 for floats
    std::string digits;  // "_" separators and the radix prefix removed
};

struct Step {
    enum class Kind { Number, Unary, Binary };
    Kind kind = Kind::Number;
    std::size_t number = 0;  // index into Program::numbers (Kind::Number)
    UnaryOp unary = UnaryOp::Pos;
    BinaryOp binary = BinaryOp::Add;
};

struct Program {
    std::vector<NumberLiteral> numbers;
    std::vector<Step> steps;
};

// Deepest nesting of parentheses, unary signs and right-grouped powers; Python's own parser
// refuses more than 200 nested parentheses as well.
inline constexpr int max_nesting = 200;

// A refused text: "invalid expression '<text>': <reason>". message() holds it byte for byte
// (UTF-8 as the text came, lone surrogates included); what() would stop at a NUL in the text.
class ExpressionError : public ValueError {
  public:
    explicit ExpressionError(std::string message)
        : ValueError(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

// Parse one expression (leading and trailing blanks ignored). Throws ExpressionError naming
// the rejected construct.
Program parse_expression(std::string_view text);

// Bounds on exact integer results, so that a short text such as 9 ** 9 ** 9 fails at once
// instead of computing a number of a billion bits. A power is judged by log2 of its base's
// absolute value (bases 0, 1 and -1, log2 <= 0, never grow); a product by the operands' bit
// lengths.
inline constexpr std::uint64_t max_int_bits = 65536;
bool int_power_within_limit(double log2_abs_base, std::uint64_t exponent);
bool int_product_within_limit(std::uint64_t a_bits, std::uint64_t b_bits);

// Run a program. Ops supplies `Value`, `number(const NumberLiteral&)`,
// `unary(UnaryOp, const Value&)` and `binary(BinaryOp, const Value&, const Value&)`.
// Iterative, so long flat sums need no deep recursion.
template <class Ops>
typename Ops::Value run(const Program& program, Ops& ops) {
    std::vector<typename Ops::Value> stack;
    for (const Step& step : program.steps) {
        switch (step.kind) {
            case Step::Kind::Number:
                stack.push_back(ops.number(program.numbers[step.number]));
                break;
            case Step::Kind::Unary: {
                auto v = ops.unary(step.unary, stack.back());
                stack.back() = std::move(v);
                break;
            }
            case Step::Kind::Binary: {
                auto rhs = std::move(stack.back());
                stack.pop_back();
                auto v = ops.binary(step.binary, stack.back(), rhs);
                stack.back() = std::move(v);
                break;
            }
        }
    }
    return std::move(stack.back());
}

}  // namespace zyvra::templates
