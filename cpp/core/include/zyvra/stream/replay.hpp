// Replay of a stored recording in real-time blocks: the EEG duration is cut into blocks of
// 1/frequency seconds whose boundaries are accumulated by repeated addition (block k starts
// where block k-1 ended, as the same double), and each signal feeds the rows from
// int(start * rate) up to int(end * rate). Accumulating instead of computing k/frequency
// fixes which row falls into which block (at 10 blocks per second the EEG blocks run
// 12, 13, 12, 13, 12, 13, 12, 12, 13, 12 rows), and since the end of one block is the
// start of the next, every row is fed exactly once and in order.
#pragma once

#include <cstddef>

namespace zyvra::stream {

// Rows [begin, end) of a signal of `available` rows that fall into one block.
struct RowRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
};

// int(start_second * rate) up to int(end_second * rate), truncation toward zero as the
// interpreter's int() does, clamped to the rows there are (a block past the end is empty).
RowRange block_rows(double start_second, double end_second, double rate, std::size_t available);

// The block boundaries of a replay of `duration` seconds at `step` = 1/frequency seconds
// per block:
//     for (ReplayClock c(duration, step); c.more(); c.advance()) use(c.start(), c.end());
// ValueError for a step that is not a positive finite number (the loop would never end).
class ReplayClock {
public:
    ReplayClock(double duration, double step);
    bool more() const { return remain_ > 0; }
    double start() const { return start_; }
    double end() const { return start_ + step_; }
    void advance();

private:
    double duration_;
    double step_;
    double start_ = 0;
    double remain_;
};

}  // namespace zyvra::stream
