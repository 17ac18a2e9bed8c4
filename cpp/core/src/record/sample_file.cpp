#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/record/sample_file.hpp>

namespace zyvra::record {

namespace {

int open_or_throw(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError(errno, path);
    return fd;
}

void truncate_or_throw(int fd, std::size_t bytes, const std::string& path) {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<off_t>::max()))
        throw FileError(EFBIG, path);
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw FileError(errno, path);
}

// Address space mapped for a file of `bytes` bytes: twice its length, at least 1 MiB, so a
// file growing block by block needs a new mapping only each time its length doubles.
std::size_t capacity_for(std::size_t bytes) {
    constexpr std::size_t least = std::size_t{1} << 20;
    constexpr std::size_t step = std::size_t{1} << 16;
    if (bytes > std::numeric_limits<std::size_t>::max() / 4) return bytes;
    const std::size_t wanted = std::max(2 * bytes, least);
    return (wanted + step - 1) / step * step;
}

std::shared_ptr<Mapping> map_fd(int fd, std::size_t bytes, const struct stat& st,
                                const std::string& path) {
    // A zero-length mapping does not exist; numpy's memmap refuses the same way.
    if (bytes == 0) throw zyvra::ValueError("cannot mmap an empty file");
    std::size_t capacity = capacity_for(bytes);
    void* addr = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED && capacity != bytes) {
        // Short of address space: the file's own length is enough for this block.
        capacity = bytes;
        addr = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (addr == MAP_FAILED) throw FileError(errno, path);
    return std::make_shared<Mapping>(addr, bytes, capacity, static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino));
}

} // namespace

