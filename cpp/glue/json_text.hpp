// The text json.dumps(value, indent=indent) writes, its other arguments at their defaults
// (ensure_ascii, NaN and Infinity allowed, keys in insertion order), made here rather than by
// the json module's pure-Python encoder, which json.dumps runs whenever an indent is given:
// about 25 us for a session's few states, which a session rewrites every second.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace zyvra::glue {

namespace py = pybind11;

// An encoder's default(obj): what to write in place of an object json cannot write itself.
using JsonDefault = std::function<py::object(py::handle)>;

// The text, for values made of dicts, lists, tuples, str, int, float, True, False and None
// (subclasses of str, int and float written as json writes them: as their base type). An
// object of any other type goes to `default_fn`, and its result is written in its place.
//
// nullopt, with no Python error left set, wherever the text might differ from json.dumps'
// or json.dumps would raise: a subclass of dict, list or tuple (which may order or iterate
// its items its own way), a key json refuses, nesting deeper than 100 levels (a reference
// cycle among them), a dict that changes size while it is written, no default_fn or one
// that raises. The caller then runs json.dumps itself, for its text or its error.
std::optional<std::string> json_text(py::handle value, int indent,
                                     const JsonDefault& default_fn = {});

}  // namespace zyvra::glue
