#include "callables.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

// Nothing but a thread's exit unwinds out of PyObject_Call (Python errors are return
// values), and Python ends a thread only while it finalises. The guard is the innermost frame
// with a cleanup, so nothing above it runs; a destructor rather than a handler, because
// libc++'s runtime runs no catch handler for a forced unwind.
struct StayIfEnded {
    bool returned = false;
    ~StayIfEnded() {
        if (returned) return;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

}  // namespace

py::object call_outliving_interpreter(py::handle f, py::handle args, py::handle kwargs) {
    PyObject* result;
    {
        StayIfEnded guard;
        result = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
        guard.returned = true;
    }
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

PyObject* Name::intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

namespace {

constexpr std::size_t kMaxMethodArgs = 7;

// The arguments from slot 1 on, slot 0 left free for the callee (the offset flag), self first.
py::object vectorcall_method(py::handle obj, const Name& name,
                             std::initializer_list<py::handle> args, py::handle last,
                             PyObject* kwnames) {
    if (args.size() > kMaxMethodArgs) throw std::length_error("call_method: too many arguments");
    PyObject* stack[kMaxMethodArgs + 3] = {};
    std::size_t n = 0;
    stack[1 + n++] = obj.ptr();
    for (py::handle a : args) stack[1 + n++] = a.ptr();
    if (last) stack[1 + n++] = last.ptr();
    const std::size_t positional = kwnames ? n - 1 : n;
    PyObject* result = PyObject_VectorcallMethod(
        name.get().ptr(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args) {
    return vectorcall_method(obj, name, args, py::handle(), nullptr);
}

py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args,
                       const Name& keyword, py::handle value) {
    py::object kwnames = py::reinterpret_steal<py::object>(PyTuple_Pack(1, keyword.get().ptr()));
    if (!kwnames) throw py::error_already_set();
    return vectorcall_method(obj, name, args, value, kwnames.ptr());
}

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
