/*
 * Turns model file names into the names of their encrypted files and finds the models in a folder.
 * Names are split at the last dot by component_suffix; listed_model_name also uses it to strip
 * .encrypted, and list_model_names applies that to each folder entry.
 */
#include <filesystem>
#include <system_error>
#include <zyvra/resources/names.hpp>

namespace zyvra::resources {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string_view component_suffix(std::string_view component) {
    const auto dot = component.rfind('.');
    // A dot at either end starts no suffix: ".h5" and "model." give an empty view, "a.b.h5" gives
    // ".h5".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size()) return {};
    return component.substr(dot);
}

std::string encrypted_name(std::string_view component) {
    const auto suffix = component_suffix(component);
    std::string out(component.substr(0, component.size() - suffix.size()));
    out += ".encrypted";
    return out;
}

std::string temp_suffix(std::string_view model_name) {
    const auto dot = model_name.rfind('.');
    std::string out(".");
    // "a.b.h5" gives ".h5", while a name without a dot is used whole: "model" gives ".model".
    out += dot == std::string_view::npos ? model_name : model_name.substr(dot + 1);
    return out;
}

std::optional<std::string> listed_model_name(std::string_view entry_name) {
    // fnmatch("*.encrypted") is a plain case-sensitive ends-with test.
    if (!ends_with(entry_name, ".encrypted")) return std::nullopt;
    const auto suffix = component_suffix(entry_name);
    if (suffix != ".encrypted") return std::nullopt;  // ".encrypted" alone has no suffix
    const auto stem = entry_name.substr(0, entry_name.size() - suffix.size());
    for (std::string_view model_suffix : {".h5", ".npy", ".tflite"}) {
        if (ends_with(stem, model_suffix)) return std::string(stem);
    }
    return std::nullopt;
}

std::vector<std::string> list_model_names(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec), end;
    // A folder that cannot be opened gives an empty list, and an error on the way ends the loop
    // with the names found so far.
    for (; !ec && it != end; it.increment(ec)) {
        if (auto stem = listed_model_name(it->path().filename().native())) {
            names.push_back(std::move(*stem));
        }
    }
    return names;
}

}  // namespace zyvra::resources
