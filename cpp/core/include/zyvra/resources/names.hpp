// Naming rules of the encrypted model resources. A resource "eye_model_v0.h5" is stored as
// "eye_model_v0.encrypted" (the final suffix replaced, as pathlib's with_suffix does), is
// decrypted into a temporary file ending in ".h5", and a folder listing recognises only
// entries named "<model file>.encrypted" whose model file is a .h5, .npy or .tflite file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::resources {

// The suffix of one path component as pathlib sees it: from the last "." to the end, unless
// that "." is the first or the last character (".hidden" and "model." have no suffix).
std::string_view component_suffix(std::string_view component);

// `component` with its suffix replaced by ".encrypted", or with ".encrypted" appended when it
// has none ("model." gives "model..encrypted"). The caller rejects an empty component.
std::string encrypted_name(std::string_view component);

// Suffix of the temporary file a resource is decrypted into: "." plus the text after the
// last "." of the name, or plus the whole name when it holds no "." ("model" -> ".model").
std::string temp_suffix(std::string_view model_name);

// The model file name a folder entry stands for: the entry name without its final
// ".encrypted", accepted only when that stem ends in ".h5", ".npy" or ".tflite".
std::optional<std::string> listed_model_name(std::string_view entry_name);

// The model file names of the entries of `folder`, in the order the folder lists them. A
// folder that is missing or cannot be read lists nothing, and a listing that fails part
// way keeps the names found so far.
std::vector<std::string> list_model_names(const std::string& folder);

}  // namespace zyvra::resources
