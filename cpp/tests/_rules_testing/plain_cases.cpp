#include <deque>
#include <optional>

#include "cases.hpp"
#include "glue.hpp"
#include "plain_class.hpp"

namespace zyvra::rules_testing {

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

constinit gl::Name kCount("count");

// n guards nested by C++ recursion alone (no Python frame between them); returns n.
int nest_guards(int n) {
    if (n == 0) return 0;
    const gl::RecursionGuard guard(" in nested guards");
    return 1 + nest_guards(n - 1);
}

// Classes watched by the tests; kept for the life of the process, as modules keep theirs.
std::deque<gl::PlainClass>& watched() {
    static std::deque<gl::PlainClass> list;
    return list;
}

gl::PlainClass* watched_class_of(py::handle obj) {
    for (gl::PlainClass& c : watched())
        if (c.is_class_of(obj)) return &c;
    return nullptr;
}

}  // namespace

void def_plain_class(py::module_& m) {
    // A plain class whose tick() adds one to self.count, reading and writing it through an
    // InstanceState; it returns (whether the access was direct, the new count).
    gl::def(
        m, "make_counter",
        [](py::module_ target, const char* name, py::tuple bases) {
            py::object cls = gl::make_class(target, name, "A counter.", bases);
            gl::def_method(
                cls, "tick",
                [](py::object self) {
                    const gl::InstanceState state(self, watched_class_of(self));
                    py::object next = state.get(kCount) + py::int_(1);
                    state.set(kCount, next);
                    return py::make_tuple(state.direct(), next);
                },
                "tick(self)\n");
            watched().emplace_back(cls, std::initializer_list<const char*>{"tick"},
                                   std::initializer_list<const char*>{"count"});
            return cls;
        },
        "make_counter(module, name, bases)\n");
    // The instance's own value of name without running Python code (None when absent).
    gl::def(
        m, "peek",
        [](py::object obj, py::str name) -> py::object {
            const gl::InstanceState state(obj, watched_class_of(obj));
            if (!state.direct()) throw py::value_error("not direct");
            py::handle v = state.peek(name);
            return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
        },
        "peek(obj, name)\n");
    // f(depth + 1) under a recursion guard: a Python f that calls back recurses in C++.
    gl::def(
        m, "guarded",
        [](py::object f, int depth) {
            const gl::RecursionGuard guard(" in guarded");
            return f(depth + 1);
        },
        "guarded(f, depth)\n");
    gl::def(m, "nest_guards", &nest_guards, "nest_guards(n)\n", py::arg("n"));
    // The items a for loop over seq would visit, read by position; callback(item) runs for
    // each (and may change seq). None when seq is not exactly a list or a tuple.
    gl::def(
        m, "visit",
        [](py::object seq, py::object callback) -> py::object {
            const std::optional<gl::SequenceView> view = gl::SequenceView::of(seq);
            if (!view) return py::none();
            py::list seen;
            for (std::size_t i = 0; i < view->size(); ++i) {
                py::object item = py::reinterpret_borrow<py::object>((*view)[i]);
                seen.append(item);
                callback(item);
            }
            return seen;
        },
        "visit(seq, callback)\n");
}

}  // namespace zyvra::rules_testing
