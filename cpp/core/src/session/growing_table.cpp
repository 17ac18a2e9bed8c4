#include "zyvra/session/growing_table.hpp"

#include <algorithm>
#include <cstring>

#include "zyvra/core/errors.hpp"

namespace zyvra::session {

std::size_t grown_capacity(std::size_t needed, std::size_t capacity, std::size_t minimum) {
    if (needed <= capacity) return capacity;
    return std::max({needed, capacity + capacity / 2, minimum});
}

void copy_columns(std::span<const double> src, std::size_t src_stride, std::size_t rows,
                  std::size_t cols, std::span<double> dst, std::size_t dst_stride,
                  std::size_t at) {
    if (rows == 0 || cols == 0) return;
    if (cols > src_stride || at + cols > dst_stride || (rows - 1) * src_stride + cols > src.size() ||
        (rows - 1) * dst_stride + at + cols > dst.size()) {
        throw zyvra::ValueError("columns do not fit the table");
    }
    for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(dst.data() + r * dst_stride + at, src.data() + r * src_stride,
                    cols * sizeof(double));
    }
}

}  // namespace zyvra::session
