/*
 * Appends numbers, strings and container punctuation in the layout of Python's repr and json.
 * Floats get their digits from std::to_chars and are laid out again by hand; JSON strings come out
 * in pure ASCII. JsonLayout remembers for each open container whether an item was written, and
 * from that places commas, line breaks and indentation. A negative indent keeps everything on one
 * line.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <zyvra/text/python_text.hpp>

namespace zyvra::text {

void append_float_repr(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    // The sign test further down is v < 0, which is false for -0.0, so zero is written here to
    // keep its sign.
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // The shortest round-trip digits, as Python's repr takes them; only the layout differs.
    char buf[32];
    // The scientific form of the magnitude, such as 1.25e+01, separates digits from exponent; the
    // sign is added later.
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const char* e = buf;
    while (*e != 'e') ++e;
    // A double needs at most 17 significant digits to round-trip.
    char digits[20];
    std::size_t n = 0;
    for (const char* c = buf; c < e; ++c)
        if (*c != '.') digits[n++] = *c;
    int exponent = 0;
    // from_chars reads a minus but rejects a plus, so the plus is stepped over.
    std::from_chars(e + 1 + (e[1] == '+'), res.ptr, exponent);
    if (v < 0) out += '-';
    // Python's limits for plain notation: 0.0001 stays as it is, 0.00001 becomes 1e-05 and 1e16
    // becomes 1e+16. The exponent has at least two digits.
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        // For 0.00123 the exponent is -3 and the digits are 123, so two zeros go in between.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, n);
    } else {
        // Digits before the point. 1500 has digits 15 and whole 4, so it is padded to 1500.0; 12.5
        // has whole 2 and is split after 12.
        const auto whole = static_cast<std::size_t>(exponent + 1);
        if (n <= whole) {
            out.append(digits, n);
            out.append(whole - n, '0');
            out += ".0";
        } else {
            out.append(digits, whole);
            out += '.';
            out.append(digits + whole, n - whole);
        }
    }
}

std::string float_repr(double v) {
    std::string out;
    append_float_repr(out, v);
    return out;
}

void append_json_float(std::string& out, double v) {
    if (std::isnan(v))
        out += "NaN";
    else if (std::isinf(v))
        out += v > 0 ? "Infinity" : "-Infinity";
    else
        append_float_repr(out, v);
}

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    const char esc[6] = {'\\',
                         'u',
                         hex[(unit >> 12) & 0xf],
                         hex[(unit >> 8) & 0xf],
                         hex[(unit >> 4) & 0xf],
                         hex[unit & 0xf]};
    out.append(esc, sizeof esc);
}

// Each unit is taken as one code point whatever its width, so surrogates in 16-bit input are
// escaped one by one and not combined.
template <typename Unit>
void append_string(std::string& out, std::span<const Unit> chars) {
    out += '"';
    for (const Unit unit : chars) {
        const auto c = static_cast<std::uint32_t>(unit);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Code points beyond 16 bits need a surrogate pair: U+1F600 leaves v = 0xf600,
                // which gives d83d and de00.
                if (c >= 0x10000) {
                    const std::uint32_t v = c - 0x10000;
                    append_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
                    append_u_escape(out, 0xdc00 | (v & 0x3ff));
                } else {
                    append_u_escape(out, c);
                }
        }
    }
    out += '"';
}

}  // namespace

void append_json_string(std::string& out, std::span<const std::uint8_t> chars) {
    append_string(out, chars);
}
void append_json_string(std::string& out, std::span<const std::uint16_t> chars) {
    append_string(out, chars);
}
void append_json_string(std::string& out, std::span<const std::uint32_t> chars) {
    append_string(out, chars);
}

void JsonLayout::new_line(std::size_t level) {
    out_ += '\n';
    out_.append(level * static_cast<std::size_t>(indent_), ' ');
}

void JsonLayout::open(char bracket) {
    out_ += bracket;
    first_.push_back(true);
}

// Call before writing each item, with a container open, since first_ must not be empty.
void JsonLayout::item() {
    if (!first_.back()) out_ += indent_ < 0 ? ", " : ",";
    if (indent_ >= 0) new_line(first_.size());
    first_.back() = false;
}

void JsonLayout::close(char bracket) {
    // An empty container closes on the same line, as in "[]". The flag is popped before the line
    // break, so the bracket lines up with the parent's level.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty && indent_ >= 0) new_line(first_.size());
    out_ += bracket;
}

}  // namespace zyvra::text
