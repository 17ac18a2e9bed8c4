// zyvratoolkit._glue_testing: a private module that exposes the glue's helpers to the
// glue's own tests (tests/glue/). Not part of the package's interface.
#include <cerrno>
#include <vector>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <zyvra/core/errors.hpp>

#include "coroutine.hpp"
#include "generator.hpp"
#include "callables.hpp"
#include "glue.hpp"
#include "json_text.hpp"
#include "numbers.hpp"

namespace py = pybind11;
namespace gl = zyvra::glue;

namespace {

// Throws the C++ exception named `kind`, as the core or the standard library would.
[[noreturn]] void throw_kind(const std::string& kind, const std::string& message, int code,
                             const std::string& path) {
    // Each kind uses only the arguments its exception takes: most carry message, OSError carries
    // code and path instead, and bad_alloc carries nothing.
    if (kind == "ValueError") throw zyvra::ValueError(message);
    if (kind == "IndexError") throw zyvra::IndexError(message);
    if (kind == "TypeError") throw zyvra::TypeError(message);
    if (kind == "KeyError") throw zyvra::KeyError(message);
    if (kind == "ZeroDivisionError") throw zyvra::ZeroDivisionError(message);
    if (kind == "OverflowError") throw zyvra::OverflowError(message);
    if (kind == "NotImplementedError") throw zyvra::NotImplementedError(message);
    if (kind == "LinAlgError") throw zyvra::LinAlgError(message);
    if (kind == "OSError") throw zyvra::OSError(code, path);
    if (kind == "invalid_argument") throw std::invalid_argument(message);
    if (kind == "domain_error") throw std::domain_error(message);
    if (kind == "length_error") throw std::length_error(message);
    if (kind == "out_of_range") throw std::out_of_range(message);
    if (kind == "overflow_error") throw std::overflow_error(message);
    if (kind == "runtime_error") throw std::runtime_error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    // An int does not derive from std::exception, so only a catch-all handler can take it. This
    // reaches the last resort of whichever way out of C++ is being tested.
    if (kind == "unknown") throw 42;
    if (kind == "StopIteration") throw py::stop_iteration(message);
    // A misspelt kind still throws, which keeps the [[noreturn]] promise on every path; act relies
    // on it by having no return after its call.
    throw std::logic_error("no such kind: " + kind);
}

// The exception instance behind a py::error_already_set.
py::object caught(py::error_already_set& e) { return e.value(); }

// A generator state scripted from Python: on_next(sent) and on_throw(exc) return
// ("yield", value), ("return", value) or ("core", kind) (a C++ error thrown in C++);
// on_close() runs on close; released() runs when the state is destroyed.
class Scripted : public gl::GeneratorState {
public:
    // None for on_throw, on_close or released means the callback is absent, and each is checked
    // before use. on_next is called without such a check, so it must be callable.
    Scripted(py::object on_next, py::object on_throw, py::object on_close, py::object released)
        : on_next_(std::move(on_next)),
          on_throw_(std::move(on_throw)),
          on_close_(std::move(on_close)),
          released_(std::move(released)) {}
    ~Scripted() override {
        if (!released_.is_none()) {
            // A destructor must not let an exception out, as that would end the process. A Python
            // error from released() is therefore reported as unraisable, with the text below as
            // its context, and destruction goes on.
            try {
                released_();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("Scripted state");
            }
        }
    }

    gl::Step next(py::handle sent) override { return act(on_next_(sent)); }
    // Without an on_throw callback the base class decides what a thrown exception does, so its
    // default behaviour can be tested as well. With one, the script's answer is turned into a step
    // just as in next.
    gl::Step thrown(const py::object& exc) override {
        if (on_throw_.is_none()) return GeneratorState::thrown(exc);
        return act(on_throw_(exc));
    }
    void closed() override {
        // The step that act returns is dropped, so a "yield" or "return" from on_close has no
        // effect. Going through act still matters, because a ("core", kind) answer then throws its
        // C++ error out of closed().
        if (!on_close_.is_none()) act(on_close_());
    }

private:
    // Turns a script's answer into a generator step. None finishes without a result, "yield" and
    // "return" carry t[1] along, and any other verb, "core" included, throws the kind named by
    // t[1] with a fixed message, code and path.
    static gl::Step act(py::object what) {
        if (what.is_none()) return gl::finish();
        py::tuple t = what;
        const std::string verb = py::str(t[0]);
        if (verb == "yield") return gl::yield(t[1]);
        if (verb == "return") return gl::finish(t[1]);
        throw_kind(py::str(t[1]), "from the generator", 2, "/gen/path");
    }

