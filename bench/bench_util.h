// Timing and reporting shared by the native benchmarks. Every figure is
// printed beside the peer's figure for the same work, with the ratio.
//
// The one rule: ours and the peer are timed in alternating rounds (A B A B
// ...) and the ratio is the median of the per-round ratios, printed with its
// range. The machine is shared, so a burst of load lands on one round of one
// side; it moves the range, not the median.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

// Keeps the optimiser from discarding a result.
template <class T>
inline void keep(T const& v) {
    asm volatile("" : : "g"(&v) : "memory");
}

namespace detail {

using clk = std::chrono::steady_clock;

// Calls of `fn` that take at least `seconds` together (after one warm-up
// call for caches and first-use tables).
template <class F>
long calls_for(F& fn, double seconds) {
    fn();
    long calls = 1;
    for (;;) {
        auto t0 = clk::now();
        for (long i = 0; i < calls; ++i)
            fn();
        double dt = std::chrono::duration<double>(clk::now() - t0).count();
        if (dt >= seconds || calls >= (1L << 40))
            return calls;
        calls *= 2;
    }
}

template <class F>
double timed(F& fn, long calls, double items) {
    auto t0 = clk::now();
    for (long i = 0; i < calls; ++i)
        fn();
    double dt = std::chrono::duration<double>(clk::now() - t0).count();
    return items * static_cast<double>(calls) / dt;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

} // namespace detail

// Items per second of `fn` alone (which does `items` items per call): the
// best of several repetitions, each long enough to swamp the clock's
// resolution. For a figure with no peer; a comparison goes through compare().
template <class F>
double rate(F&& fn, double items, double min_seconds = 0.2, int reps = 5) {
    const long calls = detail::calls_for(fn, min_seconds / 4);
    double best = 0;
    for (int r = 0; r < reps; ++r)
        best = std::max(best, detail::timed(fn, calls, items));
    return best;
}

// Ours and the peer over the same work, in alternating rounds.
struct Paired {
    double ours = 0;  // median rate of our rounds
    double peer = 0;  // median rate of the peer's rounds
    double ratio = 0; // median of the per-round ratios ours / peer
    double lo = 0;    // smallest per-round ratio
    double hi = 0;    // largest per-round ratio
};

// Ours and the peer from per-round rates measured alternately by the caller
// (rates[r] of each side from round r).
inline Paired summarise(const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> ratio;
    for (size_t r = 0; r < ours.size() && r < peer.size(); ++r)
        ratio.push_back(ours[r] / peer[r]);
    Paired p;
    if (ratio.empty())
        return p;
    p.ours = detail::median(ours);
    p.peer = detail::median(peer);
    p.ratio = detail::median(ratio);
    p.lo = *std::min_element(ratio.begin(), ratio.end());
    p.hi = *std::max_element(ratio.begin(), ratio.end());
    return p;
}

template <class A, class B>
Paired paired(A&& ours_fn, B&& peer_fn, double items, int rounds = 9, double round_seconds = 0.04) {
    const long ca = detail::calls_for(ours_fn, round_seconds);
    const long cb = detail::calls_for(peer_fn, round_seconds);
    std::vector<double> ra, rb;
    for (int r = 0; r < rounds; ++r) {
        ra.push_back(detail::timed(ours_fn, ca, items));
        rb.push_back(detail::timed(peer_fn, cb, items));
    }
    return summarise(ra, rb);
}

// One line: what, our rate, the peer's name and rate, ours / peer.
inline void report(const char* what, const char* unit, double ours, const char* peer, double theirs) {
    std::printf("%-44s %10.3g %s/s | %-30s %10.3g %s/s | x%.2f\n", what, ours, unit, peer, theirs, unit,
                ours / theirs);
    std::fflush(stdout);
}

// A line under the figures: how the peer's work, or the peer's build, differs
// from ours, so that every recorded run says it beside its figures.
inline void note(const char* text) {
    std::printf("  (%s)\n", text);
    std::fflush(stdout);
}

// Debian's liquid-dsp computes its dot products in portable C.
inline void note_liquid_build() { note("liquid-dsp: Debian's build, whose dot products are the portable ones, no SIMD"); }

// The same line for a paired run, with the median ratio's range.
inline void report(const char* what, const char* unit, const Paired& p, const char* peer) {
    std::printf("%-44s %10.3g %s/s | %-30s %10.3g %s/s | x%.2f [%.2f-%.2f]\n", what, p.ours, unit, peer,
                p.peer, unit, p.ratio, p.lo, p.hi);
    std::fflush(stdout);
}

// Times ours and the peer alternately over the same `items` and prints the
// line; returns the figures for callers that record them.
template <class A, class B>
Paired compare(const char* what, const char* unit, A&& ours_fn, const char* peer, B&& peer_fn, double items,
               int rounds = 9) {
    const Paired p = paired(ours_fn, peer_fn, items, rounds);
    report(what, unit, p, peer);
    return p;
}

// For figures that come whole from a run (a timing the run makes itself, with
// set-up or draining outside it): each callable returns a rate, and they are
// called alternately, ours first.
template <class A, class B>
Paired compare_runs(const char* what, const char* unit, A&& ours_run, const char* peer, B&& peer_run,
                    int rounds = 5) {
    std::vector<double> ra, rb;
    for (int r = 0; r < rounds; ++r) {
        ra.push_back(ours_run());
        rb.push_back(peer_run());
    }
    const Paired p = summarise(ra, rb);
    report(what, unit, p, peer);
    return p;
}

} // namespace bench
