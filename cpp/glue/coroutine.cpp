#include "coroutine.hpp"

#include "errors.hpp"
#include "iteration.hpp"

namespace zyvra::glue {

namespace {

using namespace detail;

enum class State { kCreated, kSuspended, kRunning, kDone };

struct CoroutineObject {
    PyObject_HEAD
    Async::handle_type handle;
    PyObject* sub;       // iterator of the awaitable under way (strong), or null
    PyObject* qualname;  // str (strong)
    State state;
};

// One step's input: a value to send, or an exception instance to throw (exactly one set).
struct Outcome {
    py::object value;
    py::object error;
};

bool is_instance_of(const py::object& exc, PyObject* type) {
    return exc && PyErr_GivenExceptionMatches(exc.ptr(), type);
}

// The iterator that `await awaitable` steps through, as the interpreter finds it; sets a
// TypeError (and returns null) for an object that cannot be awaited.
PyObject* awaitable_iter(PyObject* aw) {
    if (PyCoro_CheckExact(aw) || PyGen_CheckExact(aw)) {
        Py_INCREF(aw);
        return aw;
    }
    PyTypeObject* t = Py_TYPE(aw);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(aw);
        if (!it) return nullptr;
        if (PyCoro_CheckExact(it) || !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned %s",
                         PyCoro_CheckExact(it) ? "a coroutine"
                                               : "non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 t->tp_name);
    return nullptr;
}

// Result of forwarding one outcome to the awaited iterator.
enum class SubResult { kYielded, kFinished };

// Sends or throws into `sub` as `yield from` does. On kYielded `out` holds the yielded
// object; on kFinished `o` has been replaced by what the awaitable ended with.
SubResult forward(PyObject* sub, Outcome& o, py::object& out) {
    if (o.error) {
        if (is_instance_of(o.error, PyExc_GeneratorExit)) {
            // close() the awaited object, then let GeneratorExit reach the body.
            PyObject* close = PyObject_GetAttrString(sub, "close");
            if (!close) {
                PyErr_Clear();
                return SubResult::kFinished;
            }
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) o.error = fetch_error();
            Py_XDECREF(r);
            return SubResult::kFinished;
        }
        PyObject* thrower = PyObject_GetAttrString(sub, "throw");
        if (!thrower) {
            PyErr_Clear();  // no throw(): the exception goes straight to the body
            return SubResult::kFinished;
        }
        PyObject* r = PyObject_CallOneArg(thrower, o.error.ptr());
        Py_DECREF(thrower);
        if (r) {
            out = py::reinterpret_steal<py::object>(r);
            return SubResult::kYielded;
        }
    } else {
        PyObject* r = nullptr;
#if PY_VERSION_HEX >= 0x030A0000
        PySendResult sr = PyIter_Send(sub, o.value.ptr(), &r);
        if (sr == PYGEN_NEXT) {
            out = py::reinterpret_steal<py::object>(r);
            return SubResult::kYielded;
        }
        if (sr == PYGEN_RETURN) {
            o.value = py::reinterpret_steal<py::object>(r);
            o.error = py::object();
            return SubResult::kFinished;
        }
#else
        if (o.value.is_none() && PyIter_Check(sub))
            r = Py_TYPE(sub)->tp_iternext(sub);
        else
            r = PyObject_CallMethod(sub, "send", "O", o.value.ptr());
        if (r) {
            out = py::reinterpret_steal<py::object>(r);
            return SubResult::kYielded;
        }
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject* v = nullptr;
            if (PyErr_Occurred()) {
                PyObject *t, *tb;
                PyErr_Fetch(&t, &v, &tb);
                PyErr_NormalizeException(&t, &v, &tb);
                PyObject* inner = v ? PyObject_GetAttrString(v, "value") : nullptr;
                Py_XDECREF(t);
                Py_XDECREF(tb);
                Py_XDECREF(v);
                v = inner;
            }
            o.value = v ? py::reinterpret_steal<py::object>(v) : py::none();
            o.error = py::object();
            return SubResult::kFinished;
        }
#endif
    }
    // Ended with an exception (a StopIteration here carries the awaitable's return value).
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        py::object stop = fetch_error();
        o.value = stop.attr("value");
        o.error = py::object();
        return SubResult::kFinished;
    }
    o.error = fetch_error();
    o.value = py::object();
    return SubResult::kFinished;
}

// Converts the body's escaped C++ exception into the pending Python error.
void set_error_from(std::exception_ptr e) {
    set_python_error(e);
    // As for native coroutines: a StopIteration leaking out of the body must not look
    // like an ordinary return.
    replace_leaked_stop_iteration("coroutine raised StopIteration");
}

void finish(CoroutineObject* self) {
    self->state = State::kDone;
    Py_CLEAR(self->sub);
}

