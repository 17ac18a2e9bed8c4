/*
 * Provides a Python generator type whose body is a C++ GeneratorState rather than a Python frame.
 * Iteration and send() go through gen_send, and throw() through gen_throw; both use run_step to
 * advance the body and turn its Step or C++ exception into the interpreter's protocol. The state
 * field guards each entry against re-entry and decides what a call means before the first step or
 * after the end. Every ending passes through finish_generator, which destroys the body once.
 * make_generator builds the object from a state machine or from plain callables.
 */
#include "generator.hpp"

#include <stdexcept>

#include "callables.hpp"
#include "coroutine.hpp"
#include "errors.hpp"
#include "iteration.hpp"

namespace zyvra::glue {

namespace {

using namespace detail;

// A generator starts kCreated, is kRunning during a step or a close, and returns to kSuspended
// after a yield. kDone is final.
enum class State { kCreated, kSuspended, kRunning, kDone };

struct GeneratorObject {
    PyObject_HEAD
    GeneratorState* body;  // owned; null once finished
    PyObject* qualname;    // str (strong)
    State state;
};

// Marks the generator finished and drops its state, keeping any pending error (the state's
// destructor releases Python objects, which may run code).
void finish_generator(GeneratorObject* self) {
    // Marked done, and below detached from the body before the delete, so code run by the
    // destructor that calls back in finds a finished generator.
    self->state = State::kDone;
    if (!self->body) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    delete std::exchange(self->body, nullptr);
    PyErr_Restore(t, v, tb);
}

// Runs `run` (a call into the state machine) as one step of the generator: returns the
// yielded object, or null with StopIteration or the step's error set.
template <typename Run>
PyObject* run_step(GeneratorObject* self, Run&& run) {
    // Set before the body runs, so a send, throw or close made from inside it is refused.
    self->state = State::kRunning;
    try {
        Step s = run(*self->body);
        if (!s.finished) {
            self->state = State::kSuspended;
            // A Step without a value yields None. The caller receives the reference.
            return (s.value ? std::move(s.value) : py::none()).release().ptr();
        }
        // The body goes first, so its destructor runs before StopIteration is set; the return
        // value is held by `s` and outlives it.
        finish_generator(self);
        set_stop_iteration(s.value);
        return nullptr;
    } catch (...) {
        set_python_error(std::current_exception());
        finish_generator(self);
        // Comes last, on the error finish_generator has put back. A StopIteration escaping the
        // body would look to the caller like a normal end of iteration.
        replace_leaked_stop_iteration("generator raised StopIteration");
        return nullptr;
    }
}

bool refuse_running(GeneratorObject* self) {
    if (self->state != State::kRunning) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

PyObject* gen_send(PyObject* obj, PyObject* value) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    if (refuse_running(self)) return nullptr;
    // A finished generator has no body to run; each further call raises a bare StopIteration.
    if (self->state == State::kDone) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // No yield is waiting to receive the value yet. The state stays kCreated, so a later
    // send(None) still starts the generator.
    if (self->state == State::kCreated && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    return run_step(self, [value](GeneratorState& b) { return b.next(value); });
}

PyObject* gen_iternext(PyObject* obj) { return gen_send(obj, Py_None); }

// The arguments are turned into an exception first; if that fails, the generator is left as it
// was.
PyObject* gen_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    py::object exc = thrown_exception(args, nargs);
    if (!exc) return nullptr;
    if (refuse_running(self)) return nullptr;
    if (self->state != State::kSuspended) {
        // Not started (the body never runs) or already finished: the exception comes
        // straight back out.
        finish_generator(self);
        restore_error(exc);
        return nullptr;
    }
    return run_step(self, [&exc](GeneratorState& b) { return b.thrown(exc); });
}

// A generator that never started is finished without calling closed(), and closing a finished one
// does nothing, so close() can be repeated.
PyObject* gen_close(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    if (refuse_running(self)) return nullptr;
    if (self->state != State::kSuspended) {
        finish_generator(self);
        Py_RETURN_NONE;
    }
    self->state = State::kRunning;
    try {
        self->body->closed();
    } catch (...) {
        set_python_error(std::current_exception());
        // finish_generator keeps the pending error, so it can still be matched below:
        // GeneratorExit gives None, while a ValueError reaches the caller.
        finish_generator(self);
        // Ending with GeneratorExit or StopIteration is what close() asks for.
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    finish_generator(self);
    Py_RETURN_NONE;
}

PyObject* gen_repr(PyObject* obj) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    return PyUnicode_FromFormat("<generator object %U at %p>", self->qualname, obj);
}

PyObject* get_qualname(PyObject* obj, void*) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    Py_INCREF(self->qualname);
    return self->qualname;
}

// The part after the last dot, searched from the right: in "Reader.rows" the dot is at 6 and the
// length is 11, so characters 7 to 11 give "rows". Without a dot the whole name is returned.
PyObject* get_name(PyObject* obj, void*) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    Py_ssize_t n = PyUnicode_GetLength(self->qualname);
    Py_ssize_t dot = PyUnicode_FindChar(self->qualname, '.', 0, n, -1);
    if (dot < 0) return get_qualname(obj, nullptr);
    return PyUnicode_Substring(self->qualname, dot + 1, n);
}

