// Heart-rate and SpO2 rows of a session's sample files: the headband sends one reading per
// packet, and -1 in a packet that carries none. The recorder stores one row per packet, so
// a packet without a reading repeats the row before it (or stores -1 while there is none)
// and the file keeps one row per packet with no gaps to fill later.
#pragma once

#include <cstddef>
#include <span>

namespace zyvra::record {

// What a packet without a reading carries.
inline constexpr double no_reading = -1.0;

// Writes row `row` of `table` (row-major, `cols` values per row, rows 0 .. row present):
// `reading` in every column, or for no_reading a copy of row `row - 1` (no_reading in every
// column when `row` is 0). A table of no columns has nothing to write. ValueError when the
// table does not hold that row.
void vital_row(std::span<double> table, std::size_t cols, std::size_t row, double reading);

}  // namespace zyvra::record
