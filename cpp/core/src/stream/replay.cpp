/*
 * Turns spans of seconds into row ranges clamped to the rows available, and tracks start and
 * remaining time of a stepwise replay.
 */
#include <zyvra/core/errors.hpp>
#include <zyvra/stream/replay.hpp>

#include <algorithm>
#include <cmath>

namespace zyvra::stream {

namespace {

std::size_t row_at(double second, double rate, std::size_t available) {
    const double r = std::trunc(second * rate);
    if (!(r > 0)) return 0;  // negative, zero or NaN
    if (r >= static_cast<double>(available)) return available;
    return static_cast<std::size_t>(r);
}

}  // namespace

RowRange block_rows(double start_second, double end_second, double rate, std::size_t available) {
    const std::size_t begin = row_at(start_second, rate, available);
    const std::size_t end = row_at(end_second, rate, available);
    // Seconds 1.25 to 2.5 at rate 10 give rows 12 and 25; a reversed span collapses to begin.
    return {begin, std::max(begin, end)};
}

ReplayClock::ReplayClock(double duration, double step)
    : duration_(duration), step_(step), remain_(duration) {
    // The negated comparison also rejects NaN.
    if (!(step > 0) || !std::isfinite(step))
        throw ValueError("frequency must be a positive number of blocks per second");
}

void ReplayClock::advance() {
    start_ = start_ + step_;
    remain_ = duration_ - start_;
}

}  // namespace zyvra::stream
