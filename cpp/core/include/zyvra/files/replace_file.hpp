// Rewriting a file that readers may open at any moment and that a crash must leave whole (a
// session's state file, rewritten every second): the new content goes to a new file in the
// same folder and is renamed over the old one, so a reader, or what a crash of the process
// leaves, sees the old content or the new, never part of one. It is not forced to disk
// (fsync) on every rewrite: a file rewritten every second would wait for the disk every
// second. The new file is created as open() creates files (mode 0666 less the umask),
// exclusively and without following links.
// Every failure is a zyvra::OSError with the errno and the path; the partial new file is
// removed again and the old one stays as it was.
#pragma once

#include <span>
#include <string>

#include "zyvra/core/errors.hpp"

namespace zyvra::files {

void replace_file(const std::string& path, std::span<const char> data);

}  // namespace zyvra::files