// Writing zeros allocates the bytes just as reserving them does, on any system. The range
// lies behind the stored rows, so its old contents are not needed.
void reserve_by_writing(int fd, std::size_t offset, std::size_t length, const std::string& path) {
    static const char zeros[4096] = {};
    while (length > 0) {
        const std::size_t chunk = std::min(length, sizeof zeros);
        const ssize_t done = ::pwrite(fd, zeros, chunk, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        offset += static_cast<std::size_t>(done);
        length -= static_cast<std::size_t>(done);
    }
}

namespace {

// Asks the file system to back [offset, offset + length) with disk blocks, extending the
// file when the range lies past its end. False when this system or file system has no such
// request (the caller then writes zeros); a refusal such as ENOSPC throws.
bool reserve_natively(int fd, std::size_t offset, std::size_t length, const std::string& path) {
#if defined(__linux__)
    int rc;
    do {
        rc = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    throw FileError(errno, path);
#elif defined(__APPLE__)
    // F_PREALLOCATE reserves blocks past the physical end of the file without changing its
    // size; the size is then set to cover the range, as fallocate does.
    struct stat st;
    if (::fstat(fd, &st) != 0) throw FileError(errno, path);
    const auto end = static_cast<off_t>(offset + length);
    if (end <= st.st_size) return false;  // holes inside the file: write them
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = end - st.st_size;
    if (::fcntl(fd, F_PREALLOCATE, &store) == -1) {
        if (errno == ENOTSUP || errno == EINVAL) return false;
        throw FileError(errno, path);
    }
    int rc;
    do {
        rc = ::ftruncate(fd, end);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw FileError(errno, path);
    return offset >= static_cast<std::size_t>(st.st_size);  // a hole before the old end: write it
#else
    (void)fd;
    (void)offset;
    (void)length;
    (void)path;
    return false;
#endif
}

// Backs bytes [offset, offset + length) of the file with disk space, extending the file when
// they lie past its end. A page of a shared mapping that covers a hole gets its disk block
// only when it is first written, and a full disk then answers with SIGBUS, which kills the
// process; reserving first turns that into ENOSPC here, before anything is mapped.
void reserve_or_throw(int fd, std::size_t offset, std::size_t length, const std::string& path) {
    if (length == 0) return;
    const auto limit = static_cast<std::size_t>(std::numeric_limits<off_t>::max());
    if (offset > limit || length > limit - offset) throw FileError(EFBIG, path);
    if (!reserve_natively(fd, offset, length, path)) reserve_by_writing(fd, offset, length, path);
}

// The rows' bytes on disk. macOS's fsync leaves them in the drive's cache; F_FULLFSYNC flushes
// that too (and falls back to fsync where the file system refuses it).
int data_sync(int fd) {
#if defined(__linux__)
    return ::fdatasync(fd);
#elif defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    return ::fsync(fd);
#else
    return ::fsync(fd);
#endif
}

struct stat stat_or_throw(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw FileError(errno, path);
    return st;
}

off_t file_size_or_throw(int fd, const std::string& path) {
    return stat_or_throw(fd, path).st_size;
}

void fsync_or_throw(int fd, const std::string& path) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw FileError(errno, path);
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void OpenFile::close(const std::string& path) {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw FileError(errno, path);
}

Mapping::~Mapping() {
    if (addr_ != nullptr) ::munmap(addr_, capacity_);
}

std::size_t table_bytes(std::size_t rows, std::size_t cols) {
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / value_bytes;
    if (cols != 0 && rows > limit / cols)
        throw zyvra::ValueError("sample file of " + std::to_string(rows) + " rows x " +
                                std::to_string(cols) + " columns is too large");
    return rows * cols * value_bytes;
}

std::shared_ptr<Mapping> create_zeroed(const std::string& path, std::size_t rows,
                                       std::size_t cols) {
    const std::size_t bytes = table_bytes(rows, cols);
    OpenFile fd(open_or_throw(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
    // Backed like every later row: on tmpfs even reading a hole through the mapping needs
    // a page, so an unbacked zero row could fault on a full disk just by being looked at.
    reserve_or_throw(fd.fd(), 0, bytes, path);
    truncate_or_throw(fd.fd(), bytes, path);
    auto mapping = map_fd(fd.fd(), bytes, stat_or_throw(fd.fd(), path), path);
    fd.close(path);
    return mapping;
}

std::shared_ptr<Mapping> grow(const std::string& path, std::size_t new_rows, std::size_t cols,
                              std::size_t first_new_row, const std::shared_ptr<Mapping>& current) {
    const std::size_t bytes = table_bytes(new_rows, cols);
    const std::size_t reserved_from = std::min(table_bytes(first_new_row, cols), bytes);
    // One open serves the resize and the mapping: the file cannot be swapped in between.
    OpenFile fd(open_or_throw(path, O_RDWR));
    const struct stat st = stat_or_throw(fd.fd(), path);
    const off_t old_size = st.st_size;
    try {
        reserve_or_throw(fd.fd(), reserved_from, bytes - reserved_from, path);
    } catch (const FileError&) {
        // A reservation that failed part-way may have extended the file; the stored rows
        // are all within the old length, so going back to it loses nothing.
        if (file_size_or_throw(fd.fd(), path) != old_size) {
            int rc;
            do {
                rc = ::ftruncate(fd.fd(), old_size);
            } while (rc != 0 && errno == EINTR);
        }
        throw;
    }
    // Reserving a range up to the new end has already made the file that long, whichever
    // way it was reserved (fallocate, F_PREALLOCATE then the size, or zeros written): only a
    // file longer than its rows, or one that gained no rows, still needs its length set.
    if (bytes == reserved_from || old_size < 0 || static_cast<std::size_t>(old_size) > bytes)
        truncate_or_throw(fd.fd(), bytes, path);
    // The current mapping serves when it maps this very file (not one since put in its
    // place) and reaches past the new end: the new rows are the file's pages it already has.
    if (current && current->device_ == static_cast<std::uint64_t>(st.st_dev) &&
        current->inode_ == static_cast<std::uint64_t>(st.st_ino) &&
        bytes <= current->capacity_) {
        fd.close(path);
        current->bytes_ = bytes;
        return current;
    }
    auto mapping = map_fd(fd.fd(), bytes, st, path);
    fd.close(path);
    return mapping;
}

void sync_file(const std::string& path) {
    OpenFile fd(open_or_throw(path, O_RDONLY));
    int rc;
    do {
        rc = data_sync(fd.fd());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw FileError(errno, path);
    fd.close(path);
}

void write_rows(Mapping& mapping, std::size_t start_row, std::size_t cols,
                std::span<const double> values) {
    if (values.empty()) return;
    if (cols == 0 || values.size() % cols != 0)
        throw zyvra::ValueError("block of " + std::to_string(values.size()) +
                                " values is not a whole number of rows of " +
                                std::to_string(cols) + " columns");
    const std::size_t offset = table_bytes(start_row, cols);
    const std::size_t length = values.size() * value_bytes;
    if (offset > mapping.bytes() || length > mapping.bytes() - offset)
        throw zyvra::ValueError("block of " + std::to_string(values.size() / cols) +
                                " rows does not fit the rows reserved for it");
    std::memcpy(reinterpret_cast<char*>(mapping.data()) + offset, values.data(), length);
}

void commit_file(const std::string& tmp_path, const std::string& final_path) {
    {
        OpenFile fd(open_or_throw(tmp_path, O_RDONLY));
        fsync_or_throw(fd.fd(), tmp_path);
        fd.close(tmp_path);
    }
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) throw FileError(errno, final_path);
    const auto slash = final_path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : final_path.substr(0, slash + 1);
    // The rename is in place once the folder's entry is on disk; a folder that cannot be
    // opened for this (unusual permissions) still has the complete file under its name.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        OpenFile dir(dfd);
        fsync_or_throw(dir.fd(), folder);
    }
}

std::size_t count_values(const std::string& path) {
    OpenFile fd(open_or_throw(path, O_RDONLY));
    struct stat st;
    if (::fstat(fd.fd(), &st) != 0) throw FileError(errno, path);
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) throw zyvra::ValueError("sample file " + path + " is empty");
    if (size % value_bytes != 0)
        throw zyvra::ValueError("sample file " + path + " holds " + std::to_string(size) +
                                " bytes, not a whole number of 8-byte values");
    return size / value_bytes;
}

void read_values(const std::string& path, std::span<double> out) {
    OpenFile fd(open_or_throw(path, O_RDONLY));
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t left = out.size() * value_bytes;
    while (left > 0) {
        ssize_t got = ::read(fd.fd(), dst, left);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        if (got == 0)
            throw zyvra::ValueError("sample file " + path + " ended while it was being read");
        dst += got;
        left -= static_cast<std::size_t>(got);
    }
}

}  // namespace zyvra::record
