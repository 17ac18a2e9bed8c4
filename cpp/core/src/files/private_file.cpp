#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <zyvra/files/private_file.hpp>

namespace zyvra::files {

namespace {

// tempfile's TMP_MAX: how many names mkstemp tries before giving up.
constexpr int kNameTries = 238328;

}  // namespace

std::string temp_name(const std::string& suffix) {
    static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789_";
    // Seeded once per thread from the system's entropy: a random_device per name costs about
    // 10 us, and the session names a state.json replacement every second. Names need not be
    // secret: files are created with O_EXCL (a taken name is tried again with another).
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seed{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::string name = "tmp";
    for (int i = 0; i < 8; ++i) name += chars[pick(gen)];
    return name + suffix;
}

namespace {

// Writes everything and closes `fd`; the errno of the first failure, or 0.
int write_all_and_close(int fd, std::span<const char> data, struct stat& st) {
    int err = 0;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!err && ::fstat(fd, &st) != 0) err = errno;
    // A failed close can report a deferred write error; EINTR leaves the descriptor closed
    // on Linux, so it is not retried.
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    return err;
}

}  // namespace

FileId write_private_file(const std::string& path, std::span<const char> data) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw zyvra::OSError(errno, path);
    struct stat st{};
    if (const int err = write_all_and_close(fd, data, st)) {
        ::unlink(path.c_str());
        throw zyvra::OSError(err, path);
    }
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

PrivateFile write_private_temp(const std::string& folder, const std::string& suffix,
                               std::span<const char> data) {
    const std::string prefix =
        folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string path;
    for (int i = 0; i < kNameTries; ++i) {
        path = prefix + temp_name(suffix);
        try {
            const FileId id = write_private_file(path, data);
            return PrivateFile{path, id};
        } catch (const zyvra::OSError& e) {
            if (e.code() != EEXIST) throw;
        }
    }
    throw zyvra::OSError(EEXIST, path);
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw zyvra::OSError(errno, path);
}

bool remove_if_same(const std::string& path, FileId id) noexcept {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_dev) != id.device ||
        static_cast<std::uint64_t>(st.st_ino) != id.inode) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace zyvra::files
