/*
 * Builds the message from path and strerror text before path is moved into path_.
 */
#include "zyvra/core/errors.hpp"

#include <cstring>
#include <utility>

namespace zyvra {

OSError::OSError(int code, std::string path)
    : std::runtime_error(path + ": " + std::strerror(code)), code_(code), path_(std::move(path)) {}

}  // namespace zyvra
