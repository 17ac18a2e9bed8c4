#include "callables.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace zyvra::glue {

namespace {

// Never destroyed: the objects in it must outlive every module and may not be released
// after the interpreter has finalised.
std::unordered_map<std::string, PyObject*>& cache() {
    static auto* map = new std::unordered_map<std::string, PyObject*>();
    return *map;
}

py::object resolve(std::string_view dotted) {
    std::size_t end = dotted.find('.');
    std::string prefix(dotted.substr(0, end));
    py::object obj = py::module_::import(prefix.c_str());
    while (end != std::string_view::npos) {
        const std::size_t start = end + 1;
        end = dotted.find('.', start);
        const std::string part(dotted.substr(start, end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : end - start));
        prefix += '.';
        prefix += part;
        // A submodule that its package does not import itself is imported here; anything
        // else is an attribute (and its absence an AttributeError).
        if (!py::hasattr(obj, part.c_str()) && py::hasattr(obj, "__path__")) {
            obj = py::module_::import(prefix.c_str());
        } else {
            obj = obj.attr(part.c_str());
        }
    }
    return obj;
}

}  // namespace

py::handle lazy(const char* dotted) {
    auto& map = cache();
    if (auto it = map.find(dotted); it != map.end()) return it->second;
    py::object obj = resolve(dotted);
    // Resolving ran Python code (imports), which may have let another thread fill the slot.
    auto [it, inserted] = map.emplace(dotted, obj.ptr());
    if (inserted) obj.release();
    return it->second;
}

}  // namespace zyvra::glue
