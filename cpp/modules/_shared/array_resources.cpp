/*
 * Asks a loader for a decrypted file, hands its path to a reader callback, and removes the file
 * and its tmp_paths entry whether the reader returns or throws.
 */
#include "array_resources.hpp"

#include <callables.hpp>

namespace zyvra::array_resources {

namespace gl = zyvra::glue;

namespace {

constinit gl::Lazy np_load("numpy.load");
constinit gl::Lazy os_remove("os.remove");

void forget(py::handle loader, const py::object& path) {
    // The file goes first: if os.remove raises, the path stays listed in tmp_paths.
    os_remove(path);
    loader.attr("tmp_paths").attr("remove")(path);
}

}  // namespace

py::object read_resource(py::handle loader, const char* model_name, const char* subdirectory,
                         const std::function<py::object(py::handle path)>& read) {
    py::object path = loader.attr("load_encrypted_file")(model_name,
                                                         py::arg("subdirectory") = subdirectory);
    py::object content;
    try {
        content = read(path);
    } catch (...) {
        // An exception raised during this removal replaces the reader's own, because the rethrow
        // is then not reached.
        forget(loader, path);
        throw;
    }
    forget(loader, path);
    return content;
}

py::object load_array_resource(py::handle loader, const char* model_name,
                               const char* subdirectory) {
    return read_resource(loader, model_name, subdirectory,
                         [](py::handle path) { return np_load(path); });
}

}  // namespace zyvra::array_resources
