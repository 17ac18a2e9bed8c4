// Runs independent items (channels of a recording) on several threads when the work is
// large enough to pay for them. Items must not share mutable state; the first exception
// thrown by any item is rethrown to the caller after all threads have finished.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace zyvra::dsp {

// fn(i) for i in [0, count). `work` is the total amount of work (say, samples); below
// `min_work` everything runs on the calling thread.
template <typename Fn>
void parallel_for(std::size_t count, std::size_t work, Fn&& fn, std::size_t min_work = 200000) {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(count, hw);
    if (threads <= 1 || work < min_work) {
        for (std::size_t i = 0; i < count; ++i) fn(i);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            try {
                for (std::size_t i = t; i < count; i += threads) fn(i);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    }
    for (auto& th : pool) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace zyvra::dsp
