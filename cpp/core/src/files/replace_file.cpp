/*
 * Replaces a file by writing the new contents under a temporary name and renaming that over the
 * target. Writing and closing must both succeed before the rename, so a failure up to then leaves
 * the target as it was.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <zyvra/files/private_file.hpp>
#include <zyvra/files/replace_file.hpp>

namespace zyvra::files {

namespace {

constexpr int kNameTries = 100;

// Writes everything to `fd`; the errno of the first failure, or 0.
int write_all(int fd, std::span<const char> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked: after 4 of 10, the next call starts at byte 4
        // with 6 left.
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void replace_file(const std::string& path, std::span<const char> data) {
    // The temporary file goes in the target's own folder because rename cannot cross file systems.
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp;
    int fd = -1;
    for (int i = 0; i < kNameTries && fd < 0; ++i) {
        tmp = folder + "." + base + "." + temp_name("");
        do {
            // O_EXCL makes a taken name fail with EEXIST, which leads to another name.
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) throw zyvra::OSError(errno, tmp);
    }
    if (fd < 0) throw zyvra::OSError(EEXIST, tmp);
    int err = write_all(fd, data);
    // A failed close can report a deferred write error; EINTR leaves it closed on Linux.
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw zyvra::OSError(err, tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        err = errno;
        ::unlink(tmp.c_str());
        throw zyvra::OSError(err, path);
    }
}

}  // namespace zyvra::files
