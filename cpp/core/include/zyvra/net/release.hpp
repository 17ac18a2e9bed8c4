// What a newer release on the package index stops: reading a stored session and starting a
// live one refuse to go on, with the one message that tells the user how to update.
#pragma once

#include <zyvra/core/errors.hpp>

namespace zyvra::net {

inline constexpr const char* update_message =
    "Please update your ZYVRAToolkit to the latest version: pip install --upgrade zyvratoolkit";

// ValueError(update_message) when the release check found a newer release.
inline void refuse_outdated(bool newer_release) {
    if (newer_release) throw ValueError(update_message);
}

}  // namespace zyvra::net
