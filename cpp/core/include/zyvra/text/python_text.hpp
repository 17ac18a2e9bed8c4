// Text as Python writes it: the repr of a float (the shortest digits that read back as the
// same double, in exponent form below 1e-4 and from 1e16), and the pieces of the json
// module's output with its defaults (ensure_ascii escaping, NaN and Infinity written as
// such, the separators and indentation json.dumps uses), so that a file written here is
// byte for byte the one json.dumps would write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zyvra::text {

// repr(v) for a Python float: "0.1", "1e+16", "1e-05", "-0.0", "nan", "inf", "-inf".
std::string float_repr(double v);
void append_float_repr(std::string& out, double v);

// The JSON number json.dumps writes for a float: its repr, or NaN, Infinity, -Infinity.
void append_json_float(std::string& out, double v);

// A JSON string literal of the code units of a Python str (one byte, two bytes or four bytes
// per character, as the str stores them), with every character outside printable ASCII
// escaped as \uXXXX (lower-case hexadecimal; a surrogate pair above U+FFFF), as json.dumps
// writes with ensure_ascii.
void append_json_string(std::string& out, std::span<const std::uint8_t> chars);
void append_json_string(std::string& out, std::span<const std::uint16_t> chars);
void append_json_string(std::string& out, std::span<const std::uint32_t> chars);

// The brackets, separators and line breaks of json.dumps' output: with an indent, every item
// on a line of its own, indented by `indent` spaces per level, and "," ending all but the
// last; without one (indent < 0), items separated by ", ". Keys are followed by ": ". An
// empty list or object is written "[]" or "{}". The caller writes the values themselves.
class JsonLayout {
  public:
    JsonLayout(std::string& out, int indent) : out_(out), indent_(indent) {}

    // Opens a list ('[') or an object ('{').
    void open(char bracket);
    // Before each item of the list or object opened last (before the key, in an object).
    void item();
    // Between a key and its value.
    void key_done() { out_ += ": "; }
    // Closes what open() opened last with ']' or '}'.
    void close(char bracket);
    // Lists and objects open now.
    std::size_t depth() const { return first_.size(); }

  private:
    void new_line(std::size_t level);

    std::string& out_;
    int indent_;
    std::vector<bool> first_;  // per open level: no item written yet
};

}  // namespace zyvra::text
