/*
 * Stores a row-major table that gains columns block by block without moving the values already in
 * it. The constructor reserves address space without access rights, commit opens it for use in
 * steps, and append copies a block into the opened part. Row r starts at base_ + r * capacity_,
 * and one used_ and one committed_ column count serve all rows, with used_ <= committed_ <=
 * capacity_.
 */
#include "zyvra/session/growing_table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "zyvra/core/errors.hpp"

namespace zyvra::session {

namespace {

// Memory made usable at a time, over all rows: few system calls, little unused memory.
constexpr std::size_t kCommitBytes = std::size_t(8) << 20;

std::size_t page_size() {
    static const std::size_t size = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t(4096);
    }();
    return size;
}

std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

}  // namespace

GrowingTable::GrowingTable(std::size_t rows, std::size_t min_columns, std::size_t reserve)
    : rows_(rows) {
    if (rows == 0) throw zyvra::ValueError("a table needs at least one row");
    const std::size_t page = page_size();
    constexpr std::size_t kMax = std::size_t(-1) / 4;
    if (min_columns > kMax / sizeof(double) / rows) throw std::bad_alloc();
    // Each row starts on a page of its own, so that rows are made usable page by page.
    const std::size_t least =
        round_up(std::max<std::size_t>(min_columns, 1) * sizeof(double), page);
    // The reservation is split evenly and cut to whole pages: 100000 bytes over 3 rows with
    // 4096-byte pages gives 8 pages, or 4096 columns, per row.
    std::size_t row_bytes = std::max(reserve / rows / page * page, least);
    for (;;) {
        void* p = ::mmap(nullptr, rows * row_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANON, -1, 0);
        if (p != MAP_FAILED) {
            base_ = static_cast<double*>(p);
            mapped_bytes_ = rows * row_bytes;
            break;
        }
        // An address-space limit (ulimit -v) refuses large reservations: take less.
        if (row_bytes == least) throw std::bad_alloc();
        row_bytes = std::max(row_bytes / 2 / page * page, least);
    }
    capacity_ = row_bytes / sizeof(double);
}

GrowingTable::~GrowingTable() {
    if (base_) ::munmap(base_, mapped_bytes_);
}

void GrowingTable::commit(std::size_t columns) {
    if (columns <= committed_) return;
    const std::size_t page_columns = page_size() / sizeof(double);
    // For 4 rows one step opens at least 262144 more columns per row, unless capacity_ ends
    // sooner.
    const std::size_t chunk = std::max(kCommitBytes / sizeof(double) / rows_, page_columns);
    // The target stays a multiple of page_columns, as capacity_ is one too; mprotect needs a
    // page-aligned start, and the next call starts at this column.
    const std::size_t target =
        std::min(capacity_, round_up(std::max(columns, committed_ + chunk), page_columns));
    for (std::size_t r = 0; r < rows_; ++r) {
        double* start = base_ + r * capacity_ + committed_;
        if (::mprotect(start, (target - committed_) * sizeof(double), PROT_READ | PROT_WRITE) != 0)
            throw std::bad_alloc();  // the system's commit limit
    }
    // Set only once every row is open: after a throw part-way, the next call simply opens the same
    // range again.
    committed_ = target;
}

bool GrowingTable::append(const Block& block) {
    if (block.rows != rows_) {
        throw zyvra::ValueError("a block of " + std::to_string(block.rows) +
                                " rows does not fit a table of " + std::to_string(rows_));
    }
    // A full table is reported by false with nothing copied, so the caller still has the whole
    // block to place elsewhere.
    if (block.cols > capacity_ - used_) return false;
    if (block.cols == 0) return true;
    commit(used_ + block.cols);
    for (std::size_t r = 0; r < rows_; ++r) {
        double* dst = base_ + r * capacity_ + used_;
        const double* src = block.data + static_cast<std::ptrdiff_t>(r) * block.row_step;
        if (block.col_step == 1) {
            std::memcpy(dst, src, block.cols * sizeof(double));
        } else {
            for (std::size_t c = 0; c < block.cols; ++c)
                dst[c] = src[static_cast<std::ptrdiff_t>(c) * block.col_step];
        }
    }
    used_ += block.cols;
    return true;
}

}  // namespace zyvra::session
