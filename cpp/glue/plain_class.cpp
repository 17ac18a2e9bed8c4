/*
 * Decides when an instance's attributes may be read and written straight in its __dict__, and does
 * the reading and writing. PlainClass records the method bindings and state names it is given;
 * InstanceState asks it once, at construction, whether the object is admitted, and keeps to the
 * dict path or the attribute protocol from then on. The recursion guard and the sequence view
 * stand apart from these two and share no state with them.
 */
#include "plain_class.hpp"

namespace zyvra::glue {

namespace {

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// The value of `key` in the type's own namespace, borrowed; null when absent.
PyObject* own_attribute(PyTypeObject* tp, PyObject* key) {
    // Looks in this type's dict alone, so an inherited binding counts as absent. Null means either
    // missing or failed, and the error indicator separates the two.
    PyObject* v = PyDict_GetItemWithError(tp->tp_dict, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool version_tagged(PyTypeObject* tp) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    // Tag 0 means none is assigned, and plain_version_ also starts at 0, so accepting 0 would pass
    // a class that was never checked.
    return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0;
#else
    (void)tp;
    return false;
#endif
}

}  // namespace

PlainClass::PlainClass(py::handle cls, std::initializer_list<const char*> methods,
                       std::initializer_list<const char*> state) {
    if (!PyType_Check(cls.ptr())) throw py::type_error("PlainClass needs a class");
    Py_INCREF(cls.ptr());
    type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (const char* m : methods) {
        PyObject* key = interned(m);
        PyObject* v = own_attribute(type_, key);
        if (!v) throw py::attribute_error(std::string("the class has no method ") + m);
        // plain() compares bindings by pointer; holding a reference keeps a replaced method's
        // address from being reused by another object.
        Py_INCREF(v);
        methods_.emplace_back(key, v);
    }
    for (const char* s : state) state_.push_back(interned(s));
}

bool PlainClass::plain() {
    PyTypeObject* tp = type_;
    // A class that defines or inherits a Python-level __getattribute__, __getattr__ or __setattr__
    // has other functions in these slots.
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr)
        return false;
    const bool tagged = version_tagged(tp);
    // Only a positive answer is remembered: a class found not plain is examined in full at the
    // next call.
    if (tagged && plain_version_ == tp->tp_version_tag) return true;
    for (const auto& [key, bound] : methods_)
        if (own_attribute(tp, key) != bound) return false;
    // A data descriptor (a property, a slot, anything with __set__) of a state name anywhere
    // in the MRO takes precedence over the instance __dict__ for reads and writes. A plain
    // class value of that name does not: the instance's own value shadows it, and get() falls
    // back to getattr when the instance has none.
    PyObject* mro = tp->tp_mro;
    const Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        for (PyObject* key : state_)
            if (PyObject* v = own_attribute(base, key); v && Py_TYPE(v)->tp_descr_set)
                return false;
    }
    if (tagged) plain_version_ = tp->tp_version_tag;
    return true;
}

py::object InstanceState::dict_of(py::handle obj) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

InstanceState::InstanceState(py::handle obj, PlainClass* cls) : self_(obj) {
    // A null cls, a subclass instance or a changed class leaves dict_ empty, and that emptiness is
    // what sends get and set through the attribute protocol.
    if (cls && cls->admits(obj)) dict_ = dict_of(obj);
}

py::handle InstanceState::peek(py::handle key) const {
    if (!dict_) return {};
    PyObject* v = PyDict_GetItemWithError(dict_.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object InstanceState::get(py::handle key) const {
    // peek lends its reference, which may end as soon as the dict entry is replaced, so the result
    // takes one of its own.
    if (py::handle v = peek(key)) return py::reinterpret_borrow<py::object>(v);
    return self_.attr(key);  // a class attribute, or AttributeError
}

void InstanceState::set(py::handle key, py::handle value) const {
    if (dict_) {
        if (PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    } else {
        if (PyObject_SetAttr(self_.ptr(), key.ptr(), value.ptr()) != 0)
            throw py::error_already_set();
    }
}

RecursionGuard::RecursionGuard(const char* where) {
    // Throwing from the constructor means the destructor never runs, so a refused entry is not
    // matched by a leave.
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

std::optional<SequenceView> SequenceView::of(py::handle x) {
    if (PyList_CheckExact(x.ptr()) || PyTuple_CheckExact(x.ptr())) return SequenceView(x);
    return std::nullopt;
}

std::size_t SequenceView::size() const {
    return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq_.ptr()));
}

py::handle SequenceView::operator[](std::size_t i) const {
    // The macro checks neither type nor bounds: of() guarantees an exact list or tuple, and the
    // caller must keep i below the current size().
    return PySequence_Fast_GET_ITEM(seq_.ptr(), static_cast<Py_ssize_t>(i));
}

}  // namespace zyvra::glue
