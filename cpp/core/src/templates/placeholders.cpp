#include <stdexcept>
#include <zyvra/templates/placeholders.hpp>

namespace zyvra::templates {

std::vector<std::string> placeholder_statements(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto open = text.find("${", pos);
        if (open == std::string_view::npos) break;
        const auto body = open + 2;
        const auto close = text.find_first_of("}\n", body);
        if (close == std::string_view::npos) break;
        if (text[close] == '}') out.emplace_back(text.substr(body, close - body));
        // Any other "${" before `close` lies inside this match or would stop at the same line
        // break, so the scan resumes behind it. Retrying one character on after a failed
        // start, as the regex engine does, made long unclosed runs quadratic.
        pos = close + 1;
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) throw std::invalid_argument("replace_all: empty pattern");
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace zyvra::templates
