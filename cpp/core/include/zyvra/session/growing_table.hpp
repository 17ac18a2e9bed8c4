// The session's filtered signals: channels-by-samples tables that grow by one window every
// second for the whole session and are handed out as arrays that never change afterwards.
// Copying the whole history to append one window (numpy.concatenate) costs more every
// second, and so does moving to a larger table now and then: at hours of history one such
// move stalls the session's tick for most of a second. Instead the table reserves address
// space for far more columns than a session records (half a year at 125 Hz) without taking
// any memory for it, and makes it usable a few megabytes at a time as the columns arrive: a
// table never moves, appending costs the window, and memory follows the columns filled.
// Columns already filled are never written again, so every view handed out keeps its values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvra::session {

// A read-only rows x cols block of values, each step counted in elements.
struct Block {
    const double* data = nullptr;
    std::size_t rows = 0, cols = 0;
    std::ptrdiff_t row_step = 0, col_step = 1;
};

class GrowingTable {
  public:
    // Address space reserved by default: room for rows x (kDefaultReserve / 8 / rows) values.
    static constexpr std::size_t kDefaultReserve = std::size_t(1) << 36;

    // A table of `rows` rows (at least 1) with room for at least `min_columns` columns,
    // reserving `reserve` bytes of address space or, when the system refuses that much, as
    // much as it grants down to what `min_columns` needs (std::bad_alloc below that).
    explicit GrowingTable(std::size_t rows, std::size_t min_columns = 0,
                          std::size_t reserve = kDefaultReserve);
    ~GrowingTable();
    GrowingTable(const GrowingTable&) = delete;
    GrowingTable& operator=(const GrowingTable&) = delete;

    std::size_t rows() const { return rows_; }
    // Columns filled so far.
    std::size_t columns() const { return used_; }
    // Columns the reservation holds; appending beyond it fails.
    std::size_t capacity() const { return capacity_; }
    // The first value of row 0; row r starts row_step() values further on.
    const double* data() const { return base_; }
    std::size_t row_step() const { return capacity_; }

    // Appends `block`'s columns after the filled ones. False (and nothing changed) when they
    // do not fit the reservation; ValueError when the block's rows differ from the table's;
    // std::bad_alloc when the system refuses the memory.
    bool append(const Block& block);

  private:
    void commit(std::size_t columns);

    std::size_t rows_ = 0;
    std::size_t capacity_ = 0;   // columns per row reserved
    std::size_t committed_ = 0;  // columns per row usable
    std::size_t used_ = 0;
    std::size_t mapped_bytes_ = 0;
    double* base_ = nullptr;
};

}  // namespace zyvra::session
