// The session's filtered signals: channels-by-samples tables that grow by one window every
// second for the whole session and are handed out as arrays that never change afterwards.
// Copying the whole history to append one window (numpy.concatenate) costs more every
// second; instead the table keeps spare columns, each window is copied into them, and the
// filled part is handed out. Columns already handed out are never written again, so every
// array handed out keeps its values. When the spare room runs out the table moves to a
// larger one (a fixed factor larger), so appending costs the window on average.
#pragma once

#include <cstddef>
#include <span>

namespace zyvra::session {

// Columns of the table to move to when `needed` columns must fit and `capacity` are there:
// `capacity` when they fit, else the larger of `needed` and `capacity` grown by half, and
// never fewer than `minimum`.
std::size_t grown_capacity(std::size_t needed, std::size_t capacity, std::size_t minimum);

// Copies columns 0 .. cols-1 of `src` (row-major, rows x src_stride values per row) into
// columns at .. at+cols-1 of `dst` (row-major, rows x dst_stride). ValueError when they do
// not fit.
void copy_columns(std::span<const double> src, std::size_t src_stride, std::size_t rows,
                  std::size_t cols, std::span<double> dst, std::size_t dst_stride,
                  std::size_t at);

}  // namespace zyvra::session
