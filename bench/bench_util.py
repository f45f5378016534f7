"""Timing and reporting shared by the Python benchmarks (same line format as
bench_util.h)."""
import time


def rate(fn, items, min_seconds=0.2, reps=5):
    fn()
    calls = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - t0 >= min_seconds / 4:
            break
        calls *= 2
    best = 0.0
    for _ in range(reps):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = max(best, items * calls / (time.perf_counter() - t0))
    return best


def report(what, unit, ours, peer, theirs):
    print(f"{what:<44} {ours:10.3g} {unit}/s | {peer:<30} {theirs:10.3g} {unit}/s | x{ours / theirs:.2f}",
          flush=True)
