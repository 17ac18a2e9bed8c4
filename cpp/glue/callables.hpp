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

}  // namespace zyvra::glue
