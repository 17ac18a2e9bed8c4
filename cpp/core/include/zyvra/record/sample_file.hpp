// Sample files of a session folder: headerless runs of host-order 64-bit floats, one row
// per sample, grown block by block. A file is mapped (shared, read-write) with address space
// ahead of its end, so most blocks land in pages the mapping already has; a block that
// outgrows it gets a new mapping rather than the old one resized in place, so views of an
// older mapping stay valid while anyone holds them; each mapping is released when its last
// owner lets go. The disk space of the rows a block
// is written to is reserved before they are mapped, so a full disk is an error of the
// append rather than a SIGBUS in the middle of a copy.
//
// Durability: a block written through the shared mapping is part of the file (every reader
// sees it, and it survives a crash of the process) as soon as it is copied; the kernel
// writes it to disk within its write-back interval. Waiting for the disk on every packet
// (msync MS_SYNC) would cost a journal commit per packet, since each packet changes the file
// size, and stalls whenever the disk is busy. sync_file() makes a file durable; it runs
// before the metadata archive that counts the file's rows is saved, so the counted rows are
// on disk before the archive is.
//
// Also the two file helpers of the metadata archive: committing a rewritten file by
// fsync + rename (readers see the old file or the new one, never half of one), and reading
// a whole sample file into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zyvra/core/errors.hpp"

namespace zyvra::record {

// Width in bytes of one stored value.
inline constexpr std::size_t value_bytes = sizeof(double);

// A failed system call on a file (errno and path).
using FileError = zyvra::OSError;

// An open file descriptor, closed when the owner goes.
class OpenFile {
public:
    explicit OpenFile(int fd = -1) : fd_(fd) {}
    ~OpenFile();
    OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    // Closes now and reports a failure of the close itself (a deferred write error).
    void close(const std::string& path);

private:
    int fd_;
};

// One shared read-write mapping of a file: the first `bytes` bytes, the file's length when
// it last grew, within `capacity` bytes of address space mapped ahead of the file's end, so
// that the next blocks fit without a new mapping (the pages past the end are never
// touched: every array over the mapping stops at the length the file had when it was
// made). Not copyable; the memory is unmapped by the destructor, so hold it through a
// shared_ptr for as long as any array views it.
class Mapping {
public:
    Mapping(void* addr, std::size_t bytes, std::size_t capacity, std::uint64_t device,
            std::uint64_t inode)
        : addr_(addr), bytes_(bytes), capacity_(capacity), device_(device), inode_(inode) {}
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    double* data() const { return static_cast<double*>(addr_); }
    std::size_t bytes() const { return bytes_; }
    std::size_t capacity() const { return capacity_; }

private:
    friend std::shared_ptr<Mapping> grow(const std::string&, std::size_t, std::size_t,
                                         std::size_t, const std::shared_ptr<Mapping>&);
    void* addr_;
    std::size_t bytes_;
    std::size_t capacity_;
    std::uint64_t device_;
    std::uint64_t inode_;
};

// rows x cols x 8, with a ValueError when it does not fit in a size_t.
std::size_t table_bytes(std::size_t rows, std::size_t cols);

// Creates `path` (truncating an existing file) as `rows` x `cols` zero values, with their
// disk space reserved, and maps it.
std::shared_ptr<Mapping> create_zeroed(const std::string& path, std::size_t rows,
                                       std::size_t cols);

// One growth step of a sample file of `cols` columns: open the existing file for update
// (never creating it), reserve disk space for rows `first_new_row` up to `new_rows` (the
// rows about to be written through the mapping), cut or extend the file to exactly
// `new_rows` rows and map the whole of it. A full disk is a FileError (ENOSPC) here, with
// the file at its old length, instead of a SIGBUS when the new rows are written. When
// `current` maps this same file (the path still names it) with room for the new length,
// it is returned, covering the new length, instead of a new mapping; otherwise the caller's
// current mapping is not touched, and when this throws the caller still holds it as it was.
std::shared_ptr<Mapping> grow(const std::string& path, std::size_t new_rows, std::size_t cols,
                              std::size_t first_new_row,
                              const std::shared_ptr<Mapping>& current = nullptr);

// Copies `values` (whole rows of `cols` values, row-major) into rows `start_row`... of the
// mapping. Throws ValueError when they do not fit.
void write_rows(Mapping& mapping, std::size_t start_row, std::size_t cols,
                std::span<const double> values);

// Writes zeros over bytes [offset, offset + length) of the open file `fd`, extending it when
// they lie past its end: the portable way of reserving disk space, which `grow` takes where
// the system has no reservation request of its own (fallocate, F_PREALLOCATE) or the file
// system refuses it. Throws FileError (ENOSPC on a full disk).
void reserve_by_writing(int fd, std::size_t offset, std::size_t length, const std::string& path);

// Makes everything written to the file `path` so far durable (fdatasync, or F_FULLFSYNC on
// macOS).
void sync_file(const std::string& path);

// Makes the finished file `tmp_path` durable and renames it over `final_path`, then makes
// the rename durable (fsync of the folder).
void commit_file(const std::string& tmp_path, const std::string& final_path);

// Number of 8-byte values in the sample file `path`. Throws FileError when it cannot be
// read, ValueError when it is empty or its length is not a whole number of values.
std::size_t count_values(const std::string& path);

// Reads exactly out.size() values from the start of `path` into `out`.
void read_values(const std::string& path, std::span<double> out);

}  // namespace zyvra::record
