/*
 * Moves Python errors between the interpreter's pending state and owned exception objects,
 * following the rules of generators. An error is fetched as a normalized instance, can be held or
 * altered while nothing is pending, and is then restored. Replacing a leaked StopIteration is
 * built from those two steps. Functions that fail here leave a Python error set and do not throw.
 */
#include "iteration.hpp"

namespace zyvra::glue::detail {

py::object fetch_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A pending error may be only a type with a raw value; normalizing makes it a real instance,
    // which the traceback can be attached to.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // With no error pending the caller still gets an exception, a SystemError.
    if (!value) return py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_SystemError));
    return py::reinterpret_steal<py::object>(value);
}

void restore_error(const py::object& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void set_stop_iteration(const py::object& value) {
    if (!value || value.is_none()) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The instance is built explicitly so that a tuple stays one value. Given the bare tuple (1,
    // 2), the interpreter would unpack it into StopIteration(1, 2), whose value is 1.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!stop) return;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
}

py::object thrown_exception(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return py::object();
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return py::object();
    }
    py::object exc;
    if (PyExceptionClass_Check(typ)) {
        if (PyExceptionInstance_Check(val)) {
            exc = py::reinterpret_borrow<py::object>(val);
        } else {
            // A tuple supplies the constructor's arguments, so throw(ValueError, (1, 2)) makes
            // ValueError(1, 2); any other value is passed as the single argument.
            PyObject* made = val == Py_None ? PyObject_CallNoArgs(typ)
                             : PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
                                                  : PyObject_CallOneArg(typ, val);
            if (!made) return py::object();
            exc = py::reinterpret_steal<py::object>(made);
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "instance exception may not have a separate value");
            return py::object();
        }
        exc = py::reinterpret_borrow<py::object>(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %s",
                     Py_TYPE(typ)->tp_name);
        return py::object();
    }
    if (tb != Py_None) PyException_SetTraceback(exc.ptr(), tb);
    return exc;
}

// Needs a pending error; one that is not a StopIteration is left untouched.
void replace_leaked_stop_iteration(const char* message) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    py::object cause = fetch_error();
    PyErr_SetString(PyExc_RuntimeError, message);
    py::object err = fetch_error();
    // PyException_SetCause and PyException_SetContext each steal a reference, so each gets one of
    // its own.
    PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
    restore_error(err);
}

}  // namespace zyvra::glue::detail