PyObject* get_running(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<GeneratorObject*>(obj)->state == State::kRunning);
}

// False before the first step and after the end, as gi_running is too.
PyObject* get_suspended(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<GeneratorObject*>(obj)->state ==
                           State::kSuspended);
}

// A generator dropped while suspended is closed, as the interpreter closes its own, so the
// state releases what it holds; an error of that close is reported as unraisable.
void gen_finalize(PyObject* obj) {
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    if (self->state != State::kSuspended) return;
    PyObject *t, *v, *tb;
    // An object can be dropped while an exception is on its way out; that error is set aside so
    // the close neither sees nor replaces it.
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = gen_close(obj, nullptr);
    if (!r)
        PyErr_WriteUnraisable(obj);
    else
        Py_DECREF(r);
    PyErr_Restore(t, v, tb);
}

void gen_dealloc(PyObject* obj) {
    // The finalizer needs a whole object, so it runs before anything is released. If it stored a
    // new reference, the object lives on and nothing is freed.
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    auto* self = reinterpret_cast<GeneratorObject*>(obj);
    // Still needed after the finalizer, which skips a generator that never started and so leaves
    // its body in place.
    finish_generator(self);
    Py_CLEAR(self->qualname);
    PyTypeObject* tp = Py_TYPE(obj);
    tp->tp_free(obj);
    // An instance of a heap type holds a reference to its type. `tp` is read before the free
    // because `obj` is gone by now.
    Py_DECREF(tp);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise "
     "StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)),
     METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next "
     "yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef gen_getset[] = {
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot gen_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
                           {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
                           {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
                           {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                           {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
                           {Py_tp_methods, gen_methods},
                           {Py_tp_getset, gen_getset},
                           {0, nullptr}};

// Without the garbage collection flag, instances are allocated by PyObject_New and need no
// tracking. Without the base type flag, Python code cannot subclass the type.
PyType_Spec gen_spec = {"zyvratoolkit.generator", sizeof(GeneratorObject), 0,
                        Py_TPFLAGS_DEFAULT, gen_slots};

PyTypeObject* generator_type() {
    // One type per extension module, made on first use and kept for the process (a type
    // created here is never torn down, so re-running a module's initialisation reuses it).
    static PyTypeObject* type = nullptr;
    if (!type) {
        py::object t = py::reinterpret_steal<py::object>(PyType_FromSpec(&gen_spec));
        if (!t) throw py::error_already_set();
        // Makes isinstance(g, collections.abc.Generator) true. `type` is set only after this
        // succeeds, so a failure here leaves it null and the next call tries again.
        lazy("collections.abc.Generator").attr("register")(t);
        type = reinterpret_cast<PyTypeObject*>(t.release().ptr());
    }
    return type;
}

// GeneratorState from callables.
class FunctionState : public GeneratorState {
public:
    FunctionState(std::function<Step(py::handle)> next,
                  std::function<Step(const py::object&)> thrown, std::function<void()> closed)
        : next_(std::move(next)), thrown_(std::move(thrown)), closed_(std::move(closed)) {}

    // `next` is the one callable that must be given: calling an empty std::function throws, which
    // run_step turns into a Python error.
    Step next(py::handle sent) override { return next_(sent); }
    Step thrown(const py::object& exc) override {
        // Without a handler the exception comes back out of throw() and ends the generator.
        return thrown_ ? thrown_(exc) : GeneratorState::thrown(exc);
    }
    void closed() override {
        // Without a handler close() simply succeeds, and the body is then destroyed.
        if (closed_) closed_();
    }

private:
    std::function<Step(py::handle)> next_;
    std::function<Step(const py::object&)> thrown_;
    std::function<void()> closed_;
};

}  // namespace

// The default for a body that handles no exceptions: it raises `exc` again and never returns a
// Step.
Step GeneratorState::thrown(const py::object& exc) { raise_instance(exc); }

py::object make_generator(std::unique_ptr<GeneratorState> state, const std::string& qualname) {
    if (!state) throw std::invalid_argument("make_generator needs a state machine");
    // The type and the name are made before the object because either can throw; `state` still
    // owns the body then.
    PyTypeObject* type = generator_type();
    py::str name(qualname);
    auto* gen = PyObject_New(GeneratorObject, type);
    if (!gen) throw py::error_already_set();
    // Ownership passes only once the allocation has succeeded. PyObject_New leaves these fields
    // uninitialised, so all three are set before the object can be used or released.
    gen->body = state.release();
    gen->qualname = name.release().ptr();
    gen->state = State::kCreated;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(gen));
}

// The callables, and whatever they capture, live until the generator finishes or is dropped.
py::object make_generator(std::function<Step(py::handle)> next, const std::string& qualname,
                          std::function<Step(const py::object&)> thrown,
                          std::function<void()> closed) {
    return make_generator(
        std::make_unique<FunctionState>(std::move(next), std::move(thrown), std::move(closed)),
        qualname);
}

}  // namespace zyvra::glue
