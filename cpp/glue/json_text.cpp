/*
 * Writes a Python value as JSON text by walking it recursively and appending to a single string.
 * Each kind of value has its own routine, and containers call back into the general one for their
 * items. A false result from any depth travels straight up and abandons the whole text, so the
 * caller sees either a complete result or none. Nesting depth is shared by containers and default
 * replacements, which bounds the recursion.
 */
#include "json_text.hpp"

#include <charconv>
#include <cstdint>
#include <span>
#include <zyvra/text/python_text.hpp>

namespace zyvra::glue {

namespace {

namespace zt = zyvra::text;

// Deeper than any state a session writes; a reference cycle reaches it at once, and json's
// own encoder then reports the cycle.
constexpr int kMaxNesting = 100;

// Good for one value. After a false result the text and the nesting count stay as they were at
// that point, so the writer must be dropped. It keeps a reference to the default function, which
// must outlive it.
class Writer {
  public:
    Writer(int indent, const JsonDefault& default_fn)
        : layout_(out_, indent), default_(default_fn) {}

    // Each returns false (no Python error set) where json.dumps must write the text instead.
    bool value(PyObject* o) {
        if (PyUnicode_Check(o)) return string(o);
        if (o == Py_None) {
            out_ += "null";
        } else if (o == Py_True) {
            out_ += "true";
        } else if (o == Py_False) {
            out_ += "false";
        } else if (PyLong_Check(o)) {
            return integer(o);
        } else if (PyFloat_Check(o)) {
            zt::append_json_float(out_, PyFloat_AS_DOUBLE(o));
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            return sequence(o);
        } else if (PyDict_CheckExact(o)) {
            return mapping(o);
        } else if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || !default_) {
            return false;
        } else {
            return replaced(o);
        }
        return true;
    }

    std::string take() { return std::move(out_); }

  private:
    bool string(PyObject* o) {
#if PY_VERSION_HEX < 0x030C0000
        // Before Python 3.12 a string could still be in a legacy form whose kind and data are not
        // valid until it is made ready.
        if (PyUnicode_READY(o) != 0) {
            PyErr_Clear();
            return false;
        }
#endif
        const void* data = PyUnicode_DATA(o);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
        // The kind is the width of each stored code point, set by the widest one in the string:
        // "é" is stored in one byte, "€" in two and an emoji in four.
        switch (PyUnicode_KIND(o)) {
            case PyUnicode_1BYTE_KIND:
                zt::append_json_string(out_, std::span(static_cast<const std::uint8_t*>(data), n));
                break;
            case PyUnicode_2BYTE_KIND:
                zt::append_json_string(out_, std::span(static_cast<const std::uint16_t*>(data), n));
                break;
            default:
                zt::append_json_string(out_, std::span(static_cast<const std::uint32_t*>(data), n));
        }
        return true;
    }

    // int.__repr__, which json uses for subclasses too.
    bool integer(PyObject* o) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is also a legal value, so only a pending error marks a failure. An int too large for
        // long long sets overflow and no error.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow == 0) {
            // The longest long long, -9223372036854775808, takes 20 characters.
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, res.ptr);
            return true;
        }
        // Beyond 64 bits; Python refuses ints of more digits than its limit, and so does
        // json then.
        py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
        if (!text) {
            PyErr_Clear();
            return false;
        }
        Py_ssize_t size = 0;
        const char* chars = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (chars == nullptr) {
            PyErr_Clear();
            return false;
        }
        out_.append(chars, static_cast<std::size_t>(size));
        return true;
    }

    // JSON keys are strings, so other accepted keys are written between quotes: 1 becomes "1" and
    // None becomes "null". Returning false after the opening quote does no harm, since the text is
    // then discarded.
    bool key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        out_ += '"';
        if (PyFloat_Check(k)) {
            zt::append_json_float(out_, PyFloat_AS_DOUBLE(k));
        } else if (k == Py_True) {
            out_ += "true";
        } else if (k == Py_False) {
            out_ += "false";
        } else if (k == Py_None) {
            out_ += "null";
        } else if (PyLong_Check(k)) {
            if (!integer(k)) return false;
        } else {
            return false;  // json raises TypeError for such a key
        }
        out_ += '"';
        return true;
    }

    bool sequence(PyObject* o) {
        const bool list = PyList_CheckExact(o);
        auto size = [&] { return list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o); };
        // Empty containers are written before the depth check, since they add no level and get no
        // line breaks.
        if (size() == 0) {
            out_ += "[]";
            return true;
        }
        // The count starts at 0, so 100 levels can be open at once and a non-empty container
        // inside the hundredth is refused.
        if (nesting_ >= kMaxNesting) return false;
        // Held, like each item, while anything runs that could drop it (a default method).
        const py::object held = py::reinterpret_borrow<py::object>(o);
        ++nesting_;
        layout_.open('[');
        // Read by position with the length read anew, as iterating a list does.
        for (Py_ssize_t i = 0; i < size(); ++i) {
            const py::object item = py::reinterpret_borrow<py::object>(
                list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            layout_.item();
            if (!value(item.ptr())) return false;
        }
        layout_.close(']');
        --nesting_;
        return true;
    }

    bool mapping(PyObject* o) {
        const Py_ssize_t size = PyDict_GET_SIZE(o);
        if (size == 0) {
            out_ += "{}";
            return true;
        }
        if (nesting_ >= kMaxNesting) return false;
        const py::object held = py::reinterpret_borrow<py::object>(o);
        ++nesting_;
        layout_.open('{');
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        // PyDict_Next lends its references and its position is meaningful only while the dict is
        // not resized. The pair is therefore held during the writing, and the size is checked
        // before the next call.
        while (PyDict_Next(o, &pos, &k, &v)) {
            const py::object key_held = py::reinterpret_borrow<py::object>(k);
            const py::object value_held = py::reinterpret_borrow<py::object>(v);
            layout_.item();
            if (!key(k)) return false;
            layout_.key_done();
            if (!value(v)) return false;
            // Iterating dict.items() raises once the size changes; json.dumps reports it.
            if (PyDict_GET_SIZE(o) != size) return false;
        }
        layout_.close('}');
        --nesting_;
        return true;
    }

    bool replaced(PyObject* o) {
        // Counting replacements as levels stops a default function that keeps returning objects
        // json cannot write, even though no bracket is opened for them.
        if (nesting_ >= kMaxNesting) return false;
        const py::object held = py::reinterpret_borrow<py::object>(o);
        py::object instead;
        try {
            instead = default_(held);
        } catch (py::error_already_set&) {
            return false;  // json.dumps raises the same error with its own context
        }
        ++nesting_;
        const bool ok = value(instead.ptr());
        --nesting_;
        return ok;
    }

    // Declared before layout_, which is constructed on it; members are initialized in this order.
    std::string out_;
    zt::JsonLayout layout_;
    const JsonDefault& default_;
    int nesting_ = 0;
};

}  // namespace

std::optional<std::string> json_text(py::handle value, int indent, const JsonDefault& default_fn) {
    Writer writer(indent, default_fn);
    if (!writer.value(value.ptr())) return std::nullopt;
    return writer.take();
}

}  // namespace zyvra::glue
