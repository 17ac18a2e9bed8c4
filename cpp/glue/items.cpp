/*
 * Copies items of Python sequences into lists, reading exact lists and tuples straight from their
 * storage. Where other objects are accepted, they go through the ordinary Python protocol, so
 * their own methods and errors apply. Building a new list from runs is stricter: it takes exact
 * lists and tuples only and counts the items first, so the result is allocated once.
 */
#include "items.hpp"

namespace zyvra::glue {

void append_items(py::list& out, py::handle data, std::span<const std::int64_t> positions) {
    PyObject* seq = data.ptr();
    const bool list = PyList_CheckExact(seq), tuple = PyTuple_CheckExact(seq);
    for (std::int64_t p : positions) {
        PyObject* item = nullptr;
        // Appending runs no Python code, so an exact list keeps its length while we read it.
        if (list && p >= 0 && p < PyList_GET_SIZE(seq)) {
            item = PyList_GET_ITEM(seq, p);
        } else if (tuple && p >= 0 && p < PyTuple_GET_SIZE(seq)) {
            item = PyTuple_GET_ITEM(seq, p);
        }
        if (item) {
            // PyList_Append takes its own reference, so the borrowed item needs no increment.
            if (PyList_Append(out.ptr(), item) != 0) throw py::error_already_set();
            continue;
        }
        py::object key = py::int_(p);
        py::object got = py::reinterpret_steal<py::object>(PyObject_GetItem(seq, key.ptr()));
        if (!got) throw py::error_already_set();
        if (PyList_Append(out.ptr(), got.ptr()) != 0) throw py::error_already_set();
    }
}

bool gatherable(py::handle x) { return PyList_CheckExact(x.ptr()) || PyTuple_CheckExact(x.ptr()); }

py::list gather_items(std::span<const ItemRun> runs) {
    Py_ssize_t total = 0;
    for (const ItemRun& r : runs) total += static_cast<Py_ssize_t>(r.count);
    // The new list has empty slots until the loops fill them, so the counts summed above must
    // match the items stored below.
    py::list out(total);
    Py_ssize_t at = 0;
    for (const ItemRun& r : runs) {
        PyObject* seq = r.data.ptr();
        const bool list = PyList_CheckExact(seq);
        if (!list && !PyTuple_CheckExact(seq))
            throw py::type_error("gather_items: not a list or tuple");
        const Py_ssize_t size = list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        PyObject** items = list ? reinterpret_cast<PyListObject*>(seq)->ob_item
                                : reinterpret_cast<PyTupleObject*>(seq)->ob_item;
        for (std::int64_t j = 0; j < r.count; ++j) {
            // With first 10, step 5 and count 3 this reads 10, 15 and 20. A negative position is
            // an error here and does not count from the end.
            const std::int64_t p = r.first + j * r.step;
            if (p < 0 || p >= size) throw py::index_error("list index out of range");
            PyObject* item = items[p];
            // PyList_SET_ITEM steals a reference while the source keeps its own, so one is added
            // first.
            Py_INCREF(item);
            PyList_SET_ITEM(out.ptr(), at++, item);
        }
    }
    return out;
}

void extend_list(py::list& out, py::handle items) {
    PyObject* seq = items.ptr();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PyList_GET_SIZE(out.ptr());
        // Assigning to the empty slice at the end inserts all the items there and replaces none.
        if (PyList_SetSlice(out.ptr(), n, n, seq) != 0) throw py::error_already_set();
        return;
    }
    out.attr("extend")(items);
}

}  // namespace zyvra::glue
