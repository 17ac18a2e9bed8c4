// Python objects a module calls again and again (numpy.clip, os.fsencode, an exception
// type), found once and kept for the life of the process.
//
//     gl::lazy("os.path.join")(a, b)
//
// resolves the dotted name the first time it is asked for (importing the modules on the
// way, submodules that their package has not imported included) and hands out the same
// object from then on. The objects are never released, so a cached callable stays valid
// after a module's initialisation runs again and while the interpreter shuts down.
//
// A cached object is the one found at first use: code that must honour a later
// replacement of the name (a test's monkeypatch of a module attribute) looks it up at call
// time instead.
//
// For a name used on a hot path, a namespace-scope `constinit gl::Lazy` skips the lookup
// by name after the first call. (A function-local `static py::handle h = gl::lazy(...)`
// can deadlock: its initialisation guard is held while the import may let another thread
// take the GIL and wait for the same guard.)
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace zyvra::glue {

namespace py = pybind11;

// The object at `dotted` ("package.module.attribute..."), cached. A failure to import or
// to find an attribute raises the Python error (ModuleNotFoundError, AttributeError) and
// caches nothing, so a later call tries again.
py::handle lazy(const char* dotted);

class Lazy {
public:
    explicit constexpr Lazy(const char* dotted) : dotted_(dotted) {}

    py::handle get() const {
        if (!object_) object_ = lazy(dotted_).ptr();
        return object_;
    }

    template <typename... Args>
    py::object operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }

private:
    const char* dotted_;
    mutable PyObject* object_ = nullptr;
};

// f(*args, **kwargs) for a daemon thread that may still be blocked in it (network I/O) when
// the interpreter starts to finalise. Python 3.11 ends such a thread with pthread_exit as soon
// as it wants the GIL back; the unwinding would run the C++ handlers and destructors of the
// frames above the call, and they would touch Python objects the interpreter is tearing down
// (a fatal error or a crash at exit). Instead the thread stays in the call, touching nothing,
// until the process ends, as later Pythons do with such threads themselves. Errors of the
// call are raised as usual.
py::object call_outliving_interpreter(py::handle f, py::handle args, py::handle kwargs);

// A name (an attribute, a key) looked up again and again on a hot path, made once as an
// interned string and kept for the life of the process. A name handed over as C text
// (obj.attr("index")) is made anew for every lookup, which hashes it again and misses the
// interpreter's cache of type attributes: 0.3 to 0.6 us a lookup.
//
//     constinit gl::Name kIndex("index");
//     obj.attr(kIndex);  mapping[kIndex.get()];
class Name {
public:
    explicit constexpr Name(const char* text) : text_(text) {}

    py::handle get() const {
        if (!object_) object_ = intern(text_);
        return object_;
    }
    operator py::handle() const { return get(); }

private:
    static PyObject* intern(const char* text);

    const char* text_;
    mutable PyObject* object_ = nullptr;
};

// obj.name(*args) and obj.name(*args, keyword=value), the method found as obj.name finds it
// (an instance's own binding first), called as the interpreter calls a method: no bound
// method, argument tuple or keyword dictionary is made, where obj.attr("name")(...) makes all
// three (about a microsecond, more on a tick's cold caches). At most 7 arguments.
py::object call_method(py::handle obj, const Name& name,
                       std::initializer_list<py::handle> args = {});
py::object call_method(py::handle obj, const Name& name, std::initializer_list<py::handle> args,
                       const Name& keyword, py::handle value);

}  // namespace zyvra::glue
