// The best of several rounds of timing, so that one disturbed round does not decide a ratio.
#pragma once

#include <algorithm>
#include <chrono>

template <class Work>
double best_microseconds(int rounds, int calls, Work work) {
    using Clock = std::chrono::steady_clock;
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) work();
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}
