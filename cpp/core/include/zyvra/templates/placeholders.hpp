// ${...} placeholders in template texts. Finding them behaves exactly as Python's
// re.findall(r"\${(.*?)}", text): left to right, without overlap, the statement ending at the
// first "}" after "${", never spanning a line break ("." excludes only "\n"). Texts are UTF-8;
// the delimiters are ASCII, so byte-wise scanning never splits a character. One linear scan,
// also over long runs of unclosed "${".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zyvra::templates {

// The statements (text between "${" and "}") of all placeholders, in order of appearance.
std::vector<std::string> placeholder_statements(std::string_view text);

// `text` with every non-overlapping occurrence of `from` (scanning left to right) replaced by
// `to`, as Python's str.replace does; `from` must not be empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace zyvra::templates
