/*
 * Fills one row of a row-major table with a reading, repeating the row above when the reading is
 * no_reading.
 */
#include <algorithm>
#include <string>
#include <zyvra/core/errors.hpp>
#include <zyvra/record/vitals.hpp>

namespace zyvra::record {

void vital_row(std::span<double> table, std::size_t cols, std::size_t row, double reading) {
    if (cols != 0 && table.size() / cols <= row)
        throw zyvra::ValueError("row " + std::to_string(row) + " is outside a table of " +
                                std::to_string(table.size() / cols) + " rows");
    const auto start = [&](std::size_t r) {
        return table.begin() + static_cast<std::ptrdiff_t>(r * cols);
    };
    // Row 0 has no row above to repeat, so it takes the no_reading value itself.
    if (reading == no_reading && row > 0)
        std::copy(start(row - 1), start(row), start(row));
    else
        std::fill(start(row), start(row + 1), reading);
}

}  // namespace zyvra::record
