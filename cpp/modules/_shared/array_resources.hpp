// Resources that ship encrypted (reference arrays, networks): decrypted through a module's
// EncryptedLoader, read once, and the plaintext copy removed at once.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zyvra::array_resources {

namespace py = pybind11;

// loader.load_encrypted_file(model_name, subdirectory=subdirectory), read with numpy.load.
// The decrypted file is removed as soon as it has been read (also when reading fails) and
// its path taken off loader.tmp_paths, so no plaintext outlives the call and a later
// clean_tmp meets no missing file. Errors of the loader and of numpy.load propagate.
py::object load_array_resource(py::handle loader, const char* model_name,
                               const char* subdirectory);

// The same for any reader of a file path (a network's interpreter, say): read(path) on the
// decrypted copy, which is then removed as above whether or not reading succeeded. Errors of
// the loader and of the reader propagate.
py::object read_resource(py::handle loader, const char* model_name, const char* subdirectory,
                         const std::function<py::object(py::handle path)>& read);

}  // namespace zyvra::array_resources
