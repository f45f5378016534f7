// Timing and reporting shared by the native benchmarks. Every figure is
// printed beside the peer's figure for the same work, with the ratio.
#pragma once

#include <chrono>
#include <cstdio>
#include <algorithm>

namespace bench {

// Keeps the optimiser from discarding a result.
template <class T>
inline void keep(T const& v) {
    asm volatile("" : : "g"(&v) : "memory");
}

// Items per second of `fn` (which does `items` items per call): the best of
// several repetitions, each long enough to swamp the clock's resolution.
template <class F>
double rate(F&& fn, double items, double min_seconds = 0.2, int reps = 5) {
    using clk = std::chrono::steady_clock;
    fn(); // warm caches and first-use tables
    long calls = 1;
    for (;;) {
        auto t0 = clk::now();
        for (long i = 0; i < calls; ++i)
            fn();
        double dt = std::chrono::duration<double>(clk::now() - t0).count();
        if (dt >= min_seconds / 4)
            break;
        calls *= 2;
    }
    double best = 0;
    for (int r = 0; r < reps; ++r) {
        auto t0 = clk::now();
        for (long i = 0; i < calls; ++i)
            fn();
        double dt = std::chrono::duration<double>(clk::now() - t0).count();
        best = std::max(best, items * calls / dt);
    }
    return best;
}

// One line: what, our rate, the peer's name and rate, ours / peer.
inline void report(const char* what, const char* unit, double ours, const char* peer, double theirs) {
    std::printf("%-44s %10.3g %s/s | %-30s %10.3g %s/s | x%.2f\n", what, ours, unit, peer, theirs, unit,
                ours / theirs);
    std::fflush(stdout);
}

} // namespace bench
