"""Timing and reporting shared by the Python benchmarks (same line format as
bench_util.h).

The one rule: ours and the peer are timed in alternating rounds (A B A B ...)
and the ratio is the median of the per-round ratios, printed with its range,
so one slow round of either side moves the range and not the ratio."""
import statistics
import time


def _calls_for(fn, seconds):
    fn()
    calls = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - t0 >= seconds:
            return calls
        calls *= 2


def _timed(fn, calls, items):
    t0 = time.perf_counter()
    for _ in range(calls):
        fn()
    return items * calls / (time.perf_counter() - t0)


def rate(fn, items, min_seconds=0.2, reps=5):
    """Items per second of fn alone (best of reps); comparisons use compare()."""
    calls = _calls_for(fn, min_seconds / 4)
    return max(_timed(fn, calls, items) for _ in range(reps))


def paired(ours_fn, peer_fn, items, rounds=9, round_seconds=0.04):
    """(ours, peer, median ratio, lowest ratio, highest ratio) over alternating rounds."""
    ca = _calls_for(ours_fn, round_seconds)
    cb = _calls_for(peer_fn, round_seconds)
    ra, rb, ratios = [], [], []
    for _ in range(rounds):
        ra.append(_timed(ours_fn, ca, items))
        rb.append(_timed(peer_fn, cb, items))
        ratios.append(ra[-1] / rb[-1])
    return statistics.median(ra), statistics.median(rb), statistics.median(ratios), min(ratios), max(ratios)


def report(what, unit, ours, peer, theirs, spread=None):
    ratio = f"x{ours / theirs:.2f}" if spread is None else f"x{spread[0]:.2f} [{spread[1]:.2f}-{spread[2]:.2f}]"
    print(f"{what:<44} {ours:10.3g} {unit}/s | {peer:<30} {theirs:10.3g} {unit}/s | {ratio}", flush=True)


def report_paired(what, unit, p, peer):
    report(what, unit, p[0], peer, p[1], spread=p[2:])


def compare(what, unit, ours_fn, peer, peer_fn, items, rounds=9):
    """Times ours and the peer alternately over the same items and prints the line."""
    p = paired(ours_fn, peer_fn, items, rounds)
    report_paired(what, unit, p, peer)
    return p


def compare_runs(what, unit, ours_run, peer, peer_run, rounds=5):
    """The same for figures that come whole from a run (a subprocess, a fresh
    process): each callable returns a rate, and they are called alternately."""
    ra, rb, ratios = [], [], []
    for _ in range(rounds):
        ra.append(ours_run())
        rb.append(peer_run())
        ratios.append(ra[-1] / rb[-1])
    p = (statistics.median(ra), statistics.median(rb), statistics.median(ratios), min(ratios), max(ratios))
    report_paired(what, unit, p, peer)
    return p