    py::object on_next_, on_throw_, on_close_, released_;
};

// Awaits each of `awaitables` in turn, then throws the C++ error `kind` (none when empty);
// returns the list of their results.
gl::Async await_then(py::list awaitables, std::string kind) {
    // The coroutine takes its arguments by value, so they live in its frame and outlast every
    // suspension. With an empty list nothing is awaited, and the result is an empty list unless
    // kind asks for an error.
    py::list results;
    for (std::size_t i = 0; i < awaitables.size(); ++i) {
        // The list item is first made a py::object, which holds its own reference. The awaitable
        // thus stays alive while the coroutine is suspended, even if the list is changed
        // meanwhile.
        py::object r = co_await py::object(awaitables[i]);
        results.append(r);
    }
    // The error comes only after every await has finished, so it tests a C++ exception thrown
    // after resumption. The collected results are lost in that case.
    if (!kind.empty()) throw_kind(kind, "after awaiting", 2, "/co/path");
    co_return results;
}

}  // namespace

ZYVRA_MODULE(_glue_testing, m) {

    // obj.name(*args[, keyword=value]) through call_method; the names are made per call
    // here, where a module makes them once.
    gl::def(
        m, "call_method",
        [](py::handle obj, const std::string& name, py::tuple args, py::object keyword,
           py::handle value) {
            // Each text sits in its own heap allocation, so its characters stay where they are
            // when the vector grows. Strings stored directly in the vector could move and leave
            // earlier Names with a stale pointer.
            static std::vector<std::unique_ptr<std::string>> texts;  // a Name keeps the text
            auto name_of = [](const std::string& text) {
                texts.push_back(std::make_unique<std::string>(text));
                return gl::Name(texts.back()->c_str());
            };
            const gl::Name method = name_of(name);
            // These handles are borrowed; args owns the objects and lives until the call is over.
            std::vector<py::handle> positional(args.begin(), args.end());
            // The arguments are expanded into a braced list, so their number must be known when
            // compiling. That is why the switch below picks a call by count instead of looping.
            auto call = [&](auto... a) {
                if (keyword.is_none()) return gl::call_method(obj, method, {a...});
                return gl::call_method(obj, method, {a...}, name_of(keyword.cast<std::string>()),
                                       value);
            };
            switch (positional.size()) {
                case 0: return call();
                case 1: return call(positional[0]);
                case 2: return call(positional[0], positional[1]);
                default:
                    return call(positional[0], positional[1], positional[2], positional[3],
                                positional[4], positional[5], positional[6], positional[7]);
            }
        },
        "obj.name(*args) or obj.name(*args, keyword=value).", py::arg("obj"), py::arg("name"),
        py::arg("args") = py::tuple(), py::arg("keyword") = py::none(),
        py::arg("value") = py::none());

    // json.dumps' text: None where the glue leaves it to json.dumps.
    gl::def(
        m, "json_text",
        [](py::handle value, int indent, py::object default_fn) -> py::object {
            // The hook stays empty when no default is given, so the glue can tell that case from a
            // default that returns None. The lambda holds default_fn by reference, which is enough
            // because json_text is called within this function.
            gl::JsonDefault hook;
            if (!default_fn.is_none()) hook = [&](py::handle obj) { return default_fn(obj); };
            const std::optional<std::string> text = gl::json_text(value, indent, hook);
            // An empty optional becomes None, which a test can tell from any JSON text: the value
            // None itself gives the text "null".
            if (!text) return py::none();
            return py::str(*text);
        },
        "json.dumps(value, indent=indent) or None; default(obj) for other objects.",
        py::arg("value"), py::arg("indent") = 4, py::arg("default") = py::none());

    // Errors: the same C++ exception through each way out of C++.
    gl::def(
        m, "raise_at_boundary",
        [](const std::string& kind, const std::string& message, int code, py::bytes path) {
            // path is taken as bytes and converted to a std::string byte for byte, so a file name
            // that is not valid UTF-8 can be tested too.
            throw_kind(kind, message, code, path);
        },
        "Throws the C++ error `kind` out of the function (pybind11's translators).",
        py::arg("kind"), py::arg("message") = "", py::arg("code") = 0,
        py::arg("path") = py::bytes());
    gl::def(
        m, "through_call_core",
        [](const std::string& kind, const std::string& message, int code, py::bytes path) {
            try {
                // The C++ error is thrown inside call_core, which is expected to bring it out as a
                // Python error. The exception is then returned instead of raised, so a test can
                // look at its type and attributes.
                gl::call_core([&] { throw_kind(kind, message, code, path); });
            } catch (py::error_already_set& e) {
                return caught(e);
            }
            // Reached only if call_core lets the error vanish. The py::object wrapper gives both
            // returns the same type, which the lambda's deduced return type requires.
            return py::object(py::none());
        },
        "The exception call_core raises for the C++ error `kind` (caught in C++).",
        py::arg("kind"), py::arg("message") = "", py::arg("code") = 0,
        py::arg("path") = py::bytes());
    gl::def(
        m, "through_set_python_error",
        [](const std::string& kind, const std::string& message, int code, py::bytes path) {
            try {
                // Throwing and catching on the spot is what gives std::current_exception()
                // something to hand over, as it works only while an exception is being handled.
                throw_kind(kind, message, code, path);
            } catch (...) {
                gl::set_python_error(std::current_exception());
            }
            // Constructing error_already_set takes over the pending Python error and clears it. It
            // has to come straight after set_python_error: returning with the error still set
            // would break the rule that a successful call leaves none pending.
            py::error_already_set e;
            return caught(e);
        },
        "The pending error set_python_error leaves for the C++ error `kind`.", py::arg("kind"),
        py::arg("message") = "", py::arg("code") = 0, py::arg("path") = py::bytes());
    gl::def(
        m, "call_core",
        [](py::object f) { return gl::call_core([&] { return f(); }); },
        "call_core(f): f() run through call_core.", py::arg("f"));
    // Here the callable returns a plain int instead of a Python object, so the test covers
    // call_core's handling of C++ values: 21 gives 42.
    gl::def(
        m, "call_core_value",
        [](int v) { return gl::call_core([v] { return v * 2; }); },
        "call_core on a C++ callable returning a value: 2 * v.", py::arg("v"));
    gl::def(
        m, "raise_os_error", [](int code, py::object path) { gl::raise_os_error(code, path); },
        "raise_os_error(code, path)", py::arg("code"), py::arg("path"));

    // The cache of Python objects.
    gl::def(
        m, "lazy", [](const std::string& dotted) { return gl::lazy(dotted.c_str()); },
        "lazy(dotted): the cached object at a dotted name.", py::arg("dotted"));
    gl::def(
        m, "lazy_object",
        [](const std::string& dotted) {
            // A Lazy at namespace scope, made here for the test: the same object as lazy().
            gl::Lazy l(dotted.c_str());
            // Resolves the name once, then asks again: is() compares identity, so an equal but
            // newly made object would count as a change.
            py::handle first = l.get();
            if (!l.get().is(first)) throw std::logic_error("Lazy changed its object");
            return first;
        },
        "The object a gl::Lazy of `dotted` resolves to.", py::arg("dotted"));

    // checked(): a C API result taken over, or its error raised.
    gl::def(
        m, "checked_item",
        [](py::object mapping, py::object key) {
            // PyObject_GetItem returns a new reference, or null with an error set. checked() deals
            // with both, so no reference count is handled here and a missing key surfaces as the
            // mapping's own error.
            return gl::checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
        },
        "mapping[key] through the C API and checked().", py::arg("mapping"), py::arg("key"));
    gl::def(
        m, "checked_null_without_error",
        []() {
            // The error is set by hand so that the null result comes with one pending, the state a
            // failing C API call leaves behind.
            PyErr_SetString(PyExc_LookupError, "set before the null result");
            return gl::checked(nullptr);
        },
        "checked(nullptr) with a pending LookupError.");

    // Generators.
    gl::def(
        m, "scripted",
        [](py::object on_next, py::object on_throw, py::object on_close, py::object released,
           const std::string& qualname) {
            // Ownership of the Scripted state passes to make_generator, so the moment released()
            // runs shows a test when the state is destroyed.
            return gl::make_generator(
                std::make_unique<Scripted>(on_next, on_throw, on_close, released), qualname);
        },
        "A generator whose steps are scripted by Python callables.", py::arg("on_next"),
        py::arg("on_throw") = py::none(), py::arg("on_close") = py::none(),
        py::arg("released") = py::none(), py::arg("qualname") = "scripted");
    gl::def(
        m, "countdown",
        [](int n, py::object result) {
            // The count is shared through a pointer because the lambda is not mutable and could
            // not change an int it held by value. Copies of the lambda would also go on with the
            // same count.
            auto left = std::make_shared<int>(n);
            return gl::make_generator(
                [left, result](py::handle) {
                    // For n = 2 the steps are: yield 2 and leave 1, yield 1 and leave 0, then
                    // finish with result. With n = 0 the first step already finishes. The sent
                    // value is ignored.
                    if (*left == 0) return gl::finish(result);
                    return gl::yield(py::int_((*left)--));
                },
                "countdown");
        },
        "countdown(n, result): yields n, n-1, ..., 1 and returns result (callable form).",
        py::arg("n"), py::arg("result") = py::none());

    // Numbers: Python integers as indices and sizes, plain numbers as exact doubles.
    gl::def(
        m, "as_index", [](py::object v) { return gl::as_index(v); }, "as_index(value)",
        py::arg("value"));
    // The argument is taken as a py::object, so pybind11 converts nothing beforehand and the glue
    // sees the caller's own type. A std::size_t parameter would have pybind11 accept or refuse
    // values by its own rules.
    gl::def(
        m, "as_size", [](py::object v) { return gl::as_size(v); }, "as_size(value)",
        py::arg("value"));
    gl::def(
        m, "exact_double",
        [](py::object v) -> py::object {
            // The optional is tested, not the number in it, so an exact 0.0 comes back as 0.0 and
            // only a refused value becomes None.
            const std::optional<double> d = gl::exact_double(v);
            if (!d) return py::none();
            return py::float_(*d);
        },
        "exact_double(value): the double, or None when the value is not a plain number held "
        "exactly.",
        py::arg("value"));

    // Both arguments reach the glue as the Python objects they are, so an int and a float rate
    // stay distinguishable there.
    gl::def(
        m, "window_length", [](py::object fs, py::object s) { return gl::window_length(fs, s); },
        "window_length(fs, seconds)", py::arg("fs"), py::arg("seconds"));

    // Python errors raised and recognised by modules without the C API.
    gl::def(
        m, "raise_system_exit", [](py::object code) { gl::raise_system_exit(code); },
        "raise_system_exit(code)", py::arg("code"));
    gl::def(
        m, "raise_import_error", [](const std::string& msg) { gl::raise_import_error(msg); },
        "raise_import_error(message)", py::arg("message"));
    gl::def(
        m, "import_name",
        [](const std::string& dotted, const std::string& name) {
            return gl::import_name(dotted.c_str(), name.c_str());
        },
        "import_name(dotted, name)", py::arg("dotted"), py::arg("name"));
    gl::def(
        m, "classify_error",
        [](py::object f) {
            // Which of the recognisers accept the error `f()` raises (None when it returns).
            try {
                // Only the error matters, so the value f() returns is dropped.
                f();
            } catch (py::error_already_set& e) {
                py::dict out;
                // Every recogniser is asked, as more than one may accept the same error: in Python
                // an OSError is also an Exception, while KeyboardInterrupt derives from
                // BaseException alone.
                out["exception"] = gl::is_exception(e);
                out["keyboard_interrupt"] = gl::is_keyboard_interrupt(e);
                out["type_error"] = gl::is_type_error(e);
                out["os_error"] = gl::is_os_error(e);
                return py::object(out);
            }
            return py::object(py::none());
        },
        "classify_error(f): the recognisers that accept the error f() raises.", py::arg("f"));

    gl::def(
        m, "print_values", [](py::object a, py::object b) { gl::print("values:", a, b); },
        "print_values(a, b): prints one line as the modules do.", py::arg("a"), py::arg("b"));

    // Coroutines.
    gl::def(
        m, "await_then",
        [](py::list awaitables, const std::string& kind) {
            // kind is a reference here but is copied into the coroutine's by-value parameter, so
            // the coroutine can be awaited long after this function has returned.
            return gl::make_coroutine(await_then(awaitables, kind), "await_then");
        },
        "A coroutine awaiting each awaitable, then throwing the C++ error `kind`.",
        py::arg("awaitables"), py::arg("kind") = "");
    // Passes an empty unique_ptr, so the outcome depends on make_generator's own handling of a
    // missing state and on no step of a script.
    gl::def(
        m, "generator_without_state",
        []() { return gl::make_generator(std::unique_ptr<gl::GeneratorState>(), "none"); },
        "make_generator given no state machine.");
}
