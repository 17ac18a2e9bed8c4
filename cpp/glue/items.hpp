// Items of Python sequences gathered into a list, as `out.append(data[p])` and
// `out.extend(items)` do, without Python-level indexing for lists and tuples: the strided
// histories of the sleep models' inputs pick a few hundred items per call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

namespace zyvra::glue {

namespace py = pybind11;

// Appends data[p] to `out` for each p of `positions` in turn. Items of a list or tuple within
// its length are taken as they are; anything else goes through data[p] (its __getitem__),
// with that call's errors.
void append_items(py::list& out, py::handle data, std::span<const std::int64_t> positions);

// A run of positions of one list or tuple: `count` positions from `first` on, `step` apart,
// each within its length.
struct ItemRun {
    py::handle data;
    std::int64_t first = 0, step = 1, count = 0;
};

// Whether gather_items reads x directly (an exact list or tuple).
bool gatherable(py::handle x);

// A new list of the items at every position of every run in turn: one list of the final
// length, filled in place. Every run's data must be gatherable; a position outside it raises
// IndexError.
py::list gather_items(std::span<const ItemRun> runs);

// out.extend(items): a list or tuple is copied in one step, any other iterable through
// list.extend, with its errors ("'int' object is not iterable").
void extend_list(py::list& out, py::handle items);

}  // namespace zyvra::glue