// Runs the coroutine with one outcome until it suspends on an awaitable that yields
// (returns the yielded object) or ends (returns null with StopIteration or the error set).
PyObject* step(CoroutineObject* self, Outcome o) {
    if (self->state == State::kRunning) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state == State::kDone) {
        if (o.error) {
            restore_error(o.error);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return nullptr;
    }
    if (self->state == State::kCreated) {
        if (o.error) {
            // Thrown in before the first step: the body never runs.
            self->handle.destroy();
            self->handle = {};
            finish(self);
            restore_error(o.error);
            return nullptr;
        }
        if (!o.value.is_none()) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
    }
    self->state = State::kRunning;
    try {
        for (;;) {
            if (self->sub) {
                py::object yielded;
                if (forward(self->sub, o, yielded) == SubResult::kYielded) {
                    self->state = State::kSuspended;
                    return yielded.release().ptr();
                }
                Py_CLEAR(self->sub);
            }
            auto& promise = self->handle.promise();
            promise.sent = std::move(o.value);
            promise.thrown = std::move(o.error);
            self->handle.resume();
            if (self->handle.done()) {
                finish(self);
                if (promise.error) {
                    std::exception_ptr e = std::exchange(promise.error, nullptr);
                    set_error_from(e);
                } else {
                    set_stop_iteration(promise.result);
                }
                promise.result = py::object();
                return nullptr;
            }
            py::object aw = std::move(promise.pending);
            PyObject* it = aw ? awaitable_iter(aw.ptr()) : nullptr;
            if (!aw) PyErr_SetString(PyExc_SystemError, "coroutine suspended without awaitable");
            if (it) {
                self->sub = it;
                o.value = py::none();
                o.error = py::object();
            } else {
                o.value = py::object();
                o.error = fetch_error();  // raised at the co_await, as `await` raises it
            }
        }
    } catch (...) {
        // Only the driver's own bookkeeping can get here (e.g. memory exhaustion).
        finish(self);
        set_error_from(std::current_exception());
        return nullptr;
    }
}

PyObject* co_send(PyObject* self, PyObject* value) {
    return step(reinterpret_cast<CoroutineObject*>(self),
                Outcome{py::reinterpret_borrow<py::object>(value), py::object()});
}

PyObject* co_iternext(PyObject* self) {
    return step(reinterpret_cast<CoroutineObject*>(self), Outcome{py::none(), py::object()});
}

// throw(value) or the legacy throw(type[, value[, traceback]]).
PyObject* co_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    py::object exc = thrown_exception(args, nargs);
    if (!exc) return nullptr;
    return step(reinterpret_cast<CoroutineObject*>(self), Outcome{py::object(), exc});
}

PyObject* co_close(PyObject* self, PyObject*) {
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    if (co->state == State::kDone) Py_RETURN_NONE;
    if (co->state == State::kCreated) {
        co->handle.destroy();
        co->handle = {};
        finish(co);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* r = step(co, Outcome{py::object(), py::reinterpret_steal<py::object>(exit)});
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* am_await_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* co_repr(PyObject* self) {
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", co->qualname, self);
}

PyObject* get_qualname(PyObject* self, void*) {
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    Py_INCREF(co->qualname);
    return co->qualname;
}

PyObject* get_name(PyObject* self, void*) {
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    Py_ssize_t n = PyUnicode_GetLength(co->qualname);
    Py_ssize_t dot = PyUnicode_FindChar(co->qualname, '.', 0, n, -1);
    if (dot < 0) return get_qualname(self, nullptr);
    return PyUnicode_Substring(co->qualname, dot + 1, n);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroutineObject*>(self)->state == State::kRunning);
}

PyObject* get_await(PyObject* self, void*) {
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    PyObject* r = co->sub ? co->sub : Py_None;
    Py_INCREF(r);
    return r;
}

// A coroutine dropped before it finished is closed, as the interpreter closes its own:
// GeneratorExit reaches the awaited object and the body, so cleanup code runs.
void co_finalize(PyObject* self) {
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    if (co->state != State::kSuspended) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = co_close(self, nullptr);
    if (!r)
        PyErr_WriteUnraisable(self);
    else
        Py_DECREF(r);
    PyErr_Restore(t, v, tb);
}

void co_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    auto* co = reinterpret_cast<CoroutineObject*>(self);
    if (co->handle) {
        try {
            co->handle.destroy();
        } catch (...) {
        }
        co->handle = {};
    }
    Py_CLEAR(co->sub);
    Py_CLEAR(co->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef co_methods[] = {
    {"send", co_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(co_throw)),
     METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return "
     "next iterated value or raise StopIteration."},
    {"close", co_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef co_getset[] = {
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot co_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(co_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(co_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(co_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(co_iternext)},
    {Py_am_await, reinterpret_cast<void*>(am_await_self)},
    {Py_tp_methods, co_methods},
    {Py_tp_getset, co_getset},
    {0, nullptr}};

PyType_Spec co_spec = {"zyvratoolkit.coroutine", sizeof(CoroutineObject), 0,
                       Py_TPFLAGS_DEFAULT, co_slots};

PyTypeObject* coroutine_type() {
    // One type per extension module, made on first use and kept for the process (a type
    // created here is never torn down, so re-running a module's initialisation reuses it).
    static PyTypeObject* type = nullptr;
    if (!type) {
        PyObject* t = PyType_FromSpec(&co_spec);
        if (!t) throw py::error_already_set();
        type = reinterpret_cast<PyTypeObject*>(t);
    }
    return type;
}

}  // namespace

py::object Async::Awaiter::await_resume() {
    if (promise->thrown) {
        py::object exc = std::move(promise->thrown);
        promise->sent = py::object();
        raise_instance(exc);
    }
    py::object v = std::move(promise->sent);
    return v ? v : py::none();
}

void raise_instance(const py::handle& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object make_coroutine(Async body, const std::string& qualname) {
    PyTypeObject* type = coroutine_type();
    py::str name(qualname);
    auto* co = PyObject_New(CoroutineObject, type);
    if (!co) throw py::error_already_set();
    co->handle = body.release();
    co->sub = nullptr;
    co->qualname = name.release().ptr();
    co->state = State::kCreated;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(co));
}

py::object current_exception_object() {
    set_error_from(std::current_exception());
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    return fetch_error();
}

py::object sleep(double seconds) { return py::module_::import("asyncio").attr("sleep")(seconds); }

}  // namespace zyvra::glue
