// Files only their owner may read, for data that must not leak to other users of the
// machine (decrypted model resources): created exclusively (never opening a file or link
// that is already there) with mode 0600, written in full, and removed again when the write
// fails, so no partial file is left behind. Temporary names follow tempfile.mkstemp's
// ("tmp" + 8 characters of [a-z0-9_] + suffix, a new name on every clash).
// Every failure is a zyvra::OSError with the errno and the path.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zyvra/core/errors.hpp"

namespace zyvra::files {

// Which file a path named when it was written (st_dev, st_ino): a file created later under
// the same name by someone else is another file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// Creates `path` (O_EXCL, links not followed, mode 0600), writes all of `data` and closes
// it. A failure at any point removes the file again and throws OSError(errno, path).
FileId write_private_file(const std::string& path, std::span<const char> data);

struct PrivateFile {
    std::string path;
    FileId id;
};

// A fresh file name as tempfile.mkstemp makes them: "tmp" + 8 random characters of
// [a-z0-9_] + `suffix`.
std::string temp_name(const std::string& suffix);

// write_private_file under a fresh name in `folder`: folder + "/" + "tmp" + 8 random
// characters + `suffix`, trying other names while one exists already.
PrivateFile write_private_temp(const std::string& folder, const std::string& suffix,
                               std::span<const char> data);

// Removes `path`; OSError(errno, path) when that fails.
void remove_file(const std::string& path);

// Removes `path` only while it is still the file `id`; false when it is gone, is another
// file by now, or cannot be removed. Never throws (for clean-up at exit).
bool remove_if_same(const std::string& path, FileId id) noexcept;

}  // namespace zyvra::files
