/*
 * Parses arithmetic in Python's syntax into a postfix program: operands come first, then the
 * operator that uses them. The tokenizer keeps one current token, and the grammar methods look at
 * it, call advance() to replace it and append steps as they return. Anything but numbers,
 * operators and parentheses ends in an ExpressionError that quotes the input. Two separate
 * functions at the end bound the size of integer powers and products.
 */
#include <algorithm>
#include <limits>
#include <zyvra/core/errors.hpp>
#include <zyvra/templates/expression.hpp>

namespace zyvra::templates {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters. Counting them as name characters
    // lets an error quote a non-ASCII name whole.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || u >= 0x80;
}
bool is_radix_digit(char c, int base) {
    switch (base) {
        case 2:
            return c == '0' || c == '1';
        case 8:
            return c >= '0' && c <= '7';
        case 16:
            return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        default:
            return is_digit(c);
    }
}

enum class Tok {
    Number,
    Plus,
    Minus,
    Star,
    Slash,
    DoubleSlash,
    Percent,
    DoubleStar,
    LParen,
    RParen,
    End
};

// Serves for one parse: parse() moves the finished program out. An error leaves by exception, so
// no method restores state on failure.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {
        // Blanks and line breaks around the whole expression are ignored, as eval does.
        std::size_t b = 0, e = text.size();
        while (b < e && (is_blank(text[b]) || is_line_break(text[b]))) ++b;
        while (e > b && (is_blank(text[e - 1]) || is_line_break(text[e - 1]))) --e;
        // text_ keeps the outer blanks for error messages, so scanning must stop at end_ and not
        // at text_.size().
        pos_ = b;
        end_ = e;
    }

    Program parse() {
        if (pos_ == end_) fail("empty expression");
        advance();
        expr();
        // expr() stops at the first token it cannot use. In "1 2" that is the second number, which
        // would be dropped silently without this test.
        if (tok_ != Tok::End) fail("unexpected " + describe_current());
        return std::move(program_);
    }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw ExpressionError("invalid expression '" + std::string(text_) + "': " + why);
    }

    // text_[start, pos] with the whole character at pos: a quoted fragment never ends inside a
    // multi-byte character, so the message stays valid UTF-8.
    std::string through_char_at(std::size_t start, std::size_t pos) const {
        // The cap allows pos == end_, which happens for a bare "0x".
        std::size_t e = std::min(pos + 1, end_);
        while (e < end_ && (static_cast<unsigned char>(text_[e]) & 0xC0) == 0x80) ++e;
        return std::string(text_.substr(start, e - start));
    }

    std::string describe_current() const {
        if (tok_ == Tok::End) return "end of expression";
        if (tok_ == Tok::Number) return "number '" + std::string(tok_text_) + "'";
        return "'" + std::string(tok_text_) + "'";
    }

    // Signs, parentheses and right operands of ** each recurse, so this bound also limits the
    // depth of the native stack. Each successful return needs its leave().
    void enter() {
        if (++depth_ > max_nesting) {
            fail("nested more than " + std::to_string(max_nesting) + " levels deep");
        }
    }
    void leave() { --depth_; }

    // Tokenizer ------------------------------------------------------------------------
    void skip_space() {
        while (pos_ < end_) {
            const char c = text_[pos_];
            // A line break counts as a blank only inside parentheses: "(1\n+2)" passes, while
            // "(1)\n+2" fails because the closing parenthesis has already lowered parens_.
            if (is_blank(c) || (parens_ > 0 && is_line_break(c))) {
                ++pos_;
            } else if (is_line_break(c)) {
                fail("a line break outside parentheses is not allowed");
            } else {
                break;
            }
        }
    }

    // digit (["_"] digit)*, with digits of `base`; appends the digits to `out`.
    bool digit_part(int base, std::string& out, bool first_may_be_underscore = false) {
        std::size_t start = pos_;
        bool any = false;
        while (pos_ < end_) {
            const char c = text_[pos_];
            if (c == '_' && (any || first_may_be_underscore)) {
                // An underscore must have a digit right after it: "1_000" yields the digits 1000,
                // while "1_" and "1__0" fail. With first_may_be_underscore set, "0x_ff" passes
                // too.
                if (pos_ + 1 < end_ && is_radix_digit(text_[pos_ + 1], base)) {
                    ++pos_;
                    continue;
                }
                fail("invalid number literal '" +
                     std::string(text_.substr(start, pos_ + 1 - start)) + "'");
            }
            if (!is_radix_digit(c, base)) break;
            out.push_back(c);
            any = true;
            ++pos_;
        }
        return any;
    }

    // Needs pos_ on a digit, or on a dot followed by a digit. The stored digits drop prefix,
    // underscores and a plus in the exponent: "1_0.5E+3" becomes "10.5e3".
    void number() {
        const std::size_t start = pos_;
        NumberLiteral lit;
        if (text_[pos_] == '0' && pos_ + 1 < end_) {
            const char p = text_[pos_ + 1];
            const int base = (p == 'x' || p == 'X')   ? 16
                             : (p == 'o' || p == 'O') ? 8
                             : (p == 'b' || p == 'B') ? 2
                                                      : 0;
            if (base) {
                pos_ += 2;
                lit.base = base;
                // False means no digit followed the prefix, as in "0x" or "0b2". In "0b12" the 1
                // is read and finish_number rejects the 2.
                if (!digit_part(base, lit.digits, true)) {
                    fail("invalid number literal '" + through_char_at(start, pos_) + "'");
                }
                finish_number(start, std::move(lit));
                return;
            }
        }
        const bool int_part = digit_part(10, lit.digits);
        if (pos_ < end_ && text_[pos_] == '.') {
            lit.is_float = true;
            lit.digits.push_back('.');
            ++pos_;
            // The fraction may be empty, so "1." is a float. In "1._5" the underscore is left for
            // finish_number to reject.
            if (pos_ < end_ && is_digit(text_[pos_])) digit_part(10, lit.digits);
            (void)int_part;
        }
        if (pos_ < end_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            std::size_t q = pos_ + 1;
            if (q < end_ && (text_[q] == '+' || text_[q] == '-')) ++q;
            // The exponent is consumed only when a digit follows. For "1e" or "1e+" pos_ stays on
            // the e, and finish_number reports the literal as invalid.
            if (q < end_ && is_digit(text_[q])) {
                lit.is_float = true;
                lit.digits.push_back('e');
                if (text_[pos_ + 1] == '-') lit.digits.push_back('-');
                pos_ = q;
                digit_part(10, lit.digits);
            }
        }
        // Refuses "007" but accepts "000". A float such as "007.5" is exempt, which is why the
        // test waits until the whole literal is read.
        if (!lit.is_float && lit.digits.size() > 1 && lit.digits[0] == '0' &&
            lit.digits.find_first_not_of('0') != std::string::npos) {
            fail("leading zeros in a decimal integer literal are not permitted: '" +
                 std::string(text_.substr(start, pos_ - start)) + "'");
        }
        finish_number(start, std::move(lit));
    }

    void finish_number(std::size_t start, NumberLiteral lit) {
        // A number must not run into a name: "2x" would otherwise read as 2 followed by x.
        if (pos_ < end_ && is_ident_char(text_[pos_])) {
            if (text_[pos_] == 'j' || text_[pos_] == 'J') fail("complex numbers are not allowed");
            fail("invalid number literal '" + through_char_at(start, pos_) + "'");
        }
        tok_ = Tok::Number;
        tok_text_ = text_.substr(start, pos_ - start);
        literal_ = std::move(lit);
    }

    // Replaces tok_ and tok_text_, and for a number literal_ as well. At the end of the input it
    // yields End, however often it is called.
    void advance() {
        skip_space();
        if (pos_ >= end_) {
            tok_ = Tok::End;
            tok_text_ = {};
            return;
        }
        const std::size_t start = pos_;
        const char c = text_[pos_];
        // The NUL at the end matches no digit and no second operator character, so the tests below
        // need no bounds check.
        const char n = pos_ + 1 < end_ ? text_[pos_ + 1] : '\0';
        auto op = [&](Tok t, std::size_t len) {
            tok_ = t;
            tok_text_ = text_.substr(start, len);
            pos_ += len;
        };
        // ".5" starts a number; a dot without a digit falls through to the attribute message.
        if (is_digit(c) || (c == '.' && is_digit(n))) return number();
        switch (c) {
            case '+':
                return op(Tok::Plus, 1);
            case '-':
                return op(Tok::Minus, 1);
            case '*':
                return n == '*' ? op(Tok::DoubleStar, 2) : op(Tok::Star, 1);
            case '/':
                return n == '/' ? op(Tok::DoubleSlash, 2) : op(Tok::Slash, 1);
            case '%':
                return op(Tok::Percent, 1);
            case '(':
                ++parens_;
                return op(Tok::LParen, 1);
            case ')':
                // Kept from going below zero on a stray ')'. The grammar reports that token, since
                // no rule expects it.
                if (parens_ > 0) --parens_;
                return op(Tok::RParen, 1);
            default:
                break;
        }
        // Everything else is a construct the evaluator does not admit; name it.
        if (is_ident_char(c)) {
            std::size_t e = pos_;
            while (e < end_ && is_ident_char(text_[e])) ++e;
            fail("name '" + std::string(text_.substr(pos_, e - pos_)) +
                 "' is not allowed (only numbers and arithmetic operators are)");
        }
        if (c == '\'' || c == '"') fail("strings are not allowed");
        if (c == '=' || c == '<' || c == '>' || c == '!') fail("comparisons are not allowed");
        if (c == '.') fail("attribute access is not allowed");
        if (c == '[') fail("subscripts and lists are not allowed");
        fail("'" + std::string(1, c) + "' is not allowed");
    }

    // Grammar (Python's): expr := term (("+"|"-") term)*; term := factor (("*"|"/"|"//"|"%")
    // factor)*; factor := ("+"|"-") factor | power; power := primary ["**" factor];
    // primary := NUMBER | "(" expr ")".
    void expr() {
        term();
        while (tok_ == Tok::Plus || tok_ == Tok::Minus) {
            const auto op = tok_ == Tok::Plus ? BinaryOp::Add : BinaryOp::Sub;
            advance();
            term();
            // Emitted after the right operand, which makes equal precedence group to the left:
            // "8-3-2" becomes 8 3 - 2 -.
            emit(op);
        }
    }

    void term() {
        factor();
        while (true) {
            BinaryOp op;
            switch (tok_) {
                case Tok::Star:
                    op = BinaryOp::Mul;
                    break;
                case Tok::Slash:
                    op = BinaryOp::TrueDiv;
                    break;
                case Tok::DoubleSlash:
                    op = BinaryOp::FloorDiv;
                    break;
                case Tok::Percent:
                    op = BinaryOp::Mod;
                    break;
                default:
                    // The token stays current for the caller, which may accept it as + or -, a
                    // closing parenthesis or the end.
                    return;
            }
            advance();
            factor();
            emit(op);
        }
    }

    void factor() {
        if (tok_ == Tok::Plus || tok_ == Tok::Minus) {
            const auto op = tok_ == Tok::Plus ? UnaryOp::Pos : UnaryOp::Neg;
            enter();
            advance();
            // The sign applies to everything factor() reads, powers included: "-2**2" becomes 2 2
            // ** followed by the negation, which is -4.
            factor();
            leave();
            Step s;
            s.kind = Step::Kind::Unary;
            s.unary = op;
            program_.steps.push_back(s);
            return;
        }
        power();
    }

    void power() {
        primary();
        if (tok_ == Tok::DoubleStar) {
            enter();
            advance();
            // Taking a factor here allows a signed exponent as in "2**-1" and groups to the right:
            // "2**3**2" becomes 2 3 2 ** **.
            factor();
            leave();
            emit(BinaryOp::Pow);
        }
    }

    void primary() {
        if (tok_ == Tok::Number) {
            Step s;
            s.kind = Step::Kind::Number;
            // The step stores an index into numbers. The literal has to be moved out before
            // advance(), which may overwrite literal_ with the next number.
            s.number = program_.numbers.size();
            program_.numbers.push_back(std::move(literal_));
            program_.steps.push_back(s);
            advance();
            return;
        }
        if (tok_ == Tok::LParen) {
            enter();
            advance();
            expr();
            if (tok_ != Tok::RParen) {
                fail(tok_ == Tok::End ? "'(' was never closed"
                                      : "expected ')' but found " + describe_current());
            }
            leave();
            advance();
            return;
        }
        fail("expected a number or '(' but found " + describe_current());
    }

    void emit(BinaryOp op) {
        Step s;
        s.kind = Step::Kind::Binary;
        s.binary = op;
        program_.steps.push_back(s);
    }

    std::string_view text_;
    std::size_t pos_ = 0, end_ = 0;
    // Belongs to the tokenizer and decides whether line breaks are blanks; depth_ belongs to the
    // grammar and also counts signs and powers.
    int parens_ = 0;
    int depth_ = 0;
    Tok tok_ = Tok::End;
    // A view into the caller's text, valid because parse_expression finishes with the parser
    // before it returns.
    std::string_view tok_text_;
    NumberLiteral literal_;
    Program program_;
};

}  // namespace

Program parse_expression(std::string_view text) { return Parser(text).parse(); }

// Judges the size from the logarithm without computing the power: base 10 has a log2 of about
// 3.32, so exponent 1000 means about 3322 bits.
bool int_power_within_limit(double log2_abs_base, std::uint64_t exponent) {
    if (!(log2_abs_base > 0.0)) return true;  // 0, 1 and -1 stay that small under any power
    // The result has about exponent * log2|base| bits.
    return static_cast<double>(exponent) * log2_abs_base <= static_cast<double>(max_int_bits);
}

bool int_product_within_limit(std::uint64_t a_bits, std::uint64_t b_bits) {
    // A product has at most a_bits + b_bits bits. Subtracting after the first test avoids a sum
    // that could wrap: under a limit of 100, 60 and 40 pass, 60 and 41 do not.
    return a_bits <= max_int_bits && b_bits <= max_int_bits - a_bits;
}

}  // namespace zyvra::templates
