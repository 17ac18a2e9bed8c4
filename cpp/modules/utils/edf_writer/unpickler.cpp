// The unpickler of session archives: a security boundary. An archive's object entries are
// pickles, and a pickle may name any importable callable and call it; this unpickler admits
// the few globals numpy arrays and plain built-in values need and nothing else, and checks
// every numpy dtype a pickle's state update would change, since numpy's dtype state update
// bypasses the checks of numpy's own constructor.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "binding.hpp"
#include "edf_writer.hpp"
#include "errors.hpp"
#include "numbers.hpp"

namespace zyvra::edf_writer {

namespace gl = zyvra::glue;

namespace {

// Globals an archive's pickles may name: numpy's array reconstruction and plain containers.
py::dict allowed_globals() {
    py::dict allowed;
    py::module_ np = gl::import("numpy");
    py::object multiarray;
    try {
        multiarray = gl::import("numpy._core.multiarray");
    } catch (py::error_already_set&) {
        multiarray = gl::import("numpy.core.multiarray");
    }
    for (const char* mod : {"numpy.core.multiarray", "numpy._core.multiarray"}) {
        allowed[py::make_tuple(mod, "_reconstruct")] = multiarray.attr("_reconstruct");
        allowed[py::make_tuple(mod, "scalar")] = multiarray.attr("scalar");
    }
    allowed[py::make_tuple("numpy", "ndarray")] = np.attr("ndarray");
    allowed[py::make_tuple("numpy", "dtype")] = np.attr("dtype");
    py::module_ builtins = gl::import("builtins");
    for (const char* name : {"set", "frozenset", "complex", "bytearray", "slice", "range"})
        allowed[py::make_tuple("builtins", name)] = builtins.attr(name);
    allowed[py::make_tuple("collections", "OrderedDict")] =
        gl::import("collections").attr("OrderedDict");
    return allowed;
}

[[noreturn]] void refuse(const std::string& what) {
    py::set_error(gl::import("pickle").attr("UnpicklingError"),
                  ("the session archive holds " + what + "; refused").c_str());
    throw py::error_already_set();
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// Why numpy's own constructor would not build the dtype `d` as it stands (a phrase that
// follows "a numpy.dtype"), or "" when it would. A pickle's state update sets a dtype's
// fields, offsets, size and flags directly, past every check of the constructor: a field
// outside the item is then read (or written) outside the array's buffer, and an object
// field over plain bytes turns those bytes into an object pointer.
std::string dtype_problem(py::handle d) {
    py::module_ np = gl::import("numpy");
    const py::ssize_t itemsize = gl::as_index(d.attr("itemsize"));
    py::object names = d.attr("names");
    py::object subdtype = d.attr("subdtype");
    py::object rebuilt;
    try {
        if (!names.is_none()) {
            py::dict fields = d.attr("fields");
            py::list formats, offsets, titles;
            bool titled = false;
            for (py::handle name : names) {
                if (!fields.contains(name))
                    return "whose field name " + py::repr(name).cast<std::string>() +
                           " has no field";
                py::tuple entry = fields[name];
                py::object sub = entry[0];
                const py::ssize_t offset = gl::as_index(entry[1]);
                const py::ssize_t size = gl::as_index(sub.attr("itemsize"));
                if (offset < 0 || size > itemsize || offset > itemsize - size)
                    return "whose field " + py::repr(name).cast<std::string>() + " (offset " +
                           std::to_string(offset) + ", " + std::to_string(size) +
                           " bytes) lies outside its item of " + std::to_string(itemsize) +
                           " bytes";
                const std::string inner = dtype_problem(sub);
                if (!inner.empty()) return inner;
                formats.append(sub);
                offsets.append(entry[1]);
                titles.append(entry.size() > 2 ? py::object(entry[2]) : py::object(py::none()));
                titled = titled || entry.size() > 2;
            }
            py::dict layout;
            layout["names"] = py::list(names);
            layout["formats"] = formats;
            layout["offsets"] = offsets;
            layout["itemsize"] = itemsize;
            if (titled) layout["titles"] = titles;
            rebuilt = np.attr("dtype")(layout, py::arg("align") = d.attr("isalignedstruct"));
        } else if (!subdtype.is_none()) {
            py::tuple parts = subdtype;
            const std::string inner = dtype_problem(parts[0]);
            if (!inner.empty()) return inner;
            rebuilt = np.attr("dtype")(py::make_tuple(parts[0], parts[1]));
        } else {
            rebuilt = np.attr("dtype")(d.attr("str"));
        }
    } catch (py::error_already_set& e) {
        if (!gl::is_exception(e)) throw;
        return "that numpy refuses to build (" + text_of(e.value()) + ")";
    }
    // Same fields, offsets and size (dtype equality), and the same flags and alignment as
    // numpy gives that description.
    for (const char* attr : {"itemsize", "flags", "alignment", "hasobject"}) {
        if (!rebuilt.attr(attr).equal(d.attr(attr)))
            return py::repr(d).cast<std::string>() + " whose " + attr + " " +
                   text_of(d.attr(attr)) + " is not numpy's own (" + text_of(rebuilt.attr(attr)) +
                   ")";
    }
    if (!rebuilt.equal(d))
        return py::repr(d).cast<std::string>() +
               " that numpy builds differently from its description";
    return {};
}

// The unpickler's BUILD step. For a numpy dtype, the state update goes to a fresh copy that
// must pass dtype_problem, and the copy takes the place of the original on the stack and in
// the memo: a dtype that anything may already refer to (a structured dtype checked with it
// as a field) is never changed afterwards. Everything else is built as pickle builds it.
void load_build(py::object unpickler) {
    py::module_ np = gl::import("numpy");
    py::list stack = unpickler.attr("stack");
    const py::ssize_t n = static_cast<py::ssize_t>(stack.size());
    if (n >= 2 && py::isinstance(stack[n - 2], np.attr("dtype"))) {
        py::object state = stack[n - 1];
        py::object inst = stack[n - 2];
        py::tuple reduced = inst.attr("__reduce__")();
        py::object fresh = np.attr("dtype")(*py::tuple(reduced[1]));
        try {
            fresh.attr("__setstate__")(state);
        } catch (py::error_already_set& e) {
            if (!gl::is_exception(e)) throw;
            refuse("a numpy.dtype state that numpy rejects (" + text_of(e.value()) + ")");
        }
        const std::string problem = dtype_problem(fresh);
        if (!problem.empty()) refuse("a numpy.dtype " + problem);
        stack.attr("pop")();
        stack[n - 2] = fresh;
        py::dict memo = unpickler.attr("memo");
        for (auto item : memo)
            if (item.second.is(inst)) memo[item.first] = fresh;
        return;
    }
    gl::import("pickle").attr("_Unpickler").attr("load_build")(unpickler);
}

// The unpickler's BYTEARRAY8 step: pickle's own makes a zero-filled bytearray of the length
// the stream claims before reading into it, so a few crafted bytes claiming 2**34 would fill
// 16 GB. Here the bytes are read first (never more than the stream holds) and the bytearray
// made from them: the same value and errors for every stream, without the allocation.
void load_bytearray8(py::object unpickler) {
    py::module_ pickle = gl::import("pickle");
    py::tuple header = pickle.attr("unpack")("<Q", unpickler.attr("read")(8));
    py::int_ length = header[0];
    if (length > pickle.attr("maxsize")) {
        py::set_error(pickle.attr("UnpicklingError"),
                      py::str("BYTEARRAY8 exceeds system's maximum size of {} bytes")
                          .format(pickle.attr("maxsize")));
        throw py::error_already_set();
    }
    unpickler.attr("append")(
        gl::import("builtins").attr("bytearray")(unpickler.attr("read")(length)));
}

}  // namespace

void bind_archive_unpickler(py::module_& m) {
    // pickle's own unpickler written in Python, whose steps can be replaced: the BUILD step
    // checks every numpy dtype it would change (see load_build), BYTEARRAY8 allocates no more
    // than the stream holds, and find_class admits the allowed globals only (every opcode that
    // names a global goes through it).
    py::module_ pickle = gl::import("pickle");
    py::object unpickler =
        gl::make_class(m, "_ArchiveUnpickler", nullptr, py::make_tuple(pickle.attr("_Unpickler")));
    py::dict dispatch = pickle.attr("_Unpickler").attr("dispatch").attr("copy")();
    auto opcode = [&](const char* name) {
        return py::int_(static_cast<unsigned char>(pickle.attr(name).cast<std::string>()[0]));
    };
    dispatch[opcode("BUILD")] = py::cpp_function(&load_build);
    dispatch[opcode("BYTEARRAY8")] = py::cpp_function(&load_bytearray8);
    unpickler.attr("dispatch") = dispatch;
    py::dict allowed = allowed_globals();
    gl::def_method(
        unpickler, "find_class",
        [allowed](py::object, py::object module, py::object name) -> py::object {
            py::tuple key = py::make_tuple(module, name);
            if (allowed.contains(key)) return allowed[key];
            std::string text = "the session archive refers to " +
                               py::str(module).cast<std::string>() + "." +
                               py::str(name).cast<std::string>() +
                               ", which is not allowed: an archive holds numpy arrays and plain "
                               "values only";
            py::set_error(gl::import("pickle").attr("UnpicklingError"), text.c_str());
            throw py::error_already_set();
        },
        "Admit numpy arrays and plain built-in values only.", py::arg("module"), py::arg("name"));
}

}  // namespace zyvra::edf_writer
