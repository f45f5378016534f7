"""orvane.arith kernels and AccQ15.madd beside the NumPy int32/int64 model of the same rule
(widen, operate, np.clip, narrow), at 4096 and 16 Mi elements. Each figure is also given as
bytes moved (the kernel's input read plus its output written) per second, beside a NumPy copy of
the same bytes in the same run (np.copyto into an existing array, ndarray.copy into a new one,
each with its Python call): on DRAM-sized blocks that is the limit for ours and for the model,
and at 4096 elements it shows what a call that only moves the bytes costs."""
import numpy as np

from bench_util import compare, rate
from orvane import arith

rng = np.random.default_rng(5)


def models(a, b, a8, b8, w):
    return {
        "add_q15": (lambda: arith.add_q15(a, b),
                    lambda: np.clip(a.astype(np.int32) + b, -32768, 32767).astype(np.int16)),
        "mul_q15": (lambda: arith.mul_q15(a, b),
                    lambda: np.clip((a.astype(np.int32) * b + 16384) >> 15, -32768, 32767).astype(np.int16)),
        "dot_q15": (lambda: arith.dot_q15(a, b), lambda: int(np.dot(a.astype(np.int64), b.astype(np.int64)))),
        "shr_q15 by 3": (lambda: arith.shr_q15(a, 3), lambda: ((a.astype(np.int32) + 4) >> 3).astype(np.int16)),
        "add_q8": (lambda: arith.add_q8(a8, b8),
                   lambda: np.clip(a8.astype(np.int32) + b8, -128, 127).astype(np.int8)),
        "mul_q8": (lambda: arith.mul_q8(a8, b8),
                   lambda: np.clip((a8.astype(np.int32) * b8 + 64) >> 7, -128, 127).astype(np.int8)),
        "shr_i64 by 15": (lambda: arith.shr_i64(w, 15), lambda: (w + (1 << 14)) >> 15),
    }


# Bytes per element read plus written by each kernel.
BYTES = {"add_q15": 6, "mul_q15": 6, "dot_q15": 4, "shr_q15 by 3": 4, "add_q8": 3, "mul_q8": 3,
         "shr_i64 by 15": 16, "AccQ15.madd": 4}


def memcpy_rates(nbytes):
    """Bytes per second (read plus written) of a copy of nbytes / 2 bytes into an existing array
    and into a new one."""
    src = np.ones(nbytes // 2, np.uint8)
    dst = np.empty_like(src)
    return (rate(lambda: np.copyto(dst, src), nbytes), rate(lambda: src.copy(), nbytes))


def bandwidth(name, n, p, returns_array=True):
    """The DRAM-sized figures as bandwidth: a kernel that returns a new array is held against a
    copy into a new array too (its first touch of fresh pages is part of the cost); the
    reductions write nothing and are held against the copy into an existing array only."""
    per = BYTES[name]
    into, fresh = memcpy_rates(n * per)
    ours, peer = p[0] * per, p[1] * per
    if returns_array:
        print(f"  {name}: ours {ours / 1e9:.1f} GB/s = {100 * ours / fresh:.0f} % of memcpy into a new array "
              f"({fresh / 1e9:.1f} GB/s; {into / 1e9:.1f} GB/s into an existing one), numpy model "
              f"{peer / 1e9:.1f} GB/s = {100 * peer / fresh:.0f} %", flush=True)
    else:
        print(f"  {name}: ours {ours / 1e9:.1f} GB/s = {100 * ours / into:.0f} % of memcpy ({into / 1e9:.1f} GB/s), "
              f"numpy model {peer / 1e9:.1f} GB/s = {100 * peer / into:.0f} %", flush=True)


for n in (4096, 16 << 20):
    a = rng.integers(-32768, 32768, n, dtype=np.int16)
    b = rng.integers(-32768, 32768, n, dtype=np.int16)
    a8 = rng.integers(-128, 128, n, dtype=np.int8)
    b8 = rng.integers(-128, 128, n, dtype=np.int8)
    w = rng.integers(-2**40, 2**40, n, dtype=np.int64)
    for name, (ours, model) in models(a, b, a8, b8, w).items():
        r_ours, r_np = ours(), model()
        assert (r_ours == r_np) if np.isscalar(r_np) else np.array_equal(r_ours, r_np), name
        p = compare(f"arith.{name}, {n} elements", "el", ours,
                    "numpy int32/int64 model", model, n)
        bandwidth(name, n, p, not name.startswith("dot"))
    acc = arith.AccQ15()
    box = [0]

    def np_madd():
        box[0] += int(np.dot(a.astype(np.int64), b.astype(np.int64)))
    p = compare(f"AccQ15.madd, {n} elements", "el", lambda: acc.madd(a, b),
                "numpy int64 dot", np_madd, n)
    bandwidth("AccQ15.madd", n, p, False)
